import { describe, expect, it } from 'vitest';
import { checkDestination, normaliseProject, tabsNeedingReload, toBase64 } from './projectFile';

const tab = (over: Record<string, unknown> = {}) => ({ tabId: 't1', imageId: 't1', filePath: '/p/a.png', name: 'a.png', kind: 'std', fabricSnapshot: { objects: [] }, ...over });
const project = (over: Record<string, unknown> = {}) => ({ version: '1.0', tabs: [tab()], activeTabId: 't1', paramStore: { version: 2, byTab: {} }, panes: {}, ...over });
const DAMAGED = 'This project file is damaged (no valid tab list). Current documents were not changed.';

describe('project normalisation', () => {
  it.each([
    ['version 2.0', project({ version: '2.0' }), 'Unsupported project file version: 2.0'],
    ['version 1.1', project({ version: '1.1' }), 'Unsupported project file version: 1.1'],
    ['no tab list', project({ tabs: undefined }), DAMAGED],
    ['tabs as an object', project({ tabs: { t1: tab() } }), DAMAGED],
    ['duplicate tab ids', project({ tabs: [tab(), tab({ imageId: 'other' })] }), DAMAGED],
    ['duplicate image ids', project({ tabs: [tab(), tab({ tabId: 't2' })] }), DAMAGED],
    ['a __proto__ tab id', project({ tabs: [tab({ tabId: '__proto__', imageId: 'x' })] }), DAMAGED],
    ['a constructor image id', project({ tabs: [tab({ imageId: 'constructor' })] }), DAMAGED],
    ['not an object', [], DAMAGED],
  ])('refuses %s', (_name, raw, message) => {
    expect(() => normaliseProject(raw)).toThrow(message);
  });

  it('repairs names, kinds and the active tab, and drops entries without an id', () => {
    const p = normaliseProject(
      project({
        tabs: [tab({ name: 42, kind: 'weird', dirty: true }), { name: 'no id' }, tab({ tabId: 't2', imageId: undefined, filePath: 7, name: 'b' })],
        activeTabId: 'missing',
      }),
    );
    expect(p.tabs.map((t) => [t.tabId, t.imageId, t.name, t.kind, t.dirty, t.filePath])).toEqual([
      ['t1', 't1', 'Untitled', 'std', false, '/p/a.png'],
      ['t2', 't2', 'b', 'std', false, null],
    ]);
    expect(p.activeTabId).toBe('t1');
  });

  it('keeps parameter records of listed tabs only, with no prototype tricks', () => {
    const raw = JSON.parse('{"version":"1.0","tabs":[{"tabId":"t1"}],"activeTabId":"t1","paramStore":{"byTab":{"t1":{"a":1},"__proto__":{"polluted":true},"gone":{}}},"maskImages":{"__proto__":"x","mask:l:m":"data:"}}');
    const p = normaliseProject(raw);
    const byTab = p.paramStore!.byTab as Record<string, unknown>;
    expect(Object.keys(byTab)).toEqual(['t1']);
    expect(Object.getPrototypeOf(byTab)).toBe(Object.prototype);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(p.maskImages).toEqual({ 'mask:l:m': 'data:' });
  });

  it('lists pyramid tabs and file tabs without a snapshot for reloading', () => {
    const p = normaliseProject(
      project({
        tabs: [tab(), tab({ tabId: 't2', imageId: 't2', fabricSnapshot: null }), tab({ tabId: 't3', imageId: 't3', kind: 'pyramid' }), tab({ tabId: 't4', imageId: 't4', filePath: null, fabricSnapshot: null })],
      }),
    );
    expect(tabsNeedingReload(p.tabs)).toEqual(['t2', 't3']);
  });
});

describe('save destinations', () => {
  it.each([
    ['/w/A.QSPROJ', '.qsproj', [], null],
    ['/w/a.json', '.qsproj', [], 'Choose a destination ending with .qsproj.'],
    ['/w/a.png', '.png', ['/w/a.png'], 'This file is open as a source image. Choose another destination.'],
    ['/w/a.psd', '.psd', ['file:///w/a.psd'], 'This file is open as a source image. Choose another destination.'],
    ['/w/a.png.jpg', '.psd', [], 'Choose a destination ending with .psd.'],
    ['/w/A.PSD', '.psd', ['/w/a.psd'], null],
  ])('%s as %s', (path, ext, open, refusal) => {
    expect(checkDestination(path, ext, open)).toBe(refusal);
  });
});

describe('base64', () => {
  it('encodes UTF-8 text longer than one piece', () => {
    const text = 'é'.repeat(40000) + '图';
    const binary = atob(toBase64(text));
    expect(new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)))).toBe(text);
  });
});
