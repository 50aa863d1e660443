#!/usr/bin/python3
"""OpenCV's bilateralFilter on a raw RGB8 frame; prints the median filter time in milliseconds.

usage: denoise_peer.py RAW WIDTH HEIGHT DIAMETER SIGMA_COLOR SIGMA_SPACE REPS
"""
import sys
import time

import cv2
import numpy as np

raw, w, h, d, sigma_color, sigma_space, reps = sys.argv[1:8]
w, h, d, reps = int(w), int(h), int(d), int(reps)
img = np.fromfile(raw, dtype=np.uint8).reshape(h, w, 3)
times = []
for _ in range(reps):
    t0 = time.perf_counter()
    cv2.bilateralFilter(img, d, float(sigma_color), float(sigma_space), borderType=cv2.BORDER_REPLICATE)
    times.append((time.perf_counter() - t0) * 1000)
times.sort()
print(f"{times[len(times) // 2]:.1f}")
