// Counts, in the page, what moves a whole layer of `size` pixels or more between the CPU and
// the GPU, with every draw call: `reads` are read-backs (readPixels, getImageData, a drawn WebGL
// canvas), of which `canvasReads` read a canvas (a drawn WebGL canvas, getImageData) rather than
// a framebuffer; `uploads` are texture uploads that size, of which `elementUploads` upload a
// canvas, image or bitmap (which the browser must read back first) rather than bytes. Shared by the Chromium journey (evaluated in the page) and the
// desktop page script (joined in front of it); the counts are on window.__transfers.
// Installed once per page; a second call starts the counts again for another size.
function countWholeLayerTransfers(size) {
  const n = { reads: 0, canvasReads: 0, uploads: 0, elementUploads: 0, draws: 0 };
  if (window.__transfers) {
    window.__transferSize = size;
    Object.assign(window.__transfers, n);
    return;
  }
  window.__transferSize = size;
  const big = (pixels) => pixels >= window.__transferSize;
  const gl = WebGL2RenderingContext.prototype;
  const c2 = CanvasRenderingContext2D.prototype;
  const webgl = new WeakSet();
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
    if (type === 'webgl2' || type === 'webgl') webgl.add(this);
    return getContext.call(this, type, ...rest);
  };
  const isWebgl = (s) => webgl.has(s) || !!s?.classList?.contains('qs-canvas-webgl');
  const sizeOf = (s) => (s ? (s.naturalWidth || s.width || 0) * (s.naturalHeight || s.height || 0) : 0);
  const readPixels = gl.readPixels;
  gl.readPixels = function (x, y, w, h, ...rest) {
    if (big(w * h)) n.reads++;
    return readPixels.call(this, x, y, w, h, ...rest);
  };
  const texImage2D = gl.texImage2D;
  gl.texImage2D = function (...a) {
    const element = a.length === 6 && !(a[5] instanceof ImageData) && big(sizeOf(a[5]));
    if ((a.length === 6 && big(sizeOf(a[5]))) || (a.length >= 9 && big(a[3] * a[4]) && a[8])) n.uploads++;
    if (element) n.elementUploads++;
    return texImage2D.apply(this, a);
  };
  const drawArrays = gl.drawArrays;
  gl.drawArrays = function (...a) {
    n.draws++;
    return drawArrays.apply(this, a);
  };
  const getImageData = c2.getImageData;
  c2.getImageData = function (x, y, w, h, ...rest) {
    if (big(w * h)) {
      n.reads++;
      n.canvasReads++;
    }
    return getImageData.call(this, x, y, w, h, ...rest);
  };
  const drawImage = c2.drawImage;
  c2.drawImage = function (src, ...rest) {
    if (isWebgl(src) && big(sizeOf(src))) {
      n.reads++;
      n.canvasReads++;
    }
    return drawImage.call(this, src, ...rest);
  };
  window.__transfers = n;
}
