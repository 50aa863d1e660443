import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useTransport } from '../platform';
import { FakeTransport } from '../platform/fakeTransport';
import { batchUpdateSidecar, exportSidecarCsv, listFolder, readThumbnail, searchExif, updateSidecar } from './libraryApi';

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  useTransport(fake);
});
afterEach(() => useTransport(null));

describe('command arguments', () => {
  it.each([
    ['listFolder without recursive', () => listFolder('/p'), 'list_folder_command', { folder: '/p', recursive: false }],
    ['updateSidecar with one field', () => updateSidecar('/p/a.jpg', { rating: 4 }), 'update_sidecar_command', { path: '/p/a.jpg', rating: 4, tags: null, colorLabel: null, flag: null }],
    ['updateSidecar clearing a label', () => updateSidecar('/p/a.jpg', { colorLabel: '' }), 'update_sidecar_command', { path: '/p/a.jpg', rating: null, tags: null, colorLabel: '', flag: null }],
    [
      'batch with tags only',
      () => batchUpdateSidecar([{ path: '/p/a.jpg', tags: ['a', 'b'] }]),
      'batch_update_sidecar_command',
      { updates: [{ path: '/p/a.jpg', rating: null, tags: ['a', 'b'], colorLabel: null, flag: null }] },
    ],
    [
      'EXIF search with only ISO min is recursive and sends every other criterion as null',
      () => searchExif('/p', { isoMin: 400 }),
      'search_exif_command',
      { folder: '/p', recursive: true, camera: null, lens: null, isoMin: 400, isoMax: null, focalMin: null, focalMax: null, takenAfter: null, takenBefore: null },
    ],
    ['CSV defaults', () => exportSidecarCsv('/p'), 'export_sidecar_csv_command', { folder: '/p', recursive: false, saveTo: null, paths: null }],
  ])('%s', async (_name, call, cmd, args) => {
    await call();
    expect(fake.calls).toEqual([{ cmd, args }]);
  });
});

describe('readThumbnail', () => {
  it.each([
    [['QUJD', 'image/jpeg'], { b64: 'QUJD', mime: 'image/jpeg' }],
    [[null, null], null],
    [['QUJD', null], null],
    [null, null],
  ])('reply %j gives %j', async (reply, expected) => {
    fake.answers.read_thumbnail_command = () => reply;
    expect(await readThumbnail('/p/a.jpg')).toEqual(expected);
  });
});
