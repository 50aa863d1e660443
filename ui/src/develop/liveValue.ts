// A slider's live value. The input shows every movement at once, but its owner hears at most one
// value per animation frame, the newest: a movement is handed on at once when nothing has been
// handed on since the last frame began (as a lone step is), else at the next frame, and
// movements that arrive while a frame's work runs replace each other instead of each being
// rendered in turn. A release sends the pending value first.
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
  // A callback of the frame after the last hand-on: until it runs, the next movement waits.
  const handed = useRef<number | null>(null);
  const owner = useRef(onChange);
  owner.current = onChange;

  const flush = () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
    const v = pending.current;
    pending.current = null;
    if (v === null) return;
    if (handed.current === null) handed.current = requestAnimationFrame(() => (handed.current = null));
    // From here the owner's value (the one handed on, or what the owner made of it) is shown.
    setMoving(null);
    owner.current(v);
  };

  useEffect(
    () => () => {
      for (const r of [frame, handed]) if (r.current !== null) cancelAnimationFrame(r.current);
      frame.current = handed.current = null;
    },
    [],
  );

  return {
    shown: moving ?? value,
    change(v: number) {
      pending.current = v;
      setMoving(v);
      if (handed.current === null) flush();
      else if (frame.current === null)
        frame.current = requestAnimationFrame(() => {
          frame.current = null;
          flush();
        });
    },
    flush,
  };
}
