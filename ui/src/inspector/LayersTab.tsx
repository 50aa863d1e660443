// The layers tab: toolbar, the layer tree with thumbnails, visibility and lock marks; rows select,
// reorder by drag and open the layer context menu.
import { useMemo, useState, type ReactNode } from 'react';
import {
  ChevronDown,
  ChevronRight,
  Circle,
  Eye,
  EyeOff,
  GripVertical,
  Image as ImageIcon,
  ImagePlus,
  Layers as LayersIcon,
  Lock,
  PenTool,
  Plus,
  Square,
  Type,
  Unlock,
} from 'lucide-react';
import { useT } from '../i18n';
import { buildLayerTree, type LayerRow, type LayerTreeRow } from '../develop/layersStore';
import type { CanvasApi, CanvasObject } from '../canvas/canvasApi';
import type { InspectorHandlers } from './handlers';

const THUMB = 32;
const thumbCache = new WeakMap<object, { w: number; h: number; url: string }>();

function elementThumb(el: CanvasImageSource | null | undefined): string | null {
  if (!el) return null;
  const w = Number((el as HTMLCanvasElement).width) || 0;
  const h = Number((el as HTMLCanvasElement).height) || 0;
  if (!(w > 0 && h > 0)) return null;
  const hit = thumbCache.get(el as object);
  if (hit && hit.w === w && hit.h === h) return hit.url;
  try {
    const c = document.createElement('canvas');
    const s = Math.min(THUMB / w, THUMB / h, 1);
    c.width = Math.max(1, Math.round(w * s));
    c.height = Math.max(1, Math.round(h * s));
    c.getContext('2d')?.drawImage(el, 0, 0, c.width, c.height);
    const url = c.toDataURL('image/png');
    thumbCache.set(el as object, { w, h, url });
    return url;
  } catch {
    return null;
  }
}

function thumbnailOf(o: CanvasObject): string | null {
  if (o.type === 'image') return elementThumb((o._renderCanvas as HTMLCanvasElement | null) ?? o.getElement?.() ?? null);
  if (o.type === 'i-text' || o.type === 'text' || o.type === 'textbox') {
    try {
      const toCanvas = (o as { toCanvasElement?: () => HTMLCanvasElement }).toCanvasElement;
      return toCanvas ? elementThumb(toCanvas.call(o)) : null;
    } catch {
      return null;
    }
  }
  return null;
}

function TypeIcon({ type }: { type: string }) {
  if (type === 'i-text' || type === 'text' || type === 'textbox') return <Type size={14} />;
  if (type === 'rect') return <Square size={14} />;
  if (type === 'ellipse' || type === 'circle') return <Circle size={14} />;
  if (type === 'group') return <LayersIcon size={14} />;
  if (type === 'path') return <PenTool size={14} />;
  return <ImageIcon size={14} />;
}

export interface LayersTabProps {
  layers: LayerRow[];
  activeLayerId: string | null;
  canvas: Pick<CanvasApi, 'addText' | 'addRect' | 'addEllipse' | 'getCanvas'>;
  handlers: Pick<InspectorHandlers, 'onLayerSelect' | 'onToggleVisibility' | 'onReorder' | 'onAddNewLayer' | 'onLayerContextMenu'>;
}

