import { describe, expect, it } from 'vitest';
import { uniqueOutputs, withJpgExtension } from './outputNames';

describe('batch output names', () => {
  it.each([
    ['/p/a.png', '/p/a.jpg'],
    ['/p/a.b/c', '/p/a.b/c.jpg'],
    ['/p/IMG.CR2', '/p/IMG.jpg'],
  ])('%s becomes %s', (input, output) => expect(withJpgExtension(input)).toBe(output));

  it('never gives an input, an earlier row or another output', () => {
    const inputs = ['/p/a.jpg', '/p/a.cr2', '/p/a.nef', '/p/b.JPG', '/p/c.png'];
    const out = uniqueOutputs(inputs, ['/p/c.jpg']);
    expect(out).toEqual(['/p/a-export.jpg', '/p/a-export-2.jpg', '/p/a-export-3.jpg', '/p/b-export.jpg', '/p/c-export.jpg']);
    const keys = [...out, ...inputs, '/p/c.jpg'].map((p) => p.toUpperCase());
    expect(new Set(keys).size).toBe(keys.length);
  });
});
