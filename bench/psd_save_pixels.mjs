// The benchmark layers, the same bytes as bench/psd_save.cpp makes.
export const W = 4000, H = 3000, LAYERS = 5;
export const blendOf = (l) => (l % 3 === 1 ? 'multiply' : l % 3 === 2 ? 'screen' : 'normal');

export function layerPixels(l) {
  const data = new Uint8ClampedArray(W * H * 4);
  let seed = (12345 + l) >>> 0;
  for (let y = 0; y < H; y++)
    for (let x = 0; x < W; x++) {
      seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
      const n = (seed >>> 24) & 7;
      const i = (y * W + x) * 4;
      data[i] = (Math.floor((x * 255) / W) + n) & 255;
      data[i + 1] = (Math.floor((y * 255) / H) + n) & 255;
      data[i + 2] = (Math.floor((x + y + l * 40) / 16) + n) & 255;
      data[i + 3] = l === 0 ? 255 : x < W / 2 ? 255 : 128;
    }
  return data;
}
