// The status bar: tool, cursor, document size, zoom, layers, EXIF chip, AI device, rulers.
import { useEffect, useState } from 'react';
import { invoke } from '../platform';
import { useT } from '../i18n';
import { useLayersStore } from '../develop/layersStore';
import { useRulerStore } from '../stores/rulerStore';
import { useShellStore } from '../stores/shellStore';
import { getActiveTab, useTabStore } from '../stores/tabStore';
import { useCanvasRegistryVersion } from './activeCanvas';
import { useViewZoomPercent } from './viewZoom';
import { documentSize } from './documentSize';
import { exifRows, exifSummary, fetchExif, type ExifInfo } from './exifSummary';
import { toolLabelKey } from '../stores/tools';

export const AI_POLL_MS = 3000;

function AiDevice() {
  const { t } = useT();
  const [device, setDevice] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    const ask = () =>
      invoke<string>('get_active_ai_device_command')
        .then((d) => alive && setDevice(typeof d === 'string' ? d : null))
        .catch((e) => {
          if (alive) setDevice(null);
          console.warn('[StatusBar] AI device query failed:', e);
        });
    ask();
    const id = setInterval(ask, AI_POLL_MS);
    return () => {
      alive = false;
      clearInterval(id);
    };
  }, []);
  const [text, cls] = device === 'Dml' ? ['GPU', 'qs-ai-gpu'] : device === 'Cpu' ? ['CPU', 'qs-ai-cpu'] : [t('status.notLoaded'), 'qs-ai-none'];
  return (
    <span className="qs-status-item" data-testid="status-ai">
      {t('status.ai')}: <span className={cls}>{text}</span>
    </span>
  );
}

function ExifChip() {
  const { t } = useT();
  const activeTabId = useTabStore((s) => s.activeTabId);
  const path = useTabStore((s) => getActiveTab(s)?.filePath ?? null);
  const [exif, setExif] = useState<ExifInfo | null>(null);
  useEffect(() => {
    setExif(null);
    if (!path) return;
    let alive = true;
    fetchExif(path, invoke).then((info) => alive && setExif(info));
    return () => {
      alive = false;
    };
  }, [activeTabId, path]);
  const summary = exifSummary(exif);
  if (!exif || !summary) return null;
  return (
    <span className="qs-status-item qs-exif-chip" tabIndex={0} data-testid="exif-chip">
      {summary}
      <span className="qs-exif-table" role="tooltip">
        <span className="qs-exif-title">{t('exif.title')}</span>
        {exifRows(exif).map(([key, value]) => (
          <span key={key} className="qs-exif-row">
            <span className="qs-muted">{t(key)}</span>
            <span>{value}</span>
          </span>
        ))}
      </span>
    </span>
  );
}

export function StatusBar() {
  const { t } = useT();
  const tool = useShellStore((s) => s.activeTool);
  const cursor = useShellStore((s) => s.cursor);
  const zoom = useViewZoomPercent();
  const layerCount = useLayersStore((s) => s.layers.length);
  useLayersStore((s) => s.layers);
  useTabStore((s) => s.activeTabId);
  useCanvasRegistryVersion();
  const rulerVisible = useRulerStore((s) => s.visible);
  const unit = useRulerStore((s) => s.unit);
  const cycleUnit = useRulerStore((s) => s.cycleUnit);
  const size = documentSize();
  return (
    <footer className="qs-status-bar" data-testid="status-bar">
      <span className="qs-status-item">
        {t('status.tool')}: {t(toolLabelKey(tool))}
      </span>
      <span className="qs-status-item">
        {t('status.x')}: {Math.round(cursor?.x ?? 0)} {t('status.y')}: {Math.round(cursor?.y ?? 0)}
      </span>
      <span className="qs-status-item" data-testid="status-canvas">
        {t('status.canvas')}: {size.width} × {size.height}
      </span>
      <span className="qs-status-item" data-testid="status-zoom">
        {t('status.zoom')}: {zoom}%
      </span>
      <span className="qs-status-item">
        {t('status.layers')}: {layerCount}
      </span>
      <span className="qs-status-spacer" />
      <ExifChip />
      <AiDevice />
      <span className="qs-status-item">RGB/8</span>
      {rulerVisible && (
        <button type="button" className="qs-status-item qs-status-btn" onClick={cycleUnit} data-testid="status-ruler-unit">
          {t('general.rulerUnit')}: {unit}
        </button>
      )}
    </footer>
  );
}
