// The library browser: pick a folder, see its photos (and those of its subfolders) as thumbnails
// or a table, rate, label, flag and tag them, filter them, search their capture data, export
// their sidecars as CSV, open one in the editor. The native library commands do the work; this
// keeps view state only, and drops every late answer by generation or request counter.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { FileSpreadsheet, LayoutGrid, ListChecks, Loader2, Search, Table, X } from 'lucide-react';
import { dialog } from '../platform';
import { useT } from '../i18n';
import { isScopeError, runPathGrantFlow, withPathGrant } from '../gates/pathGrant';
import {
  DAM_LABELS,
  LABEL_COLORS,
  batchUpdateSidecar,
  exportSidecarCsv,
  listFolder,
  listSubdirectories,
  readThumbnail,
  searchExif,
  type DamLabel,
  type ExifHit,
  type FolderEntry,
  type SidecarMeta,
  type SidecarPatch,
} from './libraryApi';
import { thumbnailQueue } from './thumbnailQueue';
import { createThumbnailMap, type ThumbnailMap } from './thumbnailMap';
import { applyPatch, createSidecarEditor } from './sidecarEdits';
import { EMPTY_EXIF_FORM, NO_FILTERS, csvPaths, digitsOnly, distinctTags, exifSearchOptions, filterEntries, hitLine, parseTagText, type EntryFilters, type ExifForm } from './viewRules';
import { EntryTable, GridCell, NO_THUMBNAIL } from './EntryViews';
import { FolderTree } from './FolderTree';
import './library.css';

export {
  listFolder,
  readThumbnail,
  updateSidecar,
  batchUpdateSidecar,
  listFolderTags,
  listSubdirectories,
  searchExif,
  exportSidecarCsv,
  DAM_LABELS,
  LABEL_COLORS,
} from './libraryApi';
export { MetaControls, EntryBadges } from './EntryViews';

const COLUMNS = [2, 3, 4] as const;
const THUMB_MARGIN_PX = 120;
const THUMB_MARGIN = `${THUMB_MARGIN_PX}px`;
// A large folder's grid is built a slice at a time: the first cells (well over a screen) come at
// once, so their thumbnails are asked for while the rest of the grid is still being added.
const FIRST_CELLS = 60;
const MORE_CELLS = 200;
const FIRST_SLICE_WAIT_MS = 500;

export interface ContactSheetProps {
  onOpenFile(path: string): void;
}

