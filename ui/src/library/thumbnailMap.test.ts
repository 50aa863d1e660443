import { describe, expect, it } from 'vitest';
import { createThumbnailMap } from './thumbnailMap';

// Counts how often each cell's listener ran.
function cells(map: ReturnType<typeof createThumbnailMap>, paths: string[]) {
  const woken: Record<string, number> = Object.fromEntries(paths.map((p) => [p, 0]));
  const stop = paths.map((p) => map.subscribe(p, () => woken[p]++));
  return { woken, stop };
}

describe('thumbnail map', () => {
  it('wakes only the cells whose thumbnail changed', () => {
    const map = createThumbnailMap();
    const { woken } = cells(map, ['/a.jpg', '/b.jpg', '/c.jpg']);
    const steps: Array<[string, string, Record<string, number>]> = [
      ['/a.jpg', 'data:image/jpeg;base64,AA==', { '/a.jpg': 1, '/b.jpg': 0, '/c.jpg': 0 }],
      ['/b.jpg', '__none__', { '/a.jpg': 1, '/b.jpg': 1, '/c.jpg': 0 }],
      // the same value again changes nothing
      ['/a.jpg', 'data:image/jpeg;base64,AA==', { '/a.jpg': 1, '/b.jpg': 1, '/c.jpg': 0 }],
      ['/elsewhere.jpg', '__none__', { '/a.jpg': 1, '/b.jpg': 1, '/c.jpg': 0 }],
    ];
    for (const [path, value, want] of steps) {
      map.set(path, value);
      expect(woken).toEqual(want);
    }
    expect(map.get('/b.jpg')).toBe('__none__');
    expect(map.has('/c.jpg')).toBe(false);
  });

  it('clearing forgets every thumbnail and wakes the cells that showed one', () => {
    const map = createThumbnailMap();
    const { woken } = cells(map, ['/a.jpg', '/b.jpg']);
    map.set('/a.jpg', 'data:image/jpeg;base64,AA==');
    map.clear();
    expect(woken).toEqual({ '/a.jpg': 2, '/b.jpg': 0 });
    expect([map.get('/a.jpg'), map.has('/a.jpg')]).toEqual([undefined, false]);
  });

  it('a cell that went away is not woken, while another cell of the same path still is', () => {
    const map = createThumbnailMap();
    const first = cells(map, ['/a.jpg']);
    const second = cells(map, ['/a.jpg']);
    first.stop[0]();
    map.set('/a.jpg', '__none__');
    expect([first.woken['/a.jpg'], second.woken['/a.jpg']]).toEqual([0, 1]);
  });
});
