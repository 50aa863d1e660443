// The first screen: proves the road to the native side (one command, the loading events).
import { useEffect, useState } from 'react';
import { invoke, listen } from '../platform';

export interface LoadingProgress {
  phase: string;
  percent: number;
  label: string;
  stage_class: string;
}

type Check = { state: 'pending' } | { state: 'ok' } | { state: 'error'; message: string };

// Inverting one known pixel crosses the bridge both ways with a byte array.
const PROBE = [0, 128, 255, 255];
const PROBE_INVERTED = [255, 127, 0, 255];

export async function checkBridge(): Promise<Check> {
  try {
    const out = await invoke<number[]>('invert_pixels', { pixels: Uint8Array.from(PROBE), width: 1, height: 1, channels: 4 });
    const same = Array.isArray(out) && out.length === 4 && out.every((v, i) => v === PROBE_INVERTED[i]);
    return same ? { state: 'ok' } : { state: 'error', message: `unexpected answer ${JSON.stringify(out)}` };
  } catch (e) {
    return { state: 'error', message: String(e) };
  }
}

export function StartScreen() {
  const [check, setCheck] = useState<Check>({ state: 'pending' });
  const [progress, setProgress] = useState<LoadingProgress | null>(null);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    listen<LoadingProgress>('loading-progress', (e) => {
      if (alive) setProgress(e.payload);
    })
      .then((off) => {
        if (alive) unlisten = off;
        else off();
      })
      .catch((e) => console.warn('[StartScreen] listen failed:', e));
    checkBridge().then((c) => alive && setCheck(c));
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  const percent = Math.max(0, Math.min(100, progress?.percent ?? 0));
  return (
    <div className="qs-start" data-testid="start-screen">
      <div className="qs-start-card">
        <img className="qs-start-logo" src="/logo.png" alt="" />
        <div className="qs-start-title">Orvelo</div>
        <div className="qs-start-version">1.0.18</div>
        <div className="qs-progress">
          <div className="qs-progress-fill" style={{ width: `${percent}%` }} />
        </div>
        <div className="qs-start-line" data-testid="loading-label" data-percent={percent}>
          {progress ? `${progress.label} (${percent}%)` : 'Starting...'}
        </div>
        <div className="qs-start-line" data-testid="bridge-status" data-state={check.state}>
          {check.state === 'pending' && 'Checking the native side...'}
          {check.state === 'ok' && 'Native side ready'}
          {check.state === 'error' && `Native side failed: ${check.message}`}
        </div>
      </div>
    </div>
  );
}
