// The live histogram of the adjust tab: the preview's histogram every frame, or in pyramid mode
// the native pyramid histogram at the chosen downsample ratio.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../i18n';
import type { HistogramData } from '../canvas/canvasApi';
import { activeCanvasForwarder } from '../shell/activeCanvas';
import { useEverySecond } from './controls';
import { createHistogramMemo, createPyramidPoller, drawHistogram, HISTOGRAM_HEIGHT, HISTOGRAM_WIDTH } from './histogramDraw';

const RATIOS = [
  { value: 1, key: 'histogram.ds1' },
  { value: 2, key: 'histogram.ds2' },
  { value: 4, key: 'histogram.ds4' },
  { value: 8, key: 'histogram.ds8' },
];

const QUIET_AFTER_MS = 1000;
const QUIET_POLL_MS = 250;

export interface HistogramSource {
  getHistogramData(): HistogramData | null;
  getPyramidHistogram(downsample: number): Promise<HistogramData | null> | HistogramData | null;
  isPyramidMode(): boolean;
}

export function Histogram({ source = activeCanvasForwarder }: { source?: HistogramSource }) {
  const { t } = useT();
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [pyramid, setPyramid] = useState(false);
  const [ratio, setRatio] = useState(4);
  const ratioRef = useRef(ratio);
  ratioRef.current = ratio;

  useEverySecond(() => setPyramid(!!source.isPyramidMode()));

  useEffect(() => {
    const canvas = canvasRef.current;
    const ctx = canvas?.getContext('2d');
    if (!canvas || !ctx) return;
    // Drawn only when the counts change: an idle editor leaves the canvas as it is.
    const memo = createHistogramMemo();
    let blank = true;
    let lastChange = performance.now();
    const clear = (): boolean => {
      if (blank) return false;
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      memo.forget();
      blank = true;
      lastChange = performance.now();
      return true;
    };
    const draw = (data: HistogramData): boolean => {
      if (!memo.changed(data)) return false;
      drawHistogram(ctx, data, canvas.width, canvas.height);
      blank = false;
      lastChange = performance.now();
      return true;
    };
    const poller = createPyramidPoller(
      (d) => source.getPyramidHistogram(d),
      (data, failed) => (failed || !data ? clear() : draw(data)),
    );
    // Every animation frame while the counts change; once they have stayed the same for a
    // while, every QUIET_POLL_MS (the renderer counts no more often than that).
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const loop = () => {
      timer = null;
      if (pyramid) {
        poller.tick(ratioRef.current);
      } else {
        const data = source.getHistogramData();
        if (data) draw(data);
      }
      if (performance.now() - lastChange < QUIET_AFTER_MS) frame = requestAnimationFrame(loop);
      else timer = setTimeout(loop, QUIET_POLL_MS);
    };
    frame = requestAnimationFrame(loop);
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
      poller.reset();
    };
  }, [pyramid, ratio, source]);

  return (
    <div className="qs-histogram" data-testid="histogram" data-mode={pyramid ? 'pyramid' : 'canvas'}>
      <div className="qs-histogram-head">
        <span>
          {t('histogram.title')}
          {pyramid && ` · ${t('histogram.pyramid')}`}
        </span>
        {pyramid && (
          <select
            className="qs-input qs-histogram-ratio"
            aria-label={t('histogram.downsample')}
            data-testid="histogram-ratio"
            value={ratio}
            onChange={(e) => setRatio(Number(e.currentTarget.value))}
          >
            {RATIOS.map((r) => (
              <option key={r.value} value={r.value}>
                {t(r.key)}
              </option>
            ))}
          </select>
        )}
      </div>
      <canvas ref={canvasRef} width={HISTOGRAM_WIDTH} height={HISTOGRAM_HEIGHT} className="qs-histogram-canvas" data-testid="histogram-canvas" />
      <div className="qs-histogram-axis">
        <span>0</span>
        <span>128</span>
        <span>255</span>
      </div>
    </div>
  );
}
