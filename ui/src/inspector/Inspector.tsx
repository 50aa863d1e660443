// The inspector: eight tabs over the active document, its layers and develop parameters.
import { lazy, Suspense, useRef, useState, type ComponentType } from 'react';
import { Clock, FolderOpen, Layers, Palette, SlidersHorizontal, Sparkles, SquareStack, Wand2, type LucideIcon } from 'lucide-react';
import { useT } from '../i18n';
import { useLayersStore } from '../develop/layersStore';
import { useParamStore } from '../develop/paramStore';
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { activeCanvasForwarder } from '../shell/activeCanvas';
import { views } from '../stores/integrations';
import type { InspectorTab } from '../stores/tools';
import { Section } from './controls';
import { handlers } from './handlers';
import { LayersTab } from './LayersTab';
import { PropertiesTab } from './PropertiesTab';
import { AdjustTab } from './AdjustTab';
import { HistoryPanel, historyCount } from './HistoryPanel';
import { INSPECTOR_TABS, tabAfterKey } from './tabOrder';
import './inspector.css';

const HslPanel = lazy(() => import('../develop/tone/HslPanel'));
const IccPanel = lazy(() => import('../color/IccPanel'));
const LutPanel = lazy(() => import('../color/LutPanel'));
const LookManager = lazy(() => import('../color/LookManager'));

const ICONS: Record<InspectorTab, LucideIcon> = {
  layers: Layers,
  properties: SquareStack,
  adjust: SlidersHorizontal,
  color: Palette,
  lut: Wand2,
  looks: Sparkles,
  history: Clock,
  browse: FolderOpen,
};

const Loading = () => <div className="qs-muted">…</div>;

function ColorTab({ sub, setSub }: { sub: 'hsl' | 'icc'; setSub(v: 'hsl' | 'icc'): void }) {
  const { t } = useT();
  const hsl = useParamStore((s) => s.global.hsl);
  const row = useLayersStore((s) => s.layers.find((r) => r.id === s.activeLayerId) ?? null);
  const isImage = row?.object.type === 'image';
  return (
    <div className="qs-color-tab">
      <div className="qs-subtabs" role="tablist">
        <button type="button" role="tab" aria-selected={sub === 'hsl'} className={`qs-chip ${sub === 'hsl' ? 'qs-chip-on' : ''}`} onClick={() => setSub('hsl')}>
          {t('hsl.title')}
        </button>
        <button type="button" role="tab" aria-selected={sub === 'icc'} className={`qs-chip ${sub === 'icc' ? 'qs-chip-on' : ''}`} onClick={() => setSub('icc')}>
          {t('icc.title')}
        </button>
      </div>
      <Suspense fallback={<Loading />}>
        {sub === 'hsl' ? (
          <HslPanel hsl={hsl} onChange={handlers.onHSLChange} onChangeCommitted={handlers.onHSLChangeCommitted} />
        ) : !isImage ? (
          <div className="qs-empty">
            <p>{t('color.noImage')}</p>
            <p className="qs-muted">{t('color.help')}</p>
            <button type="button" className="qs-btn" onClick={handlers.onAddNewLayer}>
              {t('tabs.addLayer')}
            </button>
          </div>
        ) : (
          <Section title={t('icc.title')} meta="sRGB · AdobeRGB">
            <IccPanel
              getPixels={() => activeCanvasForwarder.getActiveImagePixels() ?? null}
              getActiveTarget={() => {
                const tabId = useTabStore.getState().activeTabId;
                const o = activeCanvasForwarder.getCanvas()?.getActiveObject?.();
                const layerId = o && o.type === 'image' && o.id ? o.id : useLayersStore.getState().layers.find((r) => r.id === useLayersStore.getState().activeLayerId && r.object.type === 'image')?.id;
                return { tabId, layerId: layerId ?? null };
              }}
              onApplied={(bytes, info) => activeCanvasForwarder.updateActiveImagePixels(bytes, info.width, info.height)}
            />
          </Section>
        )}
      </Suspense>
    </div>
  );
}

function BrowseTab() {
  const Browser = views.browse as ComponentType<{ onOpenFile?(path: string): void }> | undefined;
  if (!Browser) return null;
  return (
    <Suspense fallback={<Loading />}>
      <Browser onOpenFile={handlers.onOpenFile} />
    </Suspense>
  );
}

