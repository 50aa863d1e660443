// The export dialog: the current document once, through the canvas chain or the full-resolution
// chain, with templates, format, quality, resize, watermark and metadata.
import { useMemo, useState } from 'react';
import { X } from 'lucide-react';
import { useT } from '../i18n';
import { useParamStore } from '../develop/paramStore';
import { errorText, showAlert } from '../stores/alert';
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { getActiveCanvasApi } from '../shell/activeCanvas';
import { documentSize } from '../shell/documentSize';
import { Modal } from '../shell/modal';
import { runCanvasExport } from './canvasChain';
import { BUILT_IN_TEMPLATES, WATERMARK_POSITIONS, fullResFormat, isRawPath, loadUserTemplates, outputSize, saveUserTemplate, type ExportTemplate } from './exportRules';
import { activeImageId, fullResAvailable, pyramidSize, hasPyramid, runFullResExport } from './fullResChain';
import { defaultExportOptions, gatherRecipeParams, type ExportOptions, type MetadataPolicy, type ResizeMode, type WatermarkPosition } from './recipe';
import './export.css';

const RESIZE_MODES: ResizeMode[] = ['original', 'long_edge', 'short_edge', 'exact', 'percentage'];
const POLICIES: MetadataPolicy[] = ['preserve_all', 'shooting_only', 'remove_gps', 'remove_all'];

// Kept while the page lives.
let fullResChecked = false;