export function LayersTab({ layers, activeLayerId, canvas, handlers }: LayersTabProps) {
  const { t } = useT();
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [dragFrom, setDragFrom] = useState<number | null>(null);
  const [dropOn, setDropOn] = useState<number | null>(null);
  const [, redraw] = useState(0);
  const rows = useMemo(() => buildLayerTree(layers, expanded), [layers, expanded]);
  const typeLabel = (type: string) => {
    const key = `layers.type.${type}`;
    const text = t(key);
    return text === key ? type.toUpperCase() : text;
  };
  const toggleGroup = (key: string) => {
    const next = new Set(expanded);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    setExpanded(next);
  };
  const toolbar = (
    <div className="qs-layer-toolbar" role="toolbar">
      <button type="button" className="qs-icon-btn" title={t('layers.newText')} aria-label={t('layers.newText')} onClick={() => canvas.addText()}>
        <Type size={15} />
      </button>
      <button type="button" className="qs-icon-btn" title={t('layers.newRect')} aria-label={t('layers.newRect')} onClick={() => canvas.addRect()}>
        <Square size={15} />
      </button>
      <button type="button" className="qs-icon-btn" title={t('layers.newCircle')} aria-label={t('layers.newCircle')} onClick={() => canvas.addEllipse()}>
        <Circle size={15} />
      </button>
      <button type="button" className="qs-icon-btn" title={t('layers.import')} aria-label={t('layers.import')} onClick={() => handlers.onAddNewLayer()}>
        <ImagePlus size={15} />
      </button>
    </div>
  );
  if (layers.length === 0) {
    return (
      <div className="qs-layers-tab">
        {toolbar}
        <div className="qs-empty" data-testid="layers-empty">
          <p>{t('layers.noLayers')}</p>
          <button type="button" className="qs-btn" onClick={() => handlers.onAddNewLayer()}>
            <Plus size={14} />
            {t('tabs.addLayer')}
          </button>
        </div>
      </div>
    );
  }
  const indexOf = (id: string) => layers.findIndex((l) => l.id === id);
  const row = (r: LayerTreeRow): ReactNode => {
    const top = r.depth === 0;
    const listIndex = top ? indexOf(r.id) : -1;
    const object = (top ? (r.layer as LayerRow).object : r.layer) as CanvasObject;
    const thumb = thumbnailOf(object);
    const locked = top ? (r.layer as LayerRow).locked : !!object.lockMovementX;
    const onVisibility = () => {
      if (top) handlers.onToggleVisibility(r.id);
      else {
        object.set('visible', !r.visible);
        canvas.getCanvas()?.requestRenderAll();
        redraw((n) => n + 1);
      }
    };
    return (
      <li
        key={`${r.id}:${r.depth}`}
        className={`qs-layer ${top && r.id === activeLayerId ? 'qs-layer-active' : ''} ${dropOn === listIndex && top ? 'qs-layer-drop' : ''}`}
        data-testid="layer-row"
        data-layer-id={r.id}
        data-depth={r.depth}
        style={r.depth > 0 ? { paddingLeft: 8 + 16 * r.depth } : undefined}
        draggable={top}
        onClick={() => handlers.onLayerSelect(r.id)}
        onContextMenu={(e) => {
          if (!top) return;
          e.preventDefault();
          handlers.onLayerContextMenu(e.clientX, e.clientY, r.layer as LayerRow);
        }}
        onDragStart={(e) => {
          if (!top) return;
          setDragFrom(listIndex);
          e.dataTransfer.effectAllowed = 'move';
          e.dataTransfer.setData('text/plain', r.id);
        }}
        onDragOver={(e) => {
          if (!top || dragFrom === null) return;
          e.preventDefault();
          setDropOn(listIndex);
        }}
        onDragLeave={() => setDropOn(null)}
        onDrop={(e) => {
          e.preventDefault();
          if (top && dragFrom !== null && dragFrom !== listIndex) handlers.onReorder(dragFrom, listIndex);
          setDragFrom(null);
          setDropOn(null);
        }}
        onDragEnd={() => {
          setDragFrom(null);
          setDropOn(null);
        }}
      >
        {r.hasChildren ? (
          <button
            type="button"
            className="qs-icon-btn qs-layer-fold"
            aria-label={t(r.isGroupOpen ? 'layers.fold' : 'layers.unfold')}
            aria-expanded={r.isGroupOpen}
            onClick={(e) => {
              e.stopPropagation();
              toggleGroup(r.childrenKey);
            }}
          >
            {r.isGroupOpen ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
          </button>
        ) : (
          <span className="qs-layer-grip" aria-hidden="true">
            <GripVertical size={13} />
          </span>
        )}
        <span className="qs-layer-thumb">{thumb ? <img src={thumb} alt="" /> : <TypeIcon type={r.type} />}</span>
        <span className="qs-layer-text">
          <span className="qs-layer-name">{r.name}</span>
          <span className="qs-layer-type">{typeLabel(r.type)}</span>
        </span>
        <span className="qs-layer-opacity">{r.opacity}%</span>
        <button
          type="button"
          className="qs-icon-btn"
          aria-label={t(r.visible ? 'layer.menu.hide' : 'layer.menu.show')}
          aria-pressed={r.visible}
          data-testid="layer-visibility"
          onClick={(e) => {
            e.stopPropagation();
            onVisibility();
          }}
        >
          {r.visible ? <Eye size={14} /> : <EyeOff size={14} />}
        </button>
        <span className="qs-layer-lock" title={locked ? t('layers.locked') : undefined} data-locked={locked}>
          {locked ? <Lock size={12} /> : <Unlock size={12} />}
        </span>
      </li>
    );
  };
  return (
    <div className="qs-layers-tab">
      {toolbar}
      <ul className="qs-layer-list" data-testid="layer-list">
        {rows.map(row)}
      </ul>
    </div>
  );
}