export function Inspector() {
  const { t } = useT();
  const tab = useShellStore((s) => s.inspectorTab);
  const setTab = useShellStore((s) => s.setInspectorTab);
  const layers = useLayersStore((s) => s.layers);
  const activeLayerId = useLayersStore((s) => s.activeLayerId);
  const global = useParamStore((s) => s.global);
  const perLayer = useParamStore((s) => s.perLayer);
  const history = useParamStore((s) => s.history);
  const index = useParamStore((s) => s.index);
  const paintTarget = useShellStore((s) => s.paintMaskTarget);
  const [colorSub, setColorSub] = useState<'hsl' | 'icc'>('hsl');
  const buttons = useRef<Partial<Record<InspectorTab, HTMLButtonElement | null>>>({});
  const active = layers.find((r) => r.id === activeLayerId) ?? null;
  const pyramidId = useTabStore((s) => {
    const open = s.tabs.find((x) => x.tabId === s.activeTabId);
    return open?.kind === 'pyramid' ? open.imageId : null;
  });

  const move = (key: string) => {
    const next = tabAfterKey(tab, key);
    if (!next) return false;
    setTab(next);
    buttons.current[next]?.focus();
    return true;
  };

  const subLabel = (() => {
    switch (tab) {
      case 'layers':
        return `${layers.length} ${t('layers.title').toLowerCase()}`;
      case 'properties':
        return active ? t('properties.noLayer').split(' ')[0] : '';
      case 'color':
        return colorSub === 'icc' ? 'ICC' : 'HSL';
      case 'lut':
        return t('lut.title');
      case 'looks':
        return 'BETA';
      case 'history':
        return historyCount(index, history.length, '/');
      default:
        return '';
    }
  })();

  let body: JSX.Element | null = null;
  if (tab === 'layers') body = <LayersTab layers={layers} activeLayerId={activeLayerId} canvas={activeCanvasForwarder} handlers={handlers} />;
  else if (tab === 'properties') body = <PropertiesTab layer={active} handlers={handlers} />;
  else if (tab === 'adjust')
    body = <AdjustTab layer={active} params={activeLayerId ? perLayer[activeLayerId] : undefined} global={global} paintTarget={paintTarget} handlers={handlers} pyramidId={pyramidId} />;
  else if (tab === 'color') body = <ColorTab sub={colorSub} setSub={setColorSub} />;
  else if (tab === 'lut')
    body = (
      <Suspense fallback={<Loading />}>
        <LutPanel />
      </Suspense>
    );
  else if (tab === 'looks')
    body = (
      <Suspense fallback={<Loading />}>
        <LookManager onApplyLook={handlers.onApplyLook} getCurrentParams={handlers.getCurrentLookParams} />
      </Suspense>
    );
  else if (tab === 'history')
    body = (
      <div className="qs-history-tab">
        <div className="qs-button-row">
          <button type="button" className="qs-btn" disabled={index <= 0} onClick={handlers.onParamUndo}>
            {t('topbar.undo')}
          </button>
          <button type="button" className="qs-btn" disabled={index >= history.length - 1} onClick={handlers.onParamRedo}>
            {t('topbar.redo')}
          </button>
          <span className="qs-muted" data-testid="history-count">
            {historyCount(index, history.length)}
          </span>
        </div>
        <HistoryPanel history={history} index={index} onUndo={handlers.onParamUndo} onRedo={handlers.onParamRedo} onJump={handlers.onParamJump} />
      </div>
    );
  else if (tab === 'browse') body = <BrowseTab />;

  return (
    <div className="qs-inspector-body" data-tab={tab}>
      <div className="qs-inspector-tabs" role="tablist" aria-label={t('tabs.title')}>
        {INSPECTOR_TABS.map((id) => {
          const Icon = ICONS[id];
          return (
            <button
              key={id}
              ref={(el) => (buttons.current[id] = el)}
              type="button"
              role="tab"
              id={`qs-inspector-tab-${id}`}
              aria-selected={tab === id}
              aria-controls="qs-inspector-panel"
              tabIndex={tab === id ? 0 : -1}
              title={t(`tabs.${id}`)}
              data-tab-id={id}
              className={`qs-inspector-tab ${tab === id ? 'qs-on' : ''}`}
              onClick={() => setTab(id)}
              onKeyDown={(e) => {
                if (move(e.key)) e.preventDefault();
              }}
            >
              <Icon size={15} />
              <span className="qs-inspector-tab-label">{t(`tabs.${id}`)}</span>
              {id === 'layers' && layers.length > 0 && <span className="qs-badge">{layers.length}</span>}
            </button>
          );
        })}
      </div>
      <div className="qs-inspector-header">
        <span className="qs-inspector-title" data-testid="inspector-title">
          {t(`tabs.${tab}`)}
        </span>
        <span className="qs-inspector-sub" data-testid="inspector-sub">
          {subLabel}
        </span>
      </div>
      <div id="qs-inspector-panel" role="tabpanel" aria-labelledby={`qs-inspector-tab-${tab}`} className="qs-inspector-panel">
        {body}
      </div>
    </div>
  );
}