function ExportForm({ onClose }: { onClose(): void }) {
  const { t } = useT();
  const activeTab = useTabStore((s) => s.tabs.find((x) => x.tabId === s.activeTabId) ?? null);
  const scope = useParamStore((s) => s.global.adjustScope);
  const sourcePath = activeTab?.filePath ?? null;
  const [format, setFormat] = useState('png');
  const [quality, setQuality] = useState(92);
  const [filename, setFilename] = useState('untitled');
  const [options, setOptions] = useState<ExportOptions>(defaultExportOptions);
  const [templates, setTemplates] = useState<ExportTemplate[]>(loadUserTemplates);
  const [templateId, setTemplateId] = useState('');
  const [fullRes, setFullRes] = useState(fullResChecked);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const imageId = activeTab?.imageId || activeImageId();
  const pyramidTab = activeTab?.kind === 'pyramid' || !!getActiveCanvasApi()?.isPyramidMode?.();
  const available = fullResAvailable(sourcePath);
  // A pyramid tab holds no canvas pixels: only the full-resolution chain can export it.
  const inEffect = available && (fullRes || pyramidTab);
  const formats = inEffect ? ['png', 'jpg', 'webp', 'tiff'] : ['png', 'jpg', 'webp'];
  const chosenFormat = !inEffect && format === 'tiff' ? 'png' : format;
  const lossless = inEffect && chosenFormat !== 'jpg' && chosenFormat !== 'webp';

  const docDims = useMemo(() => getActiveCanvasApi()?.getDocumentDimensions?.() ?? (activeTab ? documentSize() : null), [activeTab]);
  const sizeText = (d: { width: number; height: number } | null) => {
    if (!d || !(d.width > 0 && d.height > 0)) return t('export.fullresSizeFallback');
    const s = outputSize(d.width, d.height, options.resize);
    return `${Math.round(s.width)} × ${Math.round(s.height)}`;
  };
  const pyr = pyramidSize(imageId);
  const pyrText = pyr ? sizeText(pyr) : t('export.fullresSizeFallback');
  const fullText = pyr ? `${pyr.width} × ${pyr.height}` : t('export.fullresSizeFallback');

  const patch = <K extends keyof ExportOptions>(group: K, p: Partial<ExportOptions[K]>) =>
    setOptions((o) => ({ ...o, [group]: { ...(o[group] as object), ...p } }));

  const pickTemplate = (id: string) => {
    setTemplateId(id);
    const tpl = [...BUILT_IN_TEMPLATES, ...templates].find((x) => x.id === id);
    if (!tpl) return;
    setFormat(tpl.format);
    setQuality(tpl.quality);
    setOptions(JSON.parse(JSON.stringify(tpl.options)));
  };
  const saveTemplate = () => {
    const name = window.prompt(t('export.templateName'));
    if (!name || !name.trim()) return;
    setTemplates(saveUserTemplate({ name: name.trim(), format: chosenFormat, quality, options }));
  };

  const doExport = async () => {
    setBusy(true);
    setError(null);
    try {
      if (inEffect && (hasPyramid(imageId) || isRawPath(sourcePath))) {
        try {
          const r = await runFullResExport({ format: chosenFormat, quality, filename, options, recipeParams: gatherRecipeParams(), sourcePath });
          if (r.status === 'written') {
            const x = r.result;
            showAlert(t('export.successDetail', { width: x.width, height: x.height, path: x.output_path, bytes: x.encoded_bytes, ms: x.elapsed_ms }));
            onClose();
          }
        } catch (e) {
          console.error('[ExportDialog] full-resolution export failed:', e);
          // the message names the format that failed
          const text = t('export.fullresFailed', { err: `${fullResFormat(chosenFormat).filter}: ${errorText(e)}` });
          setError(text);
          showAlert(text);
        }
        return;
      }
      if (pyramidTab) throw new Error(t('studio.needsDocument'));
      const r = await runCanvasExport({ format: chosenFormat, quality, filename, options });
      if (r.status === 'written') onClose();
    } catch (e) {
      console.error('Export failed:', e);
      setError(`${t('export.failed')} (${chosenFormat === 'webp' ? 'WebP' : chosenFormat.toUpperCase()}): ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };

  const rawOrNoSource = isRawPath(sourcePath) || !sourcePath;
  // The chain Export takes: the canvas one writes none of the metadata fields.
  const canvasChain = !(inEffect && (hasPyramid(imageId) || isRawPath(sourcePath)));
  const preserveWarning = options.metadata.policy === 'preserve_all' && (inEffect || rawOrNoSource);
  const unsupported = ['basic', 'masks', 'textLayers', 'crop'].map((k) => t(`export.mode.unsupported.${k}`)).join(t('export.mode.unsupportedJoiner'));

  return (
    <>
      <div className="qs-modal-header">
        <h2 id="qs-export-title">{t('export.title')}</h2>
        <button type="button" className="qs-icon-btn" aria-label={t('general.close')} onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      <div className="qs-export-row">
        <label className="qs-field">
          <span>{t('export.template')}</span>
          <select className="qs-input" value={templateId} data-testid="export-template" onChange={(e) => pickTemplate(e.target.value)}>
            <option value="" disabled>
              {t('export.template')}
            </option>
            {BUILT_IN_TEMPLATES.map((x) => (
              <option key={x.id} value={x.id}>
                {t(x.nameKey!)}
              </option>
            ))}
            {templates.map((x) => (
              <option key={x.id} value={x.id}>
                {x.name}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="qs-btn" onClick={saveTemplate} data-testid="export-save-template">
          {t('export.templateSave')}
        </button>
      </div>
      <label className="qs-field">
        <span>{t('export.filename')}</span>
        <input className="qs-input" value={filename} data-testid="export-filename" onChange={(e) => setFilename(e.target.value)} />
      </label>
      <div className="qs-field" role="radiogroup" aria-label={t('export.format')}>
        <span>{t('export.format')}</span>
        <div className={`qs-export-formats qs-export-cols-${formats.length}`}>
          {formats.map((f) => (
            <label key={f} className={`qs-export-format ${chosenFormat === f ? 'qs-on' : ''}`}>
              <input type="radio" name="qs-export-format" value={f} checked={chosenFormat === f} data-testid={`export-format-${f}`} onChange={() => setFormat(f)} />
              <strong>{f === 'webp' ? 'WebP' : f.toUpperCase()}</strong>
              <span className="qs-muted">{t(`export.fmt.${f}.desc`)}</span>
            </label>
          ))}
        </div>
      </div>
      {(chosenFormat === 'jpg' || chosenFormat === 'webp') && (
        <label className="qs-field">
          <span>{t('export.quality')}</span>
          <input type="range" min={1} max={100} value={quality} data-testid="export-quality" onChange={(e) => setQuality(Number(e.target.value))} />
          <span>{quality}%</span>
        </label>
      )}
      <div className="qs-export-modes" data-testid="export-modes">
        <strong>{t('export.mode.title')}</strong>
        <p>{t('export.mode.canvasDesc', { size: sizeText(docDims) })}</p>
        {available && <p>{t(lossless ? 'export.mode.fullresDescLossless' : 'export.mode.fullresDesc', { size: pyrText })}</p>}
        {available && (
          <p>
            {t('export.mode.unsupportedPrefix')} {unsupported}
          </p>
        )}
        {scope === 'below' && <p>{t('adjust.scope.exportHint')}</p>}
        <p className="qs-export-warning">{t('export.mode.notCanonical')}</p>
      </div>
      <div className="qs-export-columns">
        <fieldset>
          <legend>{t('export.resize')}</legend>
          <select className="qs-input" value={options.resize.mode} data-testid="export-resize-mode" onChange={(e) => patch('resize', { mode: e.target.value as ResizeMode })}>
            {RESIZE_MODES.map((m) => (
              <option key={m} value={m}>
                {t(`export.resize.${m}`)}
              </option>
            ))}
          </select>
          {(options.resize.mode === 'long_edge' || options.resize.mode === 'short_edge') && (
            <label className="qs-field">
              <span>{t('export.pixels')}</span>
              <input className="qs-input" type="number" min={1} value={options.resize.pixels} data-testid="export-pixels" onChange={(e) => patch('resize', { pixels: Math.max(1, Number(e.target.value) || 1) })} />
            </label>
          )}
          {options.resize.mode === 'percentage' && (
            <label className="qs-field">
              <span>{t('export.percent')}</span>
              <input className="qs-input" type="number" min={1} value={options.resize.percent} data-testid="export-percent" onChange={(e) => patch('resize', { percent: Math.max(1, Number(e.target.value) || 1) })} />
            </label>
          )}
          {options.resize.mode === 'exact' && (
            <div className="qs-export-row">
              <input className="qs-input" type="number" min={1} value={options.resize.width} aria-label="width" data-testid="export-width" onChange={(e) => patch('resize', { width: Math.max(0, Number(e.target.value) || 0) })} />
              <span>×</span>
              <input className="qs-input" type="number" min={1} value={options.resize.height} aria-label="height" data-testid="export-height" onChange={(e) => patch('resize', { height: Math.max(0, Number(e.target.value) || 0) })} />
            </div>
          )}
          <label className="qs-check">
            <input type="checkbox" checked={options.resize.prevent_upscale} data-testid="export-prevent-upscale" onChange={(e) => patch('resize', { prevent_upscale: e.target.checked })} />
            {t('export.preventUpscale')}
          </label>
        </fieldset>
        <fieldset>
          <legend>{t('export.watermark')}</legend>
          <label className="qs-check">
            <input type="checkbox" checked={options.watermark.enabled} data-testid="export-watermark-enable" onChange={(e) => patch('watermark', { enabled: e.target.checked })} />
            {t('export.watermarkEnable')}
          </label>
          <input className="qs-input" maxLength={256} placeholder={t('export.watermarkText')} aria-label={t('export.watermarkText')} value={options.watermark.text} data-testid="export-watermark-text" onChange={(e) => patch('watermark', { text: e.target.value.slice(0, 256) })} />
          <select className="qs-input" value={options.watermark.position} data-testid="export-watermark-position" onChange={(e) => patch('watermark', { position: e.target.value as WatermarkPosition })}>
            {WATERMARK_POSITIONS.map((p) => (
              <option key={p} value={p}>
                {t(`export.position.${p}`)}
              </option>
            ))}
          </select>
        </fieldset>
        <fieldset>
          <legend>{t('export.metadata')}</legend>
          <select className="qs-input" value={options.metadata.policy} data-testid="export-metadata-policy" onChange={(e) => patch('metadata', { policy: e.target.value as MetadataPolicy })}>
            {POLICIES.map((p) => (
              <option key={p} value={p}>
                {t(`export.metadata.${p}`)}
              </option>
            ))}
          </select>
          <input className="qs-input" placeholder={t('export.artist')} aria-label={t('export.artist')} value={options.metadata.artist} data-testid="export-artist" onChange={(e) => patch('metadata', { artist: e.target.value })} />
          <input className="qs-input" placeholder={t('export.copyright')} aria-label={t('export.copyright')} value={options.metadata.copyright} data-testid="export-copyright" onChange={(e) => patch('metadata', { copyright: e.target.value })} />
          {preserveWarning && <p className="qs-export-warning">{t('export.mode.preserveAllJpegOnly')}</p>}
          {canvasChain && (
            <p className="qs-export-warning" data-testid="export-canvas-metadata">
              {t('export.mode.canvasNoMetadata')}
            </p>
          )}
        </fieldset>
      </div>
      {available && (
        <label className="qs-check qs-export-fullres">
          <input
            type="checkbox"
            checked={inEffect}
            disabled={pyramidTab}
            data-testid="export-fullres"
            onChange={(e) => {
              fullResChecked = e.target.checked;
              setFullRes(e.target.checked);
            }}
          />
          <span>
            <strong>{t('export.fullres')}</strong> <span className="qs-muted">{t(lossless ? 'export.fullresDescInlineLossless' : 'export.fullresDescInline', { size: fullText })}</span>
          </span>
        </label>
      )}
      {error && (
        <p className="qs-export-error" role="alert" data-testid="export-error">
          {error}
        </p>
      )}
      <div className="qs-modal-footer">
        <span className="qs-topbar-spacer" />
        <button type="button" className="qs-btn" onClick={onClose}>
          {t('export.cancel')}
        </button>
        <button type="button" className="qs-btn qs-btn-accent" disabled={busy || filename === ''} onClick={() => void doExport()} data-testid="export-submit">
          {busy ? t('export.exporting') : t('export.btn')}
        </button>
      </div>
    </>
  );
}

export function ExportDialog() {
  const open = useShellStore((s) => s.dialogs.export);
  const close = () => useShellStore.getState().closeDialog('export');
  if (!open) return null;
  return (
    <Modal onClose={close} labelledBy="qs-export-title" className="qs-export-dialog" testId="export-dialog">
      <ExportForm onClose={close} />
    </Modal>
  );
}
