// A slider's live value. The input shows every movement at once, but its owner hears only the
// newest value, once per animation frame: movements that arrive while a frame's work runs replace
// each other instead of each being rendered in turn. A release sends the pending value first.
import { useEffect, useRef, useState } from 'react';

export interface LiveValue {
  // What the input shows.
  shown: number;
  // A movement: shown now, handed on at the next frame.
  change(v: number): void;
  // Hands the pending value on now (before a commit).
  flush(): void;
}

export function useLiveValue(value: number, onChange: (v: number) => void): LiveValue {
  const [moving, setMoving] = useState<number | null>(null);
  const pending = useRef<number | null>(null);
  const frame = useRef<number | null>(null);
  const owner = useRef(onChange);
  owner.current = onChange;

  const flush = () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
    const v = pending.current;
    pending.current = null;
    if (v === null) return;
    // From here the owner's value (the one handed on, or what the owner made of it) is shown.
    setMoving(null);
    owner.current(v);
  };

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
    },
    [],
  );

  return {
    shown: moving ?? value,
    change(v: number) {
      pending.current = v;
      setMoving(v);
      if (frame.current === null)
        frame.current = requestAnimationFrame(() => {
          frame.current = null;
          flush();
        });
    },
    flush,
  };
}
