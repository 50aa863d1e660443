// The LUT tab: built-in presets, a `.cube` file from the open dialog or a drop, and the strength.
// The LUT belongs to the document: leaving the tab keeps it applied.
import { useEffect, useState, type DragEvent } from 'react';
import { useT } from '../i18n';
import { dialog, invoke } from '../platform';
import { errorText, showAlert } from '../stores/alert';
import { withPathGrant } from '../gates/pathGrant';
import { getActiveCanvasApi } from '../shell/activeCanvas';
import { Section, Slider } from '../inspector/controls';
import { MarkIcon } from '../shell/MarkIcon';
import { bytesOf, documentKey, isFullPath, lutContext, presetIcon, supports3dTextures, useLutStore, type LutPreset } from './lutState';

let presetsAsked: Promise<void> | null = null;

export function LutPanel() {
  const { t } = useT();
  const key = documentKey();
  const lut = useLutStore((s) => s.byDocument[key] ?? null);
  const presets = useLutStore((s) => s.presets);
  const [unsupported, setUnsupported] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [presetError, setPresetError] = useState<string | null>(null);
  const [parsing, setParsing] = useState(false);

  useEffect(() => {
    const gl = lutContext(getActiveCanvasApi());
    if (!gl) setUnsupported('WebGL2 not supported in this browser');
    else if (!supports3dTextures(gl)) setUnsupported('WebGL2 TEXTURE_3D not available');
    else setUnsupported(null);
    if (!presetsAsked) {
      presetsAsked = invoke<unknown>('list_lut_presets')
        .then((list) => {
          const rows = Array.isArray(list) ? (list as Record<string, unknown>[]) : [];
          useLutStore.getState().setPresets(
            rows.map((p) => ({ id: String(p.id), filename: String(p.filename ?? ''), title: String(p.title ?? ''), size: Number(p.size), rgba8: bytesOf(p.rgba8) })),
          );
        })
        .catch((e) => {
          console.warn('Failed to load LUT presets', e);
          setPresetError(errorText(e));
          presetsAsked = null;
        });
    }
  }, []);

  const upload = (size: number, title: string | null, rgba8: Uint8Array) => {
    if (unsupported) {
      setError('WebGL2 3D texture not supported');
      return;
    }
    if (!lutContext(getActiveCanvasApi())) {
      setError('WebGL2 context lost');
      return;
    }
    setError(null);
    const intensity = useLutStore.getState().byDocument[key]?.intensity ?? 1;
    useLutStore.getState().set(key, { size, title, rgba8, intensity });
  };

  const loadFile = async (path: string) => {
    if (unsupported) {
      setError('WebGL2 3D texture not supported');
      return;
    }
    setParsing(true);
    setError(null);
    try {
      const answer = await withPathGrant(path, (p) => invoke<{ size: number; title: string | null; rgba8: number[] | Uint8Array }>('load_lut_file', { path: p }));
      if (!answer) return;
      upload(Number(answer.size), answer.title ?? null, bytesOf(answer.rgba8));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setParsing(false);
    }
  };

  const browse = async () => {
    try {
      const path = await dialog.open({ filters: [{ name: 'Cube LUT', extensions: ['cube', 'CUBE'] }] });
      if (typeof path === 'string' && path) await loadFile(path);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    const file = e.dataTransfer?.files?.[0] as (File & { path?: string }) | undefined;
    if (!file) return;
    const path = file.path;
    if (!isFullPath(path)) {
      showAlert(t('lut.pathError'));
      return;
    }
    void loadFile(path);
  };

  const choosePreset = (p: LutPreset) => upload(p.size, p.title, p.rgba8);

  return (
    <div className="qs-lut-panel" data-testid="lut-panel">
      <div className="qs-panel-head">
        <span>{t('lut.title')}</span>
        {lut && <span className="qs-badge" data-testid="lut-size-badge">{`${lut.size}³`}</span>}
      </div>
      <p className="qs-muted">{t('lut.description')}</p>
      {unsupported && <div className="qs-error-line">{unsupported}</div>}
      <Section
        title={t('lut.presets')}
        count={presets?.length ?? 0}
        meta={presets === null && !presetError ? t('lut.loadingPresets') : undefined}
        defaultOpen={false}
        testId="lut-presets"
      >
        {presetError && <div className="qs-error-line">{presetError}</div>}
        <div className="qs-preset-grid">
          {(presets ?? []).map((p) => (
            <button
              key={p.id}
              type="button"
              className={`qs-btn qs-lut-preset ${lut?.title === p.title ? 'qs-on' : ''}`}
              data-preset-id={p.id}
              aria-pressed={lut?.title === p.title}
              onClick={() => choosePreset(p)}
            >
              <MarkIcon mark={presetIcon(p.id)} />
              <span>{p.title}</span>
            </button>
          ))}
        </div>
      </Section>
      <button type="button" className="qs-btn qs-wide" disabled={parsing} onClick={() => void browse()}>
        {parsing ? t('lut.parsing') : t('lut.browse')}
      </button>
      <div
        className="qs-drop-zone"
        data-testid="lut-drop-zone"
        role="button"
        tabIndex={0}
        onClick={() => void browse()}
        onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && void browse()}
        onDragOver={(e) => e.preventDefault()}
        onDrop={onDrop}
      >
        {t('lut.drag')}
      </div>
      {error && (
        <div className="qs-error-line" role="alert" data-testid="lut-error">
          ⚠ {error}
        </div>
      )}
      {lut && (
        <div className="qs-lut-card" data-testid="lut-card">
          <div className="qs-lut-title">{lut.title || t('lut.untitled')}</div>
          <div className="qs-muted">{`${t('lut.cube')} ${lut.size} × ${lut.size} × ${lut.size}`}</div>
          <Slider
            label={t('lut.strength')}
            testId="lut-strength"
            min={0}
            max={1}
            step={0.01}
            value={lut.intensity}
            format={(v) => `${Math.round(v * 100)}%`}
            onChange={(v) => useLutStore.getState().setIntensity(key, v)}
          />
          <button type="button" className="qs-btn" onClick={() => useLutStore.getState().set(key, null)}>
            {t('lut.remove')}
          </button>
        </div>
      )}
      <p className="qs-muted">{t('lut.help')}</p>
    </div>
  );
}

export default LutPanel;
