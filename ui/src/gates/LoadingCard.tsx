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

export interface CardState {
  percent: number;
  // a native label as sent, or null for the text key below
  label: string | null;
  labelKey: 'loading.starting' | 'loading.ready' | 'loading.timeout';
  stage: string;
  finished: boolean;
}

export const INITIAL_CARD: CardState = { percent: 0, label: null, labelKey: 'loading.starting', stage: '', finished: false };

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
  return { percent: 100, label: null, labelKey: timedOut ? 'loading.timeout' : 'loading.ready', stage: 'stage-ready', finished: true };
}

// The window keeps the page's colour (ui/index.html) under the card: a clear window shows black
// where no compositor draws the desktop behind it.
export const PAGE_BACKGROUND = '#141416';

function usePageBackground() {
  useEffect(() => {
    let win: ReturnType<typeof getCurrentWindow> | undefined;
    try {
      win = getCurrentWindow();
    } catch (e) {
      console.warn('[AppLoadingCard] window background unavailable:', e);
    }
    win?.setBackgroundColor(PAGE_BACKGROUND).catch((e) => console.warn('[AppLoadingCard] window background failed:', e));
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

// `onFinished` is told when the card has finished (the shell mounts the editor under it);
// `editorPainted` holds the fade-out until the editor has painted its first frame.
export function LoadingCard({ onReady, onFinished, editorPainted = true }: { onReady(): void; onFinished?(): void; editorPainted?: boolean }) {
  const { t } = useT();
  const [card, setCard] = useState<CardState>(INITIAL_CARD);
  const [bridge, setBridge] = useState<Bridge>({ state: 'pending' });
  const onReadyRef = useRef(onReady);
  onReadyRef.current = onReady;
  const onFinishedRef = useRef(onFinished);
  onFinishedRef.current = onFinished;
  usePageBackground();

  useEffect(() => {
    let alive = true;
    let finished = false;
    let unlisten: (() => void) | null = null;
    const finish = (timedOut: boolean) => {
      if (finished) return;
      finished = true;
      setCard(finishedCard(timedOut));
      onFinishedRef.current?.();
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
      try {
        unlisten?.();
      } catch (e) {
        console.warn('[AppLoadingCard] unlisten failed:', e);
      }
    };
  }, []);

  // Fading starts once the editor shows under the card; the shell is told 450 ms later.
  const fading = card.finished && editorPainted;
  useEffect(() => {
    if (!fading) return;
    const handOver = setTimeout(() => onReadyRef.current(), HAND_OVER_MS);
    return () => clearTimeout(handOver);
  }, [fading]);

  const percent = Math.max(0, Math.min(100, card.percent));
  const label = card.label ?? t(card.labelKey);
  return (
    <div
      className={`qs-loading ${card.finished ? 'qs-loading-finished' : ''} ${fading ? 'qs-loading-fading' : ''}`}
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
