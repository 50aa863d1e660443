import { describe, expect, it } from 'vitest';
import type { ExifHit, FolderEntry, SidecarMeta } from './libraryApi';
import { EMPTY_EXIF_FORM, NO_FILTERS, csvPaths, distinctTags, exifSearchOptions, filterEntries, hitLine, nextChoice, nextRating, parseTagText } from './viewRules';

const meta = (m: Partial<SidecarMeta> = {}): SidecarMeta => ({ rating: 0, tags: [], colorLabel: null, flag: null, updatedAt: 0, ...m });
const entry = (name: string, m: Partial<SidecarMeta> = {}): FolderEntry => ({
  path: `/lib/${name}`,
  fileName: name,
  sizeBytes: 1,
  modifiedMs: 0,
  isRaw: false,
  sidecar: meta(m),
  thumbBase64: null,
  thumbMime: null,
});

const entries = [
  entry('a.jpg', { tags: ['sky', 'sea'], colorLabel: 'red', flag: 'pick' }),
  entry('b.jpg', { tags: ['Sky'], colorLabel: 'red' }),
  entry('c.png', { tags: ['sky'], flag: 'reject' }),
  entry('d.dng'),
];
const names = (list: FolderEntry[]) => list.map((e) => e.fileName);

describe('filters', () => {
  it.each([
    ['none', {}, ['a.jpg', 'b.jpg', 'c.png', 'd.dng']],
    ['tag (letter case counts)', { tag: 'sky' }, ['a.jpg', 'c.png']],
    ['label', { label: 'red' }, ['a.jpg', 'b.jpg']],
    ['flag', { flag: 'reject' }, ['c.png']],
    ['EXIF hits keep the listing order', { exifHits: ['/lib/d.dng', '/lib/a.jpg'] }, ['a.jpg', 'd.dng']],
    ['all at once', { exifHits: ['/lib/a.jpg', '/lib/b.jpg'], tag: 'sky', label: 'red', flag: 'pick' }, ['a.jpg']],
    ['an empty hit list hides everything', { exifHits: [] }, []],
  ])('%s', (_name, f, expected) => {
    expect(names(filterEntries(entries, { ...NO_FILTERS, ...f }))).toEqual(expected);
  });

  it('offers every distinct tag once, sorted by bytes', () => {
    expect(distinctTags(entries)).toEqual(['Sky', 'sea', 'sky']);
  });
});

describe('edits', () => {
  it.each([
    ['a, ,b', ['a', 'b']],
    [' sky ,sea,,', ['sky', 'sea']],
    [' , ', []],
  ])('tag text %j gives %j', (text, tags) => {
    expect(parseTagText(text)).toEqual(tags);
  });

  it('clicking the current value clears it', () => {
    expect(nextRating(3, 3)).toBe(0);
    expect(nextRating(3, 4)).toBe(4);
    expect(nextChoice('red', 'red')).toBe('');
    expect(nextChoice(null, 'pick')).toBe('pick');
  });
});

describe('EXIF form', () => {
  it.each([
    ['empty', {}, {}],
    ['only ISO min', { isoMin: '400' }, { isoMin: 400 }],
    ['trimmed text, blanks left out', { camera: '  Canon ', lens: '   ', takenAfter: '2024-05-01 ' }, { camera: 'Canon', takenAfter: '2024-05-01' }],
    ['ISO keeps its digits', { isoMin: '1,600', isoMax: 'x' }, { isoMin: 1600 }],
  ])('%s', (_name, form, options) => {
    expect(exifSearchOptions({ ...EMPTY_EXIF_FORM, ...form })).toEqual(options);
  });

  const hit = (h: Partial<ExifHit>): ExifHit => ({
    path: '/lib/a.jpg', fileName: 'a.jpg', camera: null, lens: null, iso: null, aperture: null, shutter: null,
    focalLength: null, takenAt: null, width: null, height: null, sidecar: meta(), ...h,
  });
  it.each([
    [{ camera: 'X100', lens: '23mm', iso: 200, takenAt: '2024-05-01 10:00:00' }, 'X100 · 23mm · ISO 200 · 2024-05-01 10:00:00'],
    [{ iso: 0 }, 'ISO 0'],
    [{}, '—'],
  ])('hit line of %j', (h, line) => {
    expect(hitLine(hit(h))).toBe(line);
  });
});

describe('CSV paths', () => {
  const forty = Array.from({ length: 40 }, (_, i) => entry(`p${i}.jpg`));
  it('are the shown entries, narrowed to the selection when there is one', () => {
    expect(csvPaths(forty, new Set())).toHaveLength(40);
    expect(csvPaths(forty, new Set(['/lib/p7.jpg', '/lib/p2.jpg', '/lib/p30.jpg', '/lib/gone.jpg']))).toEqual(['/lib/p2.jpg', '/lib/p7.jpg', '/lib/p30.jpg']);
  });
});
