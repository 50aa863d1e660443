// The ICC panel: a profile from a file or from the JPEG just opened, and its conversion of the
// active image layer's pixels to sRGB on the native side.
import { useEffect, useState } from 'react';
import { Loader2, X } from 'lucide-react';
import { useT } from '../i18n';
import { dialog, invoke, readFile } from '../platform';
import { errorText } from '../stores/alert';
import { withPathGrant } from '../gates/pathGrant';
import type { ActiveImagePixels } from '../canvas/canvasApi';
import { embeddedProfile, fallbackDescription, pixelFault, sameTarget, targetText, type IccProfile, type IccTarget } from './iccChecks';

export interface IccPanelProps {
  getPixels(): ActiveImagePixels | null;
  getActiveTarget(): IccTarget | null;
  onApplied(bytes: Uint8Array, info: { tabId: string; layerId: string; width: number; height: number }): void;
}

interface Result {
  width: number;
  height: number;
  bytes_changed: number;
  tabId: string;
  layerId: string;
}

export function IccPanel({ getPixels, getActiveTarget, onApplied }: IccPanelProps) {
  const { t } = useT();
  const [profile, setProfile] = useState<IccProfile | null>(null);
  const [result, setResult] = useState<Result | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [applying, setApplying] = useState(false);

  useEffect(() => {
    const onDetected = (e: Event) => {
      const p = embeddedProfile((e as CustomEvent).detail, t);
      if (!p) return;
      setProfile(p);
      setResult(null);
      setError(null);
    };
    window.addEventListener('qs:auto-icc-detected', onDetected);
    return () => window.removeEventListener('qs:auto-icc-detected', onDetected);
  }, [t]);

  const load = async () => {
    setError(null);
    try {
      const path = await dialog.open({ filters: [{ name: 'ICC Profile', extensions: ['icc', 'icm', 'ICC', 'ICM'] }] });
      if (typeof path !== 'string' || !path) return;
      setLoading(true);
      const read = await withPathGrant(path, readFile);
      if (!read) return;
      const bytes = Array.from(read);
      let description = '';
      try {
        description = String((await invoke<string>('get_icc_description_command', { iccProfileData: bytes })) ?? '');
      } catch {
        description = '';
      }
      setProfile({
        path,
        filename: path.split(/[\\/]/).pop() || path,
        bytes,
        description: description || fallbackDescription(bytes.length),
        size: bytes.length,
      });
      setResult(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  };

  const apply = async () => {
    if (!profile || applying) return;
    setError(null);
    setResult(null);
    const px = getPixels();
    if (!px) return setError(t('icc.noPixels'));
    const fault = pixelFault(px, t);
    if (fault) return setError(fault);
    const sent = getActiveTarget();
    if (!sent?.tabId || !sent.layerId) return setError(t('icc.targetMissing'));
    setApplying(true);
    try {
      const answer = await invoke<number[] | Uint8Array>('apply_icc_command', {
        pixels: px.rgba,
        width: px.width,
        height: px.height,
        iccProfileData: profile.bytes,
        tabId: sent.tabId,
        layerId: sent.layerId,
      });
      const now = getActiveTarget();
      if (!sameTarget(sent, now)) {
        setError(t('icc.targetChanged', { from: targetText(sent), to: targetText(now) }));
        return;
      }
      const bytes = answer instanceof Uint8Array ? answer : Uint8Array.from(answer ?? []);
      let changed = 0;
      for (let i = 0; i < bytes.length && i < px.rgba.length; i++) if (bytes[i] !== px.rgba[i]) changed++;
      const info = { tabId: sent.tabId, layerId: sent.layerId, width: px.width, height: px.height };
      setResult({ ...info, bytes_changed: changed });
      onApplied(bytes, info);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setApplying(false);
    }
  };

  return (
    <div className="qs-icc-panel" data-testid="icc-panel">
      {profile ? (
        <div className="qs-icc-card" data-testid="icc-profile">
          <div className="qs-icc-row">
            <span className="qs-badge">{profile.source === 'embedded' ? t('icc.embedded') : t('icc.file')}</span>
            <span className="qs-icc-name" title={profile.path}>
              {profile.filename}
            </span>
            <button
              type="button"
              className="qs-icon-btn"
              aria-label={t('icc.removeProfile')}
              title={t('icc.removeProfile')}
              onClick={() => {
                setProfile(null);
                setResult(null);
                setError(null);
              }}
            >
              <X size={13} />
            </button>
          </div>
          <div className="qs-icc-description" data-testid="icc-description">
            {profile.description}
          </div>
          <div className="qs-muted">{`${(profile.size / 1024).toFixed(1)} KB`}</div>
          <button type="button" className="qs-btn qs-btn-accent qs-wide" disabled={applying} onClick={() => void apply()}>
            {applying ? (
              <>
                <Loader2 size={13} className="qs-spin" />
                {t('icc.applying')}
              </>
            ) : (
              t('icc.apply')
            )}
          </button>
        </div>
      ) : (
        <button type="button" className="qs-btn qs-wide" disabled={loading} onClick={() => void load()}>
          {loading ? t('icc.loading') : t('icc.loadProfile')}
        </button>
      )}
      {error && (
        <div className="qs-error-line" role="alert" data-testid="icc-error">
          {error}
        </div>
      )}
      {result && (
        <div className="qs-success-line" data-testid="icc-result">
          {`${t('icc.converted', { w: result.width, h: result.height, bytes: result.bytes_changed })} → ${result.tabId}/${result.layerId}`}
        </div>
      )}
      <p className="qs-muted">{t('icc.help')}</p>
    </div>
  );
}

export default IccPanel;