export function ContactSheet({ onOpenFile }: ContactSheetProps) {
  const { t } = useT();
  const [root, setRoot] = useState<string | null>(null);
  const [current, setCurrent] = useState<string | null>(null);
  const [entries, setEntries] = useState<FolderEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [filters, setFilters] = useState<EntryFilters>(NO_FILTERS);
  const [view, setView] = useState<'grid' | 'table'>('grid');
  const [columns, setColumns] = useState<number>(3);
  const [selectMode, setSelectMode] = useState(false);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [showExif, setShowExif] = useState(false);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [csvBusy, setCsvBusy] = useState(false);
  const [csvMessage, setCsvMessage] = useState<string | null>(null);

  const [form, setForm] = useState<ExifForm>(EMPTY_EXIF_FORM);
  const [hits, setHits] = useState<ExifHit[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [searchError, setSearchError] = useState<string | null>(null);

  const [tagText, setTagText] = useState('');
  const [batchBusy, setBatchBusy] = useState(false);
  const [batchResult, setBatchResult] = useState<{ ok: number; fail: number } | null>(null);
  const [shownCells, setShownCells] = useState(FIRST_CELLS);

  const generation = useRef(0);
  const alive = useRef(true);
  const pickRequest = useRef(0);
  const searchRequest = useRef(0);
  const fetching = useRef(new Set<string>());
  const thumbs = useMemo(createThumbnailMap, []);
  const editor = useMemo(() => createSidecarEditor(), []);
  const scroller = useRef<HTMLDivElement>(null);
  const observer = useRef<IntersectionObserver | null>(null);
  const watched = useRef(new Map<Element, string>());

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      generation.current++;
      thumbnailQueue.dropStale();
      observer.current?.disconnect();
      observer.current = null;
      watched.current.clear();
    };
  }, []);

  const requestThumbnail = useCallback(
    (path: string) => {
      if (thumbs.has(path) || fetching.current.has(path)) return;
      fetching.current.add(path);
      const gen = generation.current;
      const isCurrent = () => alive.current && generation.current === gen;
      thumbnailQueue.enqueue({
        isCurrent,
        fetch: async () => {
          let value = NO_THUMBNAIL;
          try {
            const thumb = await readThumbnail(path);
            if (thumb) value = `data:${thumb.mime};base64,${thumb.b64}`;
          } catch {
            // no thumbnail: the placeholder
          }
          if (!isCurrent()) return;
          fetching.current.delete(path);
          thumbs.set(path, value);
        },
      });
    },
    [thumbs],
  );

  // Cells report themselves once when they come within the margin of the scrolled view.
  const watch = useCallback(
    (el: Element, path: string) => {
      if (!observer.current) {
        observer.current = new IntersectionObserver(
          (records) => {
            for (const r of records) {
              if (!r.isIntersecting) continue;
              const p = watched.current.get(r.target);
              observer.current?.unobserve(r.target);
              watched.current.delete(r.target);
              if (p !== undefined) requestThumbnail(p);
            }
          },
          { root: scroller.current, rootMargin: THUMB_MARGIN },
        );
      }
      watched.current.set(el, path);
      observer.current.observe(el);
      return () => {
        watched.current.delete(el);
        observer.current?.unobserve(el);
      };
    },
    [requestThumbnail],
  );

  // `listing` is the folder's listing when it was already asked for (a pick asks for it while
  // checking the folder's scope).
  const changeFolder = useCallback(
    (folder: string, listing?: Promise<FolderEntry[]>) => {
      const gen = ++generation.current;
      thumbnailQueue.dropStale();
      thumbs.clear();
      fetching.current.clear();
      setFilters(NO_FILTERS);
      setHits(null);
      setSearchError(null);
      setEntries([]);
      setSelected(new Set());
      setListError(null);
      setBatchResult(null);
      setCsvMessage(null);
      setShownCells(FIRST_CELLS);
      setLoading(true);
      setCurrent(folder);
      (listing ?? listFolder(folder, true)).then(
        (list) => {
          if (!alive.current || generation.current !== gen) return;
          setEntries(list);
          setLoading(false);
        },
        (e) => {
          if (!alive.current || generation.current !== gen) return;
          console.warn('[DAM] list folder failed:', e);
          setListError(t('dam.listFailed'));
          setLoading(false);
        },
      );
    },
    [thumbs, t],
  );

  const pickFolder = useCallback(async () => {
    const request = ++pickRequest.current;
    let answer: string | string[] | null;
    try {
      answer = await dialog.open({ directory: true, multiple: false });
    } catch (e) {
      if (request !== pickRequest.current || !alive.current) return;
      setListError(String(e));
      return;
    }
    if (request !== pickRequest.current || !alive.current) return;
    const folder = Array.isArray(answer) ? answer[0] : answer;
    if (typeof folder !== 'string' || !folder) return;
    // A folder outside the allowed roots: offer to allow it before showing anything. The listing
    // is asked for meanwhile, and used once the folder proves to be inside.
    const listing = listFolder(folder, true);
    listing.catch(() => undefined);
    let inside = true;
    try {
      await listSubdirectories(folder);
    } catch (e) {
      if (isScopeError(e)) {
        inside = false;
        const outcome = await runPathGrantFlow(folder);
        if (request !== pickRequest.current || !alive.current) return;
        if (outcome !== 'granted') {
          console.warn('[DAM] folder not granted:', folder, outcome);
          setListError(t('dam.listFailed'));
          return;
        }
      }
    }
    if (request !== pickRequest.current || !alive.current) return;
    setRoot(folder);
    setExpanded(new Set([folder]));
    changeFolder(folder, inside ? listing : undefined);
  }, [changeFolder, t]);

  const toggleExpanded = useCallback((path: string) => {
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  }, []);

  const replaceSidecar = useCallback((path: string, meta: SidecarMeta) => {
    setEntries((list) => list.map((e) => (e.path === path ? { ...e, sidecar: meta } : e)));
  }, []);

  const quickEdit = useCallback(
    (entry: FolderEntry, patch: SidecarPatch) => {
      const gen = generation.current;
      replaceSidecar(entry.path, applyPatch(entry.sidecar, patch));
      const what = patch.rating !== undefined ? 'rating' : patch.colorLabel !== undefined ? 'color label' : 'flag';
      void editor.edit(entry.path, patch, entry.sidecar).then((outcome) => {
        if (!outcome.ok) console.warn(`[DAM] set ${what} failed:`, outcome.error);
        if (outcome.show && alive.current && generation.current === gen) replaceSidecar(entry.path, outcome.show);
      });
    },
    [editor, replaceSidecar],
  );

  const toggleSelect = useCallback((path: string) => {
    setSelected((prev) => {
      const next = new Set(prev);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  }, []);

  const filtered = useMemo(() => filterEntries(entries, filters), [entries, filters]);
  const moreCells = view === 'grid' && shownCells < filtered.length;
  useEffect(() => {
    if (!moreCells) return;
    // The first slice's thumbnails are answered and drawn before the grid grows (two frames
    // after the last answer), so adding cells does not hold up the first screen; after that it
    // grows a slice per frame.
    const first = shownCells <= FIRST_CELLS;
    const start = performance.now();
    let frames = 0;
    let settled = 0;
    let id = 0;
    const step = () => {
      frames++;
      settled = fetching.current.size > 0 ? 0 : settled + 1;
      const waiting = first && (frames < 2 || settled < 2) && performance.now() - start < FIRST_SLICE_WAIT_MS;
      if (waiting) id = requestAnimationFrame(step);
      else setShownCells((n) => n + MORE_CELLS);
    };
    id = requestAnimationFrame(step);
    return () => cancelAnimationFrame(id);
  }, [moreCells, shownCells]);
  // The cells already near the view when the grid is built or rearranged are asked for at once,
  // in grid order; the observer would report the same cells only at the next frame.
  useLayoutEffect(() => {
    const box = scroller.current;
    const grid = box?.querySelector('.qs-lib-grid');
    if (!box || !grid) return;
    const shown = box.getBoundingClientRect();
    const top = shown.top - THUMB_MARGIN_PX;
    const bottom = shown.bottom + THUMB_MARGIN_PX;
    for (const cell of grid.children) {
      const r = cell.getBoundingClientRect();
      if (r.top >= bottom) break;
      const path = (cell as HTMLElement).dataset.path;
      if (r.bottom > top && path !== undefined) requestThumbnail(path);
    }
  }, [filtered, view, columns, requestThumbnail]);
  const tags = useMemo(() => distinctTags(entries), [entries]);

  async function runBatch(patch: SidecarPatch, after?: () => void) {
    const paths = [...selected];
    if (!paths.length || batchBusy) return;
    const gen = generation.current;
    setBatchBusy(true);
    setBatchResult(null);
    let ok = 0;
    let fail = 0;
    try {
      const results = await batchUpdateSidecar(paths.map((path) => ({ path, ...patch })));
      if (!alive.current || generation.current !== gen) return;
      const metas = new Map<string, SidecarMeta>();
      for (const r of results) {
        if (r.ok) {
          ok++;
          if (r.meta) metas.set(r.path, r.meta);
        } else fail++;
      }
      if (metas.size) setEntries((list) => list.map((e) => (metas.has(e.path) ? { ...e, sidecar: metas.get(e.path)! } : e)));
    } catch (e) {
      console.warn('[DAM] batch update failed:', e);
      fail = paths.length;
    }
    if (!alive.current || generation.current !== gen) return;
    after?.();
    setBatchResult({ ok, fail });
    setBatchBusy(false);
  }

  async function runSearch() {
    if (!current || searching) return;
    const request = ++searchRequest.current;
    const gen = generation.current;
    setSearching(true);
    setSearchError(null);
    try {
      const found = await searchExif(current, exifSearchOptions(form));
      if (request !== searchRequest.current || !alive.current || generation.current !== gen) return;
      setHits(found);
      setFilters((f) => ({ ...f, exifHits: found.map((h) => h.path) }));
    } catch (e) {
      if (request !== searchRequest.current || !alive.current || generation.current !== gen) return;
      console.warn('[DAM] EXIF search failed:', e);
      setSearchError(t('dam.exif.searchFailed'));
    }
    setSearching(false);
  }

  function clearSearch() {
    searchRequest.current++;
    setSearching(false);
    setForm(EMPTY_EXIF_FORM);
    setHits(null);
    setSearchError(null);
    setFilters((f) => ({ ...f, exifHits: null }));
  }

  async function exportCsv() {
    if (!current || csvBusy || loading) return;
    const folder = current;
    const gen = generation.current;
    const paths = csvPaths(filtered, selected);
    setCsvBusy(true);
    setCsvMessage(null);
    try {
      const chosen = await dialog.save({ title: t('dam.csv.saveTitle'), defaultPath: 'qsmeta-export.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] });
      if (!chosen || !alive.current || generation.current !== gen) return;
      try {
        const report = await withPathGrant(chosen, (p) => exportSidecarCsv(folder, true, p, paths), { write: true });
        if (report && alive.current && generation.current === gen) setCsvMessage(t('dam.csv.success', { count: report.rowCount, path: report.savedTo ?? chosen }));
      } catch (e) {
        if (alive.current && generation.current === gen) setCsvMessage(t('dam.csv.failed', { error: String(e) }));
      }
    } catch (e) {
      console.warn('[DAM] save dialog failed:', e);
    } finally {
      if (alive.current) setCsvBusy(false);
    }
  }

  const labelText = (label: string) => t(`dam.label.${label}`);

  return (
    <div className="qs-lib" data-testid="library-browser">
      <FolderTree root={root} current={current} expanded={expanded} onPick={() => void pickFolder()} onToggle={toggleExpanded} onSelect={changeFolder} />
      <section className="qs-lib-main">
        {current !== null && (
          <div className="qs-lib-toolbar" role="toolbar">
            {loading && <Loader2 className="qs-lib-spin" size={14} aria-label={t('general.loading')} />}
            <button
              type="button"
              className={`qs-btn${selectMode ? ' qs-on' : ''}`}
              aria-pressed={selectMode}
              onClick={() => {
                setSelectMode(!selectMode);
                setSelected(new Set());
                setBatchResult(null);
              }}
            >
              <ListChecks size={14} /> {t('dam.batch.selectMode')}
            </button>
            <button type="button" className={`qs-btn${showExif ? ' qs-on' : ''}`} aria-pressed={showExif} onClick={() => setShowExif(!showExif)}>
              <Search size={14} /> {t('dam.exif.title')}
            </button>
            <button type="button" className={`qs-icon-btn${view === 'grid' ? ' qs-on' : ''}`} aria-pressed={view === 'grid'} aria-label={t('dam.view.grid')} title={t('dam.view.grid')} onClick={() => setView('grid')}>
              <LayoutGrid size={14} />
            </button>
            <button type="button" className={`qs-icon-btn${view === 'table' ? ' qs-on' : ''}`} aria-pressed={view === 'table'} aria-label={t('dam.view.table')} title={t('dam.view.table')} onClick={() => setView('table')}>
              <Table size={14} />
            </button>
            <button type="button" className="qs-btn" disabled={loading || !current || csvBusy} onClick={() => void exportCsv()}>
              <FileSpreadsheet size={14} /> {t('dam.csv.export')}
            </button>
            <span className="qs-lib-columns">
              {COLUMNS.map((n) => (
                <button key={n} type="button" className={`qs-icon-btn${columns === n ? ' qs-on' : ''}`} aria-pressed={columns === n} aria-label={`${n} columns`} title={`${n} columns`} onClick={() => setColumns(n)}>
                  {n}
                </button>
              ))}
            </span>
          </div>
        )}

        {current !== null && (tags.length > 0 || entries.length > 0) && (
          <div className="qs-lib-filters" data-testid="library-filters">
            <div className="qs-lib-chips" role="group" aria-label={t('dam.sheet.tags')}>
              <button type="button" className={`qs-chip${filters.tag === null ? ' qs-on' : ''}`} aria-pressed={filters.tag === null} onClick={() => setFilters((f) => ({ ...f, tag: null }))}>
                {t('dam.allTags')}
              </button>
              {tags.map((tag) => (
                <button
                  key={tag}
                  type="button"
                  className={`qs-chip${filters.tag === tag ? ' qs-on' : ''}`}
                  data-tag={tag}
                  aria-pressed={filters.tag === tag}
                  onClick={() => setFilters((f) => ({ ...f, tag: f.tag === tag ? null : tag }))}
                >
                  {tag}
                </button>
              ))}
            </div>
            <select aria-label={t('dam.colorLabel')} value={filters.label ?? ''} onChange={(e) => setFilters((f) => ({ ...f, label: e.target.value || null }))}>
              <option value="">{t('dam.allLabels')}</option>
              {DAM_LABELS.map((l) => (
                <option key={l} value={l}>
                  {labelText(l)}
                </option>
              ))}
            </select>
            <select aria-label={t('dam.flagFilter')} value={filters.flag ?? ''} onChange={(e) => setFilters((f) => ({ ...f, flag: e.target.value || null }))}>
              <option value="">{t('dam.allFlags')}</option>
              <option value="pick">{t('dam.flagPick')}</option>
              <option value="reject">{t('dam.flagReject')}</option>
            </select>
            {filters.label !== null && (
              <button type="button" className="qs-chip qs-on" title={t('dam.clearFilter')} onClick={() => setFilters((f) => ({ ...f, label: null }))}>
                <span className="qs-lib-dot is-static" style={{ background: LABEL_COLORS[filters.label as DamLabel] }} /> {labelText(filters.label)}
                {' ✕'}
              </button>
            )}
            {filters.flag !== null && (
              <button type="button" className="qs-chip qs-on" title={t('dam.clearFilter')} onClick={() => setFilters((f) => ({ ...f, flag: null }))}>
                {t(filters.flag === 'pick' ? 'dam.flagPick' : 'dam.flagReject')}
                {' ✕'}
              </button>
            )}
            {filters.exifHits !== null && (
              <button type="button" className="qs-chip qs-on" data-testid="exif-filter-chip" title={t('dam.clearFilter')} onClick={clearSearch}>
                {t('dam.exif.filterActive', { count: filters.exifHits.length })}
                {' ✕'}
              </button>
            )}
          </div>
        )}

        {current !== null && showExif && (
          <form
            className="qs-lib-exif"
            data-testid="exif-search"
            onSubmit={(e) => {
              e.preventDefault();
              void runSearch();
            }}
          >
            <div className="qs-lib-exif-fields">
              {(['camera', 'lens'] as const).map((key) => (
                <label key={key}>
                  <span>{t(`dam.exif.${key}`)}</span>
                  <input name={key} value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
                </label>
              ))}
              {(['isoMin', 'isoMax'] as const).map((key) => (
                <label key={key}>
                  <span>{t(`dam.exif.${key}`)}</span>
                  <input name={key} inputMode="numeric" value={form[key]} onChange={(e) => setForm({ ...form, [key]: digitsOnly(e.target.value) })} />
                </label>
              ))}
              {(['takenAfter', 'takenBefore'] as const).map((key) => (
                <label key={key}>
                  <span>{t(`dam.exif.${key}`)}</span>
                  <input name={key} placeholder="YYYY-MM-DD" value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
                </label>
              ))}
            </div>
            <div className="qs-lib-exif-actions">
              <button type="submit" className="qs-btn qs-btn-accent" disabled={!current || searching}>
                {t('dam.exif.search')}
              </button>
              <button type="button" className="qs-btn" onClick={clearSearch}>
                {t('dam.exif.clear')}
              </button>
              {searching && <Loader2 className="qs-lib-spin" size={14} aria-hidden="true" />}
              {hits !== null && <span data-testid="exif-hit-count">{t('dam.exif.hitCount', { count: hits.length })}</span>}
              {searchError && (
                <span className="qs-lib-error" role="alert">
                  {searchError}
                </span>
              )}
            </div>
            {hits !== null && hits.length > 0 && (
              <ul className="qs-lib-hits" data-testid="exif-hits">
                {hits.map((h) => (
                  <li key={h.path}>
                    <button type="button" data-path={h.path} onClick={() => onOpenFile(h.path)}>
                      <span className="qs-lib-hit-name">{h.fileName}</span>
                      <span className="qs-lib-hit-line">{hitLine(h)}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </form>
        )}

        {selectMode && selected.size > 0 && (
          <div className="qs-lib-batch" data-testid="batch-bar">
            <span>{t('dam.batch.selected', { count: selected.size })}</span>
            <button type="button" className="qs-icon-btn" aria-label={t('dam.exif.clear')} title={t('dam.exif.clear')} onClick={() => setSelected(new Set())}>
              <X size={12} />
            </button>
            <span className="qs-lib-batch-group" role="group" aria-label={t('dam.batch.setRating')}>
              {[1, 2, 3, 4, 5].map((n) => (
                <button key={n} type="button" className="qs-icon-btn" data-batch-rating={n} title={`${t('dam.batch.setRating')} ${n}`} disabled={batchBusy} onClick={() => void runBatch({ rating: n })}>
                  {n}★
                </button>
              ))}
            </span>
            <span className="qs-lib-batch-group">
              {DAM_LABELS.map((l) => (
                <button
                  key={l}
                  type="button"
                  className="qs-lib-dot"
                  data-batch-label={l}
                  style={{ background: LABEL_COLORS[l] }}
                  aria-label={labelText(l)}
                  title={labelText(l)}
                  disabled={batchBusy}
                  onClick={() => void runBatch({ colorLabel: l })}
                />
              ))}
            </span>
            <span className="qs-lib-batch-group">
              <button type="button" className="qs-btn" data-batch-flag="pick" disabled={batchBusy} onClick={() => void runBatch({ flag: 'pick' })}>
                {t('dam.flagPick')}
              </button>
              <button type="button" className="qs-btn" data-batch-flag="reject" disabled={batchBusy} onClick={() => void runBatch({ flag: 'reject' })}>
                {t('dam.flagReject')}
              </button>
            </span>
            <span className="qs-lib-batch-group">
              <input aria-label={t('dam.batch.tagsPlaceholder')} placeholder={t('dam.batch.tagsPlaceholder')} value={tagText} onChange={(e) => setTagText(e.target.value)} />
              <button type="button" className="qs-btn" disabled={!tagText || batchBusy} onClick={() => void runBatch({ tags: parseTagText(tagText) }, () => setTagText(''))}>
                {t('dam.batch.applyTags')}
              </button>
            </span>
            <span className="qs-lib-batch-status" data-testid="batch-status" aria-live="polite">
              {batchBusy ? t('dam.batch.working') : batchResult ? t('dam.batch.result', { ok: batchResult.ok, fail: batchResult.fail }) : ''}
            </span>
          </div>
        )}

        {csvMessage && (
          <div className="qs-lib-status" role="status" data-testid="csv-status">
            {csvMessage}
          </div>
        )}
        {listError && (
          <div className="qs-lib-error" role="alert" data-testid="list-error">
            {listError}
          </div>
        )}

        <div className="qs-lib-scroll" ref={scroller}>
          {current === null ? (
            <p className="qs-lib-empty">{t('dam.emptyHint')}</p>
          ) : !loading && !listError && filtered.length === 0 ? (
            <p className="qs-lib-empty">{t('dam.noImages')}</p>
          ) : view === 'table' ? (
            <EntryTable entries={filtered} onOpen={onOpenFile} />
          ) : (
            <div className="qs-lib-grid" data-testid="library-grid" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}>
              {filtered.slice(0, shownCells).map((e) => (
                <CellWithThumb
                  key={e.path}
                  store={thumbs}
                  entry={e}
                  selectMode={selectMode}
                  selected={selected.has(e.path)}
                  watch={watch}
                  onOpen={onOpenFile}
                  onToggleSelect={toggleSelect}
                  onChange={quickEdit}
                />
              ))}
            </div>
          )}
        </div>
      </section>
    </div>
  );
}

// Each cell follows its own thumbnail, so one answer redraws one cell.
function CellWithThumb({ store, ...props }: Omit<Parameters<typeof GridCell>[0], 'thumb'> & { store: ThumbnailMap }) {
  const path = props.entry.path;
  const subscribe = useCallback((listener: () => void) => store.subscribe(path, listener), [store, path]);
  const thumb = useSyncExternalStore(subscribe, () => store.get(path));
  return <GridCell {...props} thumb={thumb} />;
}

export default ContactSheet;
