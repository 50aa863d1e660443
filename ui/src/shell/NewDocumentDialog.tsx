// The new-document dialog: categories of presets, orientation, size and name.
import { useRef, useState, type KeyboardEvent } from 'react';
import { X } from 'lucide-react';
import { useT } from '../i18n';
import { showAlert } from '../stores/alert';
import { useShellStore } from '../stores/shellStore';
import { runDocumentOperation } from '../stores/integrations';
import { Modal } from './modal';
import { checkedSide, DOC_CATEGORIES, DOC_PRESETS, orient, presetSize, type DocCategory, type Orientation } from './newDocument';

const asText = (s: { width: number; height: number }) => ({ width: String(s.width), height: String(s.height) });

function NewDocumentForm({ onClose }: { onClose(): void }) {
  const { t } = useT();
  const a4 = DOC_PRESETS[0];
  const [category, setCategory] = useState<DocCategory>('print');
  const [presetId, setPresetId] = useState<string>(a4.id);
  const [orientation, setOrientation] = useState<Orientation>('portrait');
  // the fields keep the text as typed; it is checked and clamped on blur and on Create
  const [size, setSizeText] = useState(() => asText(presetSize(a4, 'portrait')));
  const [name, setName] = useState(() => t('newdoc.untitled'));
  const tabRefs = useRef<(HTMLButtonElement | null)[]>([]);

  const pick = (id: string) => {
    const p = DOC_PRESETS.find((x) => x.id === id);
    if (!p) return;
    setPresetId(id);
    setSizeText(asText(presetSize(p, orientation)));
  };
  const setOrient = (o: Orientation) => {
    setOrientation(o);
    // the texts swap when their values contradict the orientation
    setSizeText((s) => {
      const w = checkedSide(s.width);
      const h = checkedSide(s.height);
      if (w === null || h === null) return s;
      return orient(w, h, o).width === w ? s : { width: s.height, height: s.width };
    });
  };
  const onTabKey = (e: KeyboardEvent, i: number) => {
    const n = DOC_CATEGORIES.length;
    const next = e.key === 'ArrowRight' || e.key === 'ArrowDown' ? (i + 1) % n : e.key === 'ArrowLeft' || e.key === 'ArrowUp' ? (i - 1 + n) % n : e.key === 'Home' ? 0 : e.key === 'End' ? n - 1 : -1;
    if (next < 0) return;
    e.preventDefault();
    setCategory(DOC_CATEGORIES[next].id);
    tabRefs.current[next]?.focus();
  };
  const settle = (side: 'width' | 'height') => {
    const v = checkedSide(size[side]);
    if (v !== null) setSizeText((s) => ({ ...s, [side]: String(v) }));
  };
  const create = () => {
    const width = checkedSide(size.width);
    const height = checkedSide(size.height);
    if (width === null || height === null) {
      showAlert(t('newdoc.error'));
      return;
    }
    setSizeText({ width: String(width), height: String(height) });
    runDocumentOperation('createBlankDocument', { width, height, name });
    onClose();
  };

  return (
    <>
      <div className="qs-modal-header">
        <h2 id="qs-newdoc-title">{t('newdoc.title')}</h2>
        <button type="button" className="qs-icon-btn" aria-label={t('general.close')} onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      <div className="qs-newdoc-tabs" role="tablist">
        {DOC_CATEGORIES.map((c, i) => (
          <button
            key={c.id}
            ref={(el) => {
              tabRefs.current[i] = el;
            }}
            type="button"
            role="tab"
            aria-selected={category === c.id}
            tabIndex={category === c.id ? 0 : -1}
            className={`qs-chip ${category === c.id ? 'qs-chip-on' : ''}`}
            onClick={() => setCategory(c.id)}
            onKeyDown={(e) => onTabKey(e, i)}
          >
            {t(c.labelKey)}
          </button>
        ))}
      </div>
      <div className="qs-newdoc-presets" role="tabpanel" aria-label={t('newdoc.presetDetails')}>
        {DOC_PRESETS.filter((p) => p.category === category).map((p) => (
          <button key={p.id} type="button" className={`qs-newdoc-preset ${presetId === p.id ? 'qs-on' : ''}`} aria-pressed={presetId === p.id} onClick={() => pick(p.id)}>
            <span className="qs-newdoc-preset-name">{p.labelKey ? t(p.labelKey) : p.label}</span>
            <span className="qs-muted">{p.detail}</span>
          </button>
        ))}
      </div>
      <div className="qs-newdoc-fields">
        <label className="qs-field">
          <span>{t('newdoc.docName')}</span>
          <input className="qs-input" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="qs-field">
          <span>{t('newdoc.width')}</span>
          <input
            className="qs-input"
            inputMode="numeric"
            value={size.width}
            data-testid="newdoc-width"
            onChange={(e) => {
              setPresetId('custom');
              setSizeText({ ...size, width: e.target.value });
            }}
            onBlur={() => settle('width')}
          />
        </label>
        <label className="qs-field">
          <span>{t('newdoc.height')}</span>
          <input
            className="qs-input"
            inputMode="numeric"
            value={size.height}
            data-testid="newdoc-height"
            onChange={(e) => {
              setPresetId('custom');
              setSizeText({ ...size, height: e.target.value });
            }}
            onBlur={() => settle('height')}
          />
        </label>
        <div className="qs-field" role="radiogroup" aria-label={t('newdoc.orientation')}>
          <span>{t('newdoc.orientation')}</span>
          {(['portrait', 'landscape'] as const).map((o) => (
            <button key={o} type="button" role="radio" aria-checked={orientation === o} className={`qs-chip ${orientation === o ? 'qs-chip-on' : ''}`} onClick={() => setOrient(o)}>
              {t(`newdoc.${o}`)}
            </button>
          ))}
        </div>
      </div>
      <div className="qs-modal-footer">
        <button
          type="button"
          className="qs-btn"
          onClick={() => {
            onClose();
            runDocumentOperation('openFile');
          }}
        >
          {t('newdoc.openExisting')}
        </button>
        <span className="qs-topbar-spacer" />
        <button type="button" className="qs-btn qs-btn-accent" onClick={create} data-testid="newdoc-create">
          {t('newdoc.create')}
        </button>
      </div>
    </>
  );
}

export function NewDocumentDialog() {
  const open = useShellStore((s) => s.dialogs.newDocument);
  const close = () => useShellStore.getState().closeDialog('newDocument');
  if (!open) return null;
  return (
    <Modal onClose={close} labelledBy="qs-newdoc-title" className="qs-newdoc" testId="newdoc">
      <NewDocumentForm onClose={close} />
    </Modal>
  );
}
