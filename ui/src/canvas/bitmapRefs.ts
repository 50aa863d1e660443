// Reference counts of the ImageBitmaps that snapshots, archives and live layers share: a bitmap
// is closed when the last holder lets it go, never while another still uses it.

const counts = new WeakMap<ImageBitmap, number>();

export function isImageBitmap(v: unknown): v is ImageBitmap {
  return typeof ImageBitmap !== 'undefined' && v instanceof ImageBitmap;
}

export function retainBitmap(b: ImageBitmap | null | undefined): void {
  if (!b) return;
  counts.set(b, (counts.get(b) ?? 0) + 1);
}

export function releaseBitmap(b: ImageBitmap | null | undefined): void {
  if (!b) return;
  const n = (counts.get(b) ?? 0) - 1;
  if (n > 0) {
    counts.set(b, n);
    return;
  }
  counts.delete(b);
  try {
    b.close();
  } catch {
    // already closed
  }
}

export function retainList(list: readonly (ImageBitmap | null | undefined)[]): void {
  for (const b of list) retainBitmap(b);
}

export function releaseList(list: readonly (ImageBitmap | null | undefined)[]): void {
  for (const b of list) releaseBitmap(b);
}

export function refCount(b: ImageBitmap): number {
  return counts.get(b) ?? 0;
}
