#!/usr/bin/python3
"""The same segmentation with OpenCV (cv2.resize INTER_LINEAR both ways, cv2.dnn inference).
    ai_segment_peer.py MODEL WIDTH HEIGHT RUNS  ->  "<total ms> <inference ms>"
"""
import sys
import time

import cv2
import numpy as np

MEAN = np.array([123.675, 116.28, 103.53], np.float32)
STD = np.array([58.395, 57.12, 57.375], np.float32)


def time_ms(f):
    a = time.perf_counter()
    f()
    return (time.perf_counter() - a) * 1000


def median(t):
    return sorted(t)[len(t) // 2]


def main():
    model, w, h, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    net = cv2.dnn.readNetFromONNX(model)
    y, x = np.mgrid[0:h, 0:w]
    inside = (x - w / 2) ** 2 + (y - h / 2) ** 2 < (h / 3) ** 2
    px = np.empty((h, w, 4), np.uint8)
    px[..., 0] = np.where(inside, 230, x * 255 // w)
    px[..., 1] = np.where(inside, 200, y * 255 // h)
    px[..., 2] = np.where(inside, 180, 40)
    px[..., 3] = 255

    def infer(blob):
        net.setInput(blob)
        return net.forward()

    zeros = np.zeros((1, 3, 320, 320), np.float32)
    infer(zeros)

    def segment():
        small = cv2.resize(px[..., :3], (320, 320), interpolation=cv2.INTER_LINEAR).astype(np.float32)
        blob = ((small - MEAN) / STD).transpose(2, 0, 1)[None].copy()
        prob = infer(blob)[0, 0]
        big = cv2.resize(prob, (w, h), interpolation=cv2.INTER_LINEAR)
        return np.where(big > 0.5, 255, 0).astype(np.uint8)

    total, inference = [], []
    for _ in range(runs):
        total.append(time_ms(segment))
        inference.append(time_ms(lambda: infer(zeros)))
    total, inference = median(total), median(inference)
    print(f"{total:.1f} {inference:.1f}")


if __name__ == "__main__":
    main()
