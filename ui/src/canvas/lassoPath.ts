// Thinning of long free-hand paths.
// Drops points closer than `minStep` to the last kept one; the first and last points stay.
export function simplifyPath(points: { x: number; y: number }[], minStep = 1): { x: number; y: number }[] {
  if (points.length <= 2) return points.slice();
  const out = [points[0]];
  for (let i = 1; i < points.length - 1; i++) {
    const p = points[i];
    const q = out[out.length - 1];
    if (Math.hypot(p.x - q.x, p.y - q.y) >= minStep) out.push(p);
  }
  out.push(points[points.length - 1]);
  return out;
}

