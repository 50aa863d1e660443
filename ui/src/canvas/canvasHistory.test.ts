import { describe, expect, test, vi } from 'vitest';
import { releaseBitmap, retainBitmap } from './bitmapRefs';
import { CanvasHistory, MAX_SNAPSHOTS, type Capture, type HistoryHost } from './canvasHistory';
import { appendArchive, dropArchives, hasArchive, peekArchive, takeArchive } from './historyArchive';

class FakeBitmap {
  closed = false;
  close() {
    this.closed = true;
  }
}
const bmp = () => new FakeBitmap() as unknown as ImageBitmap & FakeBitmap;

// A document whose text is its `n`; each capture makes one fresh bitmap unless told to reuse one.
function harness() {
  let doc = 0;
  let reuse: (ImageBitmap & FakeBitmap) | null = null;
  const made: (ImageBitmap & FakeBitmap)[] = [];
  const host = {
    canSnapshot: vi.fn(() => true),
    onHistoryChange: vi.fn(),
    onParamCanvasSave: vi.fn(),
    onUnifiedHistory: vi.fn(),
    onPruned: vi.fn(),
    capture: vi.fn(async (): Promise<Capture> => {
      const b = reuse ?? bmp();
      if (!reuse) made.push(b);
      return { doc: { n: doc }, bitmaps: [b], fresh: reuse ? [] : [b], keep: () => {} };
    }),
  } satisfies HistoryHost;
  const h = new CanvasHistory(host);
  h.restart({ n: -1 });
  return {
    h,
    host,
    made,
    change(n = doc + 1) {
      doc = n;
    },
    reuse(b: (ImageBitmap & FakeBitmap) | null) {
      reuse = b;
    },
  };
}

describe('snapshots', () => {
  test('a snapshot without a change is dropped and its fresh bitmap closed; a pixel revision keeps it', async () => {
    const { h, change, made } = harness();
    change();
    await h.snapshot();
    await h.snapshot();
    expect(h.stack).toHaveLength(2);
    expect(made[1].closed).toBe(true);
    expect(made[0].closed).toBe(false);
    h.pixelRevision++;
    await h.snapshot();
    expect(h.stack).toHaveLength(3);
  });

  test('the 61st snapshot drops the oldest, closes its bitmaps and reports the overflow', async () => {
    const { h, change, made, host } = harness();
    h.owner = 'tab-1';
    for (let i = 0; i < MAX_SNAPSHOTS; i++) {
      change();
      await h.snapshot();
    }
    expect(h.stack).toHaveLength(MAX_SNAPSHOTS);
    expect(host.onPruned).toHaveBeenCalledWith('tab-1', 1);
    expect(h.index).toBe(MAX_SNAPSHOTS - 1);
    expect(h.stack[0]).toEqual({ n: 1 });
    expect(made[0].closed).toBe(false); // the initial entry had no bitmaps; the first capture's is still in entry 0
    change();
    await h.snapshot();
    expect(made[0].closed).toBe(true);
    expect(h.stack[0]).toEqual({ n: 2 });
  });

  test('a new snapshot after moving back discards the redo branch and its bitmaps', async () => {
    const { h, change, made, host } = harness();
    for (let i = 0; i < 3; i++) {
      change();
      await h.snapshot();
    }
    h.index = 1;
    change(99);
    await h.snapshot();
    expect(h.stack.map((d) => d.n)).toEqual([-1, 1, 99]);
    expect(h.canRedo()).toBe(false);
    expect(made[1].closed && made[2].closed).toBe(true);
    expect(host.onHistoryChange).toHaveBeenLastCalledWith(true, false);
  });

  test('a bitmap shared with a live layer is not closed when its snapshot goes', async () => {
    const { h, change, reuse } = harness();
    const shared = bmp();
    retainBitmap(shared); // the layer's pristine source
    reuse(shared);
    change();
    await h.snapshot();
    for (let i = 0; i < MAX_SNAPSHOTS; i++) {
      reuse(null);
      change();
      await h.snapshot();
    }
    expect(h.stack.some((d) => d.n === 1)).toBe(false);
    expect(shared.closed).toBe(false);
    releaseBitmap(shared);
    expect(shared.closed).toBe(true);
  });

  test('a snapshot that finishes under another generation is thrown away', async () => {
    const { h, change, host, made } = harness();
    change();
    host.capture.mockImplementationOnce(async () => {
      h.restart({ n: 'reloaded' });
      const b = bmp();
      made.push(b);
      return { doc: { n: 5 }, bitmaps: [b], fresh: [b], keep: () => {} };
    });
    await h.snapshot();
    expect(h.stack).toEqual([{ n: 'reloaded' }]);
    expect(made[0].closed).toBe(true);
  });

  test('snapshots never overlap: one asked for while running runs once afterwards', async () => {
    const { h, change, host } = harness();
    change();
    const a = h.snapshot();
    void h.snapshot();
    void h.snapshot();
    await a;
    expect(host.capture).toHaveBeenCalledTimes(2);
  });

  test('labels go to the parameter store once; nothing is taken while suspended', async () => {
    const { h, change, host } = harness();
    h.setNextLabel('Add image');
    change();
    await h.snapshot();
    change();
    await h.snapshot();
    expect(host.onParamCanvasSave.mock.calls).toEqual([['Add image'], [undefined]]);
    host.canSnapshot.mockReturnValue(false);
    change();
    await h.snapshot();
    expect(h.stack).toHaveLength(3);
  });
});

describe('archives', () => {
  const archive = (n: number, b: ImageBitmap) => ({ stackId: `s${n}`, tabId: 't', archivedAt: n, stack: [{}], index: 0, bitmaps: [[b]] });

  test('three per tab: the oldest is dropped with its bitmaps; dropping the tab closes the rest', () => {
    const bs = [bmp(), bmp(), bmp(), bmp()];
    bs.forEach((b, i) => {
      retainBitmap(b);
      appendArchive('t', archive(i, b));
    });
    expect(bs[0].closed).toBe(true);
    expect(peekArchive('t')?.stackId).toBe('s3');
    expect(takeArchive('t')?.stackId).toBe('s3');
    expect(hasArchive('t')).toBe(true);
    dropArchives('t');
    expect(hasArchive('t')).toBe(false);
    expect([bs[1].closed, bs[2].closed, bs[3].closed]).toEqual([true, true, false]);
  });
});
