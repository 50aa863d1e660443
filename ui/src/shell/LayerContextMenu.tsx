// The layer context menu: rename in place, the Orvelo tools for image layers with the AI model
// choice, then the ordinary layer actions. Every choice goes to the layers store.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { ChevronRight, Check } from 'lucide-react';
import { invoke } from '../platform';
import { useT } from '../i18n';
import { useLayersStore, type LayerAction } from '../develop/layersStore';
import { showAlert, errorText } from '../stores/alert';
import { placeInside } from './placement';

interface AiModel {
  id: string;
  filename?: string;
  size_bytes?: number;
  is_default?: boolean;
}

export function currentModelId(models: AiModel[], active: string | null): string | null {
  return (models.find((m) => m.id === active) ?? models.find((m) => m.is_default) ?? models[0])?.id ?? null;
}

export const modelSizeText = (bytes: number | undefined) => `${((bytes ?? 0) / 1024 / 1024).toFixed(1)}MB`;

export function LayerContextMenu() {
  const { t } = useT();
  const menu = useLayersStore((s) => s.contextMenu);
  const row = useLayersStore((s) => s.layers.find((r) => r.id === s.contextMenu?.layerId));
  const close = () => useLayersStore.getState().setContextMenu(null);
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ x: number; y: number } | null>(null);
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState('');
  const [models, setModels] = useState<AiModel[]>([]);
  const [activeModel, setActiveModel] = useState<string | null>(null);
  const [modelsOpen, setModelsOpen] = useState(false);
  const subRef = useRef<HTMLDivElement>(null);
  const [subLeft, setSubLeft] = useState(false);
  const isImage = row?.object.type === 'image';

  // The model list opens to the right of the menu, or to its left where the window ends.
  useLayoutEffect(() => {
    if (!modelsOpen || !ref.current || !subRef.current) return;
    const menuBox = ref.current.getBoundingClientRect();
    setSubLeft(menuBox.right + subRef.current.offsetWidth + 8 > window.innerWidth);
  }, [modelsOpen, models, pos]);

  useLayoutEffect(() => {
    if (!menu || !ref.current) return;
    const r = ref.current.getBoundingClientRect();
    setPos(placeInside(menu.x, menu.y, r.width, r.height, window.innerWidth, window.innerHeight, 8));
  }, [menu, renaming, isImage]);

  useEffect(() => {
    if (!menu) return;
    setRenaming(false);
    setModelsOpen(false);
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    document.addEventListener('mousedown', onDown, true);
    return () => document.removeEventListener('mousedown', onDown, true);
  }, [menu]);

  useEffect(() => {
    if (!menu || !isImage) return;
    let alive = true;
    Promise.all([invoke<AiModel[]>('list_ai_models_command'), invoke<string>('get_active_ai_model_command')])
      .then(([list, active]) => {
        if (!alive) return;
        setModels(Array.isArray(list) ? list : []);
        setActiveModel(typeof active === 'string' && active ? active : null);
      })
      .catch((e) => console.warn('[LayerContextMenu] AI models failed:', e));
    return () => {
      alive = false;
    };
  }, [menu, isImage]);

  if (!menu || !row) return null;

  const act = (action: LayerAction, payload?: { name?: string }) => {
    close();
    useLayersStore.getState().handleLayerAction(action, payload);
  };
  const finishRename = () => {
    const next = name.trim();
    if (next) act('rename', { name: next });
    else close();
  };
  const chooseModel = (modelId: string) => {
    close();
    invoke('init_ai_segmentation_command', { modelPath: 'default', modelId }).catch((err) =>
      showAlert(t('layer.menu.aiModelSwitchFailed', { err: errorText(err) })),
    );
  };
  const current = currentModelId(models, activeModel);
  const item = (action: LayerAction, key: string, danger = false) => (
    <button type="button" role="menuitem" className={`qs-menu-item ${danger ? 'qs-danger' : ''}`} onClick={() => act(action)}>
      {t(key)}
    </button>
  );

  return (
    <div
      ref={ref}
      className="qs-popup qs-layer-menu"
      role="menu"
      style={{ position: 'fixed', left: pos?.x ?? menu.x, top: pos?.y ?? menu.y }}
      data-testid="layer-context-menu"
    >
      {renaming ? (
        <input
          className="qs-input"
          autoFocus
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={finishRename}
          onKeyDown={(e) => {
            if (e.key === 'Enter') finishRename();
            if (e.key === 'Escape') {
              e.stopPropagation();
              setRenaming(false);
            }
          }}
        />
      ) : (
        <button
          type="button"
          role="menuitem"
          className="qs-menu-item"
          onClick={() => {
            setName(row.name);
            setRenaming(true);
          }}
        >
          {t('layer.menu.rename')}
        </button>
      )}
      {isImage && (
        <div className="qs-menu-group" role="group" aria-label={t('layer.menu.orveloTools')}>
          <div className="qs-menu-heading">{t('layer.menu.orveloTools')}</div>
          {item('cutout', 'layer.menu.cutout')}
          {item('subjectMask', 'layer.menu.subjectMask')}
          {item('backgroundMask', 'layer.menu.backgroundMask')}
          {item('denoiseLight', 'layer.menu.denoiseLight')}
          {item('denoise', 'layer.menu.denoiseMedium')}
          {item('denoiseStrong', 'layer.menu.denoiseStrong')}
          <div className="qs-submenu-anchor" onMouseEnter={() => setModelsOpen(true)} onMouseLeave={() => setModelsOpen(false)}>
            <button type="button" role="menuitem" aria-haspopup="menu" aria-expanded={modelsOpen} className="qs-menu-item" onClick={() => setModelsOpen(!modelsOpen)}>
              <span>{t('layer.menu.aiModel')}</span>
              <ChevronRight size={14} />
            </button>
            {modelsOpen && (
              <div ref={subRef} className={`qs-popup qs-submenu ${subLeft ? 'qs-submenu-left' : ''}`} role="menu" data-testid="layer-model-menu">
                {models.map((m) => (
                  <button key={m.id} type="button" role="menuitemradio" aria-checked={m.id === current} className="qs-menu-item" onClick={() => chooseModel(m.id)}>
                    <span>{m.id}</span>
                    <span className="qs-muted">{modelSizeText(m.size_bytes)}</span>
                    {m.id === current && <Check size={13} />}
                  </button>
                ))}
              </div>
            )}
          </div>
        </div>
      )}
      <div className="qs-menu-divider" role="separator" />
      {item('duplicate', 'layer.menu.duplicate')}
      {row.locked ? item('unlock', 'layer.menu.unlock') : item('lock', 'layer.menu.lock')}
      {row.visible ? item('hide', 'layer.menu.hide') : item('show', 'layer.menu.show')}
      {item('bringForward', 'layer.menu.forward')}
      {item('sendBackward', 'layer.menu.backward')}
      {item('center', 'layer.menu.center')}
      {item('delete', 'layer.menu.delete', true)}
    </div>
  );
}
