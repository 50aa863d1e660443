// The looks tab: save the current develop settings as a look, import and export `.look` files,
// and apply, export or delete looks from three lists.
import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { useT } from '../i18n';
import { dialog } from '../platform';
import { errorText } from '../stores/alert';
import { withPathGrant } from '../gates/pathGrant';
import { useLookStore } from './lookStore';
import { MarkIcon } from '../shell/MarkIcon';
import { lookExportName, lookIcon, lookLutLine, lookValuesLine, type Look } from './lookFile';

export interface LookManagerProps {
  onApplyLook?(look: Look): void;
  getCurrentParams?(): unknown;
}

type ListId = 'myLooks' | 'imported' | 'builtIn';
const LISTS: { id: ListId; key: string }[] = [
  { id: 'myLooks', key: 'looks.myLooks' },
  { id: 'imported', key: 'looks.imported' },
  { id: 'builtIn', key: 'looks.builtIn' },
];
const FILTER = { name: 'Orvelo Look', extensions: ['look', 'LOOK'] };

export const splitTags = (text: string) =>
  text
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);

let builtInAsked = false;

export function LookManager({ onApplyLook, getCurrentParams }: LookManagerProps) {
  const { t } = useT();
  const store = useLookStore();
  const [list, setList] = useState<ListId>('myLooks');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState<{ name: string; tags: string } | null>(null);

  useEffect(() => {
    if (builtInAsked) return;
    builtInAsked = true;
    useLookStore
      .getState()
      .loadBuiltIn()
      .catch((e) => console.warn('[LookManager] loadBuiltIn failed:', e));
  }, []);

  const report = (text: string) => console.info(`[LookManager] ${text}`);
  const fail = (e: unknown) => {
    const text = errorText(e);
    console.warn(`[LookManager] ${text}`);
    setError(text);
  };

  const save = () => {
    if (!saving) return;
    try {
      if (!getCurrentParams) throw new Error('getCurrentParams not provided');
      const params = getCurrentParams();
      if (!params) throw new Error('No current params to save');
      const look = useLookStore.getState().saveLook({ name: saving.name, params, tags: splitTags(saving.tags) });
      setSaving(null);
      setList('myLooks');
      report(`${t('looks.saveCurrent')}: ${look.name}`);
    } catch (e) {
      fail(e);
    }
  };

  const importFile = async () => {
    try {
      const path = await dialog.open({ filters: [FILTER] });
      if (typeof path !== 'string' || !path) return;
      const look = await withPathGrant(path, (p) => useLookStore.getState().importLook(p));
      if (!look) return;
      setList('imported');
      report(`${t('looks.importedOk')}: ${look.name}`);
    } catch (e) {
      fail(e);
    }
  };

  const exportFile = async (look: Look) => {
    try {
      const path = await dialog.save({ defaultPath: lookExportName(look), filters: [{ name: 'Orvelo Look', extensions: ['look'] }] });
      if (!path) return;
      const done = await withPathGrant(path, (p) => useLookStore.getState().exportLookFile(look, p).then(() => true), { write: true });
      if (!done) return;
      report(`${t('looks.exported')}: ${look.name}`);
    } catch (e) {
      fail(e);
    }
  };

  const remove = async (look: Look) => {
    try {
      const yes = await dialog.ask(`${t('looks.confirmDelete')}\n— ${look.name}`, { kind: 'warning', title: t('general.close') });
      if (!yes) return;
      if (list === 'myLooks') useLookStore.getState().deleteLook(look.id);
      else if (list === 'imported') useLookStore.getState().deleteImported(look.id);
    } catch (e) {
      fail(e);
    }
  };

  const apply = (look: Look) => {
    try {
      if (!onApplyLook) {
        report('Look loaded (no integrator wired)');
        return;
      }
      onApplyLook(look);
      report(`${t('looks.applied')}: ${look.name}`);
    } catch (e) {
      fail(e);
    }
  };

  const looks = store[list];
  const openSave = () => {
    const now = new Date();
    setSaving({ name: `Look ${now.toLocaleDateString()} ${now.toLocaleTimeString()}`, tags: '' });
  };

  return (
    <div className="qs-look-manager" data-testid="look-manager">
      <div className="qs-button-row">
        <button type="button" className="qs-btn qs-btn-accent" onClick={openSave}>
          {t('looks.saveCurrent')}
        </button>
        <button type="button" className="qs-btn" onClick={() => void importFile()}>
          {t('looks.importFile')}
        </button>
      </div>
      {saving && (
        <div className="qs-look-save" role="dialog" aria-label={t('looks.saveCurrent')} data-testid="look-save">
          <input
            className="qs-input"
            aria-label={t('looks.namePlaceholder')}
            placeholder={t('looks.namePlaceholder')}
            value={saving.name}
            onChange={(e) => setSaving({ ...saving, name: e.currentTarget.value })}
          />
          <input
            className="qs-input"
            aria-label={t('looks.tagsPlaceholder')}
            placeholder={t('looks.tagsPlaceholder')}
            value={saving.tags}
            onChange={(e) => setSaving({ ...saving, tags: e.currentTarget.value })}
          />
          <div className="qs-button-row">
            <button type="button" className="qs-btn qs-btn-accent" onClick={save}>
              {t('general.save')}
            </button>
            <button type="button" className="qs-btn" onClick={() => setSaving(null)}>
              {t('general.cancel')}
            </button>
          </div>
        </div>
      )}
      {error && (
        <div className="qs-error-line" role="alert">
          <span>{error}</span>
          <button type="button" className="qs-icon-btn" aria-label={t('general.close')} onClick={() => setError(null)}>
            <X size={12} />
          </button>
        </div>
      )}
      <div className="qs-subtabs" role="tablist">
        {LISTS.map((l) => (
          <button key={l.id} type="button" role="tab" aria-selected={list === l.id} className={`qs-chip ${list === l.id ? 'qs-chip-on' : ''}`} onClick={() => setList(l.id)}>
            {t(l.key)} <span className="qs-badge">{store[l.id].length}</span>
          </button>
        ))}
      </div>
      {looks.length === 0 ? (
        <div className="qs-empty">
          <p>{t('looks.empty')}</p>
          {list === 'imported' && <p className="qs-muted">{t('looks.importedHint')}</p>}
        </div>
      ) : (
        <ul className="qs-look-list">
          {looks.map((look) => (
            <li key={look.id} className="qs-look-card" data-testid="look-card" data-look-id={look.id}>
              <span className="qs-look-icon">
                <MarkIcon mark={lookIcon(look)} size={18} />
              </span>
              <div className="qs-look-body">
                <div className="qs-look-name">{look.name || t('general.untitled')}</div>
                <div className="qs-muted">{lookLutLine(look.params ?? {})}</div>
                <div className="qs-muted qs-mono">{lookValuesLine(look.params ?? {})}</div>
                {Array.isArray(look.tags) && look.tags.length > 0 && (
                  <div className="qs-look-tags">
                    {look.tags.slice(0, 3).map((tag) => (
                      <span key={tag} className="qs-tag">
                        {tag}
                      </span>
                    ))}
                  </div>
                )}
                <div className="qs-button-row">
                  <button type="button" className="qs-btn qs-btn-accent" onClick={() => apply(look)}>
                    {t('looks.apply')}
                  </button>
                  {list !== 'builtIn' && (
                    <>
                      <button type="button" className="qs-btn" onClick={() => void exportFile(look)}>
                        {t('looks.export')}
                      </button>
                      <button type="button" className="qs-btn qs-danger" onClick={() => void remove(look)}>
                        {t('looks.delete')}
                      </button>
                    </>
                  )}
                </div>
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export default LookManager;
