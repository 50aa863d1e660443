// A slider's live value. The input shows every movement at once, but its owner hears at most one
// value per animation frame, the newest: a movement is handed on at once when nothing has been
// handed on in the last two frames (as a lone step is), else at the next frame, and movements
// that arrive while a frame's work runs replace each other instead of each being rendered in
// turn. Two frames, not one: a busy page meets a drag's queued moves one after another right
// after a frame, and handing the first of them on at once would render one value per move, each
// in its own task before the next frame. A release sends the pending value first.
import { useEffect, useRef, useState } from 'react';

export interface LiveValue {
  // What the input shows.
  shown: number;
  // A movement: shown now, handed on now or at the next frame.
  change(v: number): void;
  // Hands the pending value on now (before a commit).
  flush(): void;
}

export function useLiveValue(value: number, onChange: (v: number) => void): LiveValue {
  const [moving, setMoving] = useState<number | null>(null);
  const pending = useRef<number | null>(null);
  const frame = useRef<number | null>(null);
  // Frames left until a movement is handed on at once again, counted down by `ticker`.
  const recent = useRef(0);
  const ticker = useRef<number | null>(null);
  const owner = useRef(onChange);
  owner.current = onChange;

  const tick = () => {
    ticker.current = null;
    recent.current -= 1;
    if (recent.current > 0) ticker.current = requestAnimationFrame(tick);
  };

  const flush = () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
    const v = pending.current;
    pending.current = null;
    if (v === null) return;
    recent.current = 2;
    if (ticker.current === null) ticker.current = requestAnimationFrame(tick);
    // From here the owner's value (the one handed on, or what the owner made of it) is shown.
    setMoving(null);
    owner.current(v);
  };

  useEffect(
    () => () => {
      for (const r of [frame, ticker]) if (r.current !== null) cancelAnimationFrame(r.current);
      frame.current = ticker.current = null;
      recent.current = 0;
    },
    [],
  );

  return {
    shown: moving ?? value,
    change(v: number) {
      pending.current = v;
      setMoving(v);
      if (recent.current === 0) flush();
      else if (frame.current === null)
        frame.current = requestAnimationFrame(() => {
          frame.current = null;
          flush();
        });
    },
    flush,
  };
}
