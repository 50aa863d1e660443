// The loading card over the start-up: it follows the native loading-progress events, finishes on
// the "ready" phase (or after 12 s without one), fades out and hands over to the editor.
import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { getCurrentWindow, listen } from '../platform';
import { useT } from '../i18n';
import { checkBridge } from '../shell/StartScreen';

export interface LoadingProgress {
  phase: string;
  percent: number;
  label: string;
  stage_class: string;
}

export const LOADING_TIMEOUT_MS = 12_000;
export const HAND_OVER_MS = 450;
export const APP_VERSION = '1.0.18';
const TRANSPARENT = 'qs-loading-transparent';

export interface CardState {
  percent: number;
  // a native label as sent, or null for the text key below
  label: string | null;
  labelKey: 'loading.starting' | 'loading.ready' | 'loading.timeout';
  stage: string;
  fading: boolean;
  finished: boolean;
}

export const INITIAL_CARD: CardState = { percent: 0, label: null, labelKey: 'loading.starting', stage: '', fading: false, finished: false };

// One loading-progress payload applied to the card; "ready" is handled by the caller.
export function applyProgress(card: CardState, payload: Partial<LoadingProgress> | null | undefined): CardState {
  const p = payload ?? {};
  return {
    ...card,
    percent: typeof p.percent === 'number' && Number.isFinite(p.percent) ? p.percent : card.percent,
    label: typeof p.label === 'string' && p.label ? p.label : card.label,
    stage: typeof p.stage_class === 'string' && p.stage_class ? p.stage_class : card.stage,
  };
}

export function finishedCard(timedOut: boolean): CardState {
  return { percent: 100, label: null, labelKey: timedOut ? 'loading.timeout' : 'loading.ready', stage: 'stage-ready', fading: true, finished: true };
}

function useTransparentPage() {
  useEffect(() => {
    const els = [document.documentElement, document.body, document.getElementById('root')].filter((e): e is HTMLElement => !!e);
    for (const el of els) el.classList.add(TRANSPARENT);
    let win: ReturnType<typeof getCurrentWindow> | undefined;
    try {
      win = getCurrentWindow();
    } catch (e) {
      console.warn('[AppLoadingCard] transparent bg unavailable:', e);
    }
    win?.setBackgroundColor('#00000000').catch((e) => console.warn('[AppLoadingCard] transparent bg failed:', e));
    return () => {
      for (const el of els) el.classList.remove(TRANSPARENT);
    };
  }, []);
}

function startDrag(e: MouseEvent) {
  if (e.button !== 0) return;
  try {
    getCurrentWindow()
      .startDragging()
      .catch((err) => console.warn('[AppLoadingCard] startDragging failed:', err));
  } catch (err) {
    console.warn('[AppLoadingCard] startDragging failed:', err);
  }
}

type Bridge = Awaited<ReturnType<typeof checkBridge>> | { state: 'pending' };

export function LoadingCard({ onReady }: { onReady(): void }) {
  const { t } = useT();
  const [card, setCard] = useState<CardState>(INITIAL_CARD);
  const [bridge, setBridge] = useState<Bridge>({ state: 'pending' });
  const onReadyRef = useRef(onReady);
  onReadyRef.current = onReady;
  useTransparentPage();

  useEffect(() => {
    let alive = true;
    let finished = false;
    let unlisten: (() => void) | null = null;
    let handOver: ReturnType<typeof setTimeout> | undefined;
    const finish = (timedOut: boolean) => {
      if (finished) return;
      finished = true;
      setCard(finishedCard(timedOut));
      handOver = setTimeout(() => alive && onReadyRef.current(), HAND_OVER_MS);
    };
    listen<Partial<LoadingProgress> | null>('loading-progress', (e) => {
      if (!alive || finished) return;
      if (e.payload?.phase === 'ready') return finish(false);
      setCard((c) => applyProgress(c, e.payload));
    })
      .then((off) => {
        if (alive) unlisten = off;
        else off();
      })
      .catch((e) => console.warn('[AppLoadingCard] listen failed:', e));
    const timeout = setTimeout(() => {
      if (finished) return;
      console.warn('[AppLoadingCard] 12s timeout, force ready');
      finish(true);
    }, LOADING_TIMEOUT_MS);
    checkBridge().then((b) => alive && setBridge(b));
    return () => {
      alive = false;
      clearTimeout(timeout);
      clearTimeout(handOver);
      try {
        unlisten?.();
      } catch (e) {
        console.warn('[AppLoadingCard] unlisten failed:', e);
      }
    };
  }, []);

  const percent = Math.max(0, Math.min(100, card.percent));
  const label = card.label ?? t(card.labelKey);
  return (
    <div
      className={`qs-loading ${card.fading ? 'qs-loading-fading' : ''}`}
      data-drag-region
      data-testid="loading-card"
      data-finished={card.finished ? 'true' : 'false'}
      onMouseDown={startDrag}
    >
      <div className="qs-loading-card">
        <div className="qs-loading-picture">
          <img src="/splash-bg.jpg" alt="" draggable={false} />
        </div>
        <div className="qs-loading-body">
          <div className="qs-loading-title">Orvelo</div>
          <div className="qs-loading-by">Powered by Harwick</div>
          <span className="qs-loading-version" data-testid="loading-version">
            {`v${APP_VERSION}`}
          </span>
          <div className="qs-loading-bar">
            <div className={`qs-loading-bar-fill ${card.stage}`} style={{ width: `${percent}%` }} data-testid="loading-bar" />
          </div>
          <div className="qs-loading-line">
            <span data-testid="loading-label" data-percent={percent}>
              {label}
            </span>
            <span data-testid="loading-percent">{`${Math.round(percent)}%`}</span>
          </div>
        </div>
        <div hidden data-testid="bridge-status" data-state={bridge.state} title={bridge.state === 'error' ? bridge.message : undefined} />
      </div>
    </div>
  );
}
