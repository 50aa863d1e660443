import { describe, expect, it } from 'vitest';
import type { SidecarMeta, SidecarPatch } from './libraryApi';
import { applyPatch, createSidecarEditor } from './sidecarEdits';

const meta = (m: Partial<SidecarMeta> = {}): SidecarMeta => ({ rating: 0, tags: [], colorLabel: null, flag: null, updatedAt: 0, ...m });

// A stand-in for the native command: a sidecar per path, answers released by the test in any order.
function fakeDisk() {
  const disk = new Map<string, SidecarMeta>();
  const started: string[] = [];
  const pending: { resolve(): void; fail(): void }[] = [];
  const update = (path: string, patch: SidecarPatch) =>
    new Promise<SidecarMeta>((resolve, reject) => {
      started.push(`${path}:${JSON.stringify(patch)}`);
      pending.push({
        resolve: () => {
          const next = applyPatch(disk.get(path) ?? meta(), patch);
          disk.set(path, next);
          resolve(next);
        },
        fail: () => reject(new Error('disk full')),
      });
    });
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { disk, started, pending, update, tick };
}

describe('quick edits of one photo', () => {
  it('run in click order, so the last click is what the sidecar holds', async () => {
    const d = fakeDisk();
    const editor = createSidecarEditor(d.update);
    const first = editor.edit('/a.jpg', { rating: 3 }, meta());
    const second = editor.edit('/a.jpg', { rating: 4 }, meta({ rating: 3 }));
    await d.tick();
    expect(d.started).toEqual(['/a.jpg:{"rating":3}']);
    d.pending[0].resolve();
    await d.tick();
    expect(d.started).toHaveLength(2);
    d.pending[1].resolve();
    const [a, b] = await Promise.all([first, second]);
    expect(d.disk.get('/a.jpg')!.rating).toBe(4);
    expect(a.show).toBeNull();
    expect(b.show!.rating).toBe(4);
    expect(editor.busy('/a.jpg')).toBe(false);
  });

  it('do not wait for edits of other photos', async () => {
    const d = fakeDisk();
    const editor = createSidecarEditor(d.update);
    void editor.edit('/a.jpg', { rating: 1 }, meta());
    void editor.edit('/b.jpg', { flag: 'pick' }, meta());
    await d.tick();
    expect(d.started).toEqual(['/a.jpg:{"rating":1}', '/b.jpg:{"flag":"pick"}']);
  });

  it('a failed newest edit brings back what the disk last confirmed; later ones still run', async () => {
    const d = fakeDisk();
    const editor = createSidecarEditor(d.update);
    const ok = editor.edit('/a.jpg', { colorLabel: 'red' }, meta());
    const bad = editor.edit('/a.jpg', { colorLabel: 'blue' }, meta({ colorLabel: 'red' }));
    await d.tick();
    d.pending[0].resolve();
    await d.tick();
    d.pending[1].fail();
    expect((await ok).show).toBeNull();
    const outcome = await bad;
    expect(outcome.ok).toBe(false);
    expect(outcome.show!.colorLabel).toBe('red');

    const alone = editor.edit('/a.jpg', { rating: 2 }, meta({ colorLabel: 'red' }));
    await d.tick();
    d.pending[2].fail();
    expect((await alone).show).toEqual(meta({ colorLabel: 'red' }));
  });
});

describe('applyPatch', () => {
  it.each([
    [{ rating: 5 }, { rating: 5 }],
    [{ colorLabel: '' }, { colorLabel: null }],
    [{ flag: 'reject' }, { flag: 'reject' }],
    [{ tags: ['x'] }, { tags: ['x'] }],
  ])('%j', (patch, change) => {
    expect(applyPatch(meta({ colorLabel: 'red', rating: 1 }), patch)).toEqual({ ...meta({ colorLabel: 'red', rating: 1 }), ...change });
  });
});
