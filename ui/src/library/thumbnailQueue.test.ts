import { describe, expect, it } from 'vitest';
import { createThumbnailQueue } from './thumbnailQueue';

// A fetch that finishes when the test says so.
function gate() {
  const calls: string[] = [];
  const open = new Map<string, () => void>();
  return {
    calls,
    fetch: (name: string) => () => {
      calls.push(name);
      return new Promise<void>((resolve) => open.set(name, resolve));
    },
    finish: async (name: string) => {
      open.get(name)!();
      await new Promise((r) => setTimeout(r, 0));
    },
  };
}

describe('thumbnail queue', () => {
  it('runs at most eight at a time and starts the next when one finishes', async () => {
    const q = createThumbnailQueue(8);
    const g = gate();
    for (let i = 0; i < 10; i++) q.enqueue({ isCurrent: () => true, fetch: g.fetch(`p${i}`) });
    expect(g.calls).toHaveLength(8);
    expect(q.pending).toBe(2);
    await g.finish('p3');
    expect(g.calls).toEqual(['p0', 'p1', 'p2', 'p3', 'p4', 'p5', 'p6', 'p7', 'p8']);
    expect(q.active).toBe(8);
  });

  it("drops an old folder's requests without a call and lets the new folder start at once", async () => {
    const q = createThumbnailQueue(2);
    const g = gate();
    let generation = 1;
    const of = (gen: number) => () => generation === gen;
    for (const name of ['old0', 'old1', 'old2', 'old3']) q.enqueue({ isCurrent: of(1), fetch: g.fetch(name) });
    generation = 2;
    q.dropStale();
    q.enqueue({ isCurrent: of(2), fetch: g.fetch('new0') });
    q.enqueue({ isCurrent: of(2), fetch: g.fetch('new1') });
    expect(g.calls).toEqual(['old0', 'old1', 'new0', 'new1']);
    await g.finish('old0');
    await g.finish('old1');
    expect(q.active).toBe(2);
    expect(q.pending).toBe(0);
  });

  it('a request that went stale while waiting is skipped when its turn comes', async () => {
    const q = createThumbnailQueue(1);
    const g = gate();
    let live = true;
    q.enqueue({ isCurrent: () => true, fetch: g.fetch('a') });
    q.enqueue({ isCurrent: () => live, fetch: g.fetch('b') });
    q.enqueue({ isCurrent: () => true, fetch: g.fetch('c') });
    live = false;
    await g.finish('a');
    expect(g.calls).toEqual(['a', 'c']);
  });

  it('a failing fetch frees its place', async () => {
    const q = createThumbnailQueue(1);
    const calls: string[] = [];
    q.enqueue({ isCurrent: () => true, fetch: () => (calls.push('bad'), Promise.reject(new Error('no'))) });
    q.enqueue({ isCurrent: () => true, fetch: () => (calls.push('good'), Promise.resolve()) });
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual(['bad', 'good']);
    expect(q.active).toBe(0);
  });
});
