// 3D LUT textures for the develop renderer, made from a LUT table (N³ RGBA8 entries, red
// fastest). The table is remembered with the texture so that the renderer can make the texture
// again after a context loss.

const tables = new WeakMap<WebGLTexture, { size: number; rgba: Uint8Array }>();

export function createLutTexture(gl: WebGL2RenderingContext, size: number, rgba: ArrayLike<number>): WebGLTexture | null {
  if (!Number.isInteger(size) || size < 2 || size > 65 || rgba.length < size * size * size * 4) return null;
  const bytes = rgba instanceof Uint8Array ? rgba.slice(0, size ** 3 * 4) : Uint8Array.from(Array.prototype.slice.call(rgba, 0, size ** 3 * 4));
  const tex = gl.createTexture();
  if (!tex) return null;
  gl.activeTexture(gl.TEXTURE1);
  gl.bindTexture(gl.TEXTURE_3D, tex);
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  gl.texImage3D(gl.TEXTURE_3D, 0, gl.RGBA8, size, size, size, 0, gl.RGBA, gl.UNSIGNED_BYTE, bytes);
  for (const p of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T, gl.TEXTURE_WRAP_R]) gl.texParameteri(gl.TEXTURE_3D, p, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_3D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_3D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  tables.set(tex, { size, rgba: bytes });
  return tex;
}

export function lutTableOf(tex: WebGLTexture | null): { size: number; rgba: Uint8Array } | undefined {
  return tex ? tables.get(tex) : undefined;
}
