// The floating navigator: the active image's pixels, refreshed every five seconds while open.
import { useEffect, useRef, useState, type PointerEvent } from 'react';
import { Navigation, RotateCcw, X } from 'lucide-react';
import { useT } from '../i18n';
import { getActiveCanvasApi } from './activeCanvas';

const START = { x: 16, y: 16 };
const WIDTH = 240;
const MAX_HEIGHT = 200;

export function Navigator() {
  const { t } = useT();
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState(START);
  const [hasPixels, setHasPixels] = useState(false);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const drag = useRef<{ dx: number; dy: number } | null>(null);

  useEffect(() => {
    if (!open) return;
    const draw = () => {
      const px = getActiveCanvasApi()?.getActiveImagePixels?.() ?? null;
      const canvas = canvasRef.current;
      if (!canvas) return;
      if (!px || !px.width || !px.height) {
        setHasPixels(false);
        return;
      }
      const scale = Math.min(WIDTH / px.width, MAX_HEIGHT / px.height);
      canvas.width = Math.max(1, Math.round(px.width * scale));
      canvas.height = Math.max(1, Math.round(px.height * scale));
      const src = document.createElement('canvas');
      src.width = px.width;
      src.height = px.height;
      const data = new Uint8ClampedArray(px.width * px.height * 4);
      data.set(px.rgba.subarray(0, data.length));
      src.getContext('2d')?.putImageData(new ImageData(data, px.width, px.height), 0, 0);
      canvas.getContext('2d')?.drawImage(src, 0, 0, canvas.width, canvas.height);
      setHasPixels(true);
    };
    draw();
    const id = setInterval(draw, 5000);
    return () => clearInterval(id);
  }, [open]);

  const onTitleDown = (e: PointerEvent<HTMLDivElement>) => {
    if ((e.target as Element).closest('button')) return;
    drag.current = { dx: e.clientX - pos.x, dy: e.clientY - pos.y };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onTitleMove = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current) setPos({ x: e.clientX - drag.current.dx, y: e.clientY - drag.current.dy });
  };

  if (!open) {
    return (
      <button type="button" className="qs-pip-open" onClick={() => setOpen(true)} data-testid="navigator-open">
        <Navigation size={14} /> {t('pip.open')}
      </button>
    );
  }
  return (
    <div className="qs-pip" style={{ left: pos.x, top: pos.y, width: WIDTH }} data-testid="navigator">
      <div className="qs-pip-title" onPointerDown={onTitleDown} onPointerMove={onTitleMove} onPointerUp={() => (drag.current = null)}>
        <span>{t('pip.title')}</span>
        <button type="button" className="qs-icon-btn" title={t('pip.reset')} aria-label={t('pip.reset')} onClick={() => setPos(START)}>
          <RotateCcw size={13} />
        </button>
        <button type="button" className="qs-icon-btn" title={t('pip.close')} aria-label={t('pip.close')} onClick={() => setOpen(false)}>
          <X size={13} />
        </button>
      </div>
      <div className="qs-pip-body">
        <canvas ref={canvasRef} className="qs-pip-image" style={{ display: hasPixels ? 'block' : 'none' }} />
        {!hasPixels && <div className="qs-pip-veil" />}
      </div>
    </div>
  );
}
