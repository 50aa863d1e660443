// The start-up card until the loading card lands in its own module: it follows the native
// loading-progress events, finishes on the "ready" phase (or after 12 s without one) and then
// hands over to the editor. It also proves the bridge with one small command.
import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../platform';
import { useT } from '../i18n';

export interface LoadingProgress {
  phase: string;
  percent: number;
  label: string;
  stage_class: string;
}

type Check = { state: 'pending' } | { state: 'ok' } | { state: 'error'; message: string };

export const LOADING_TIMEOUT_MS = 12000;
const FADE_MS = 450;

// Inverting one known pixel crosses the bridge both ways with a byte array.
const PROBE = [0, 128, 255, 255];
const PROBE_INVERTED = [255, 127, 0, 255];

export async function checkBridge(): Promise<Check> {
  try {
    const out = await invoke<number[]>('invert_pixels', { pixels: Uint8Array.from(PROBE), width: 1, height: 1, channels: 4 });
    const same = out != null && out.length === 4 && Array.from(out).every((v, i) => v === PROBE_INVERTED[i]);
    return same ? { state: 'ok' } : { state: 'error', message: `unexpected answer ${JSON.stringify(out)}` };
  } catch (e) {
    return { state: 'error', message: String(e) };
  }
}

type Card = { percent: number; label: string | null; stage: string; finished: boolean; timedOut: boolean };

export function StartScreen({ onReady }: { onReady(): void }) {
  const { t } = useT();
  const [check, setCheck] = useState<Check>({ state: 'pending' });
  const [card, setCard] = useState<Card>({ percent: 0, label: null, stage: '', finished: false, timedOut: false });
  const onReadyRef = useRef(onReady);
  onReadyRef.current = onReady;
  const finishedRef = useRef(false);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    let handOver: ReturnType<typeof setTimeout> | undefined;
    const finish = (timedOut: boolean) => {
      if (finishedRef.current) return;
      finishedRef.current = true;
      setCard({ percent: 100, label: null, stage: 'stage-ready', finished: true, timedOut });
      handOver = setTimeout(() => alive && onReadyRef.current(), FADE_MS);
    };
    listen<Partial<LoadingProgress> | null>('loading-progress', (e) => {
      if (!alive || finishedRef.current) return;
      const p = e.payload ?? {};
      if (p.phase === 'ready') return finish(false);
      setCard((c) => ({
        ...c,
        percent: typeof p.percent === 'number' ? p.percent : c.percent,
        label: p.label ? p.label : c.label,
        stage: p.stage_class ? p.stage_class : c.stage,
      }));
    })
      .then((off) => {
        if (alive) unlisten = off;
        else off();
      })
      .catch((e) => console.warn('[StartScreen] listen failed:', e));
    const timeout = setTimeout(() => {
      if (finishedRef.current) return;
      console.warn('[StartScreen] 12s timeout, force ready');
      finish(true);
    }, LOADING_TIMEOUT_MS);
    checkBridge().then((c) => alive && setCheck(c));
    return () => {
      alive = false;
      clearTimeout(timeout);
      clearTimeout(handOver);
      unlisten?.();
    };
  }, []);

  const percent = Math.max(0, Math.min(100, card.percent));
  const label = card.finished ? t(card.timedOut ? 'loading.timeout' : 'loading.ready') : (card.label ?? t('loading.starting'));
  return (
    <div className={`qs-start ${card.finished ? 'qs-start-fading' : ''}`} data-testid="start-screen">
      <div className="qs-start-card">
        <img className="qs-start-logo" src="/logo.png" alt="" />
        <div className="qs-start-title">Orvelo</div>
        <div className="qs-start-version">1.0.18</div>
        <div className="qs-progress">
          <div className={`qs-progress-fill ${card.stage}`} style={{ width: `${percent}%` }} />
        </div>
        <div className="qs-start-line" data-testid="loading-label" data-percent={percent}>
          {`${label} (${percent}%)`}
        </div>
        <div hidden data-testid="bridge-status" data-state={check.state} title={check.state === 'error' ? check.message : undefined} />
      </div>
    </div>
  );
}
