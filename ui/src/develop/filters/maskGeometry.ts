// Mask coordinates (0..1 over the source, y down) and screen points over a layer's four corners.
export interface Pt {
  x: number;
  y: number;
}
export interface Quad {
  tl: Pt;
  tr: Pt;
  br: Pt;
  bl: Pt;
}

export function toQuad(q: Quad, u: number, v: number): Pt {
  return { x: q.tl.x + (q.tr.x - q.tl.x) * u + (q.bl.x - q.tl.x) * v, y: q.tl.y + (q.tr.y - q.tl.y) * u + (q.bl.y - q.tl.y) * v };
}

export function fromQuad(q: Quad, p: Pt): { u: number; v: number } | null {
  const r = { x: q.tr.x - q.tl.x, y: q.tr.y - q.tl.y };
  const a = { x: q.bl.x - q.tl.x, y: q.bl.y - q.tl.y };
  const d = { x: p.x - q.tl.x, y: p.y - q.tl.y };
  const D = r.x * a.y - r.y * a.x;
  if (Math.abs(D) < 0.000001) return null;
  const clamp = (v: number) => Math.min(Math.max(v, 0), 1);
  return { u: clamp((d.x * a.y - d.y * a.x) / D), v: clamp((r.x * d.y - r.y * d.x) / D) };
}
