// Options of the active tool: colour, size, warp strength, text settings; the crop controls. The
// bar keeps its height for every tool (empty when the tool has no options), so switching tools
// never moves the canvas under it.
import { AlignCenter, AlignLeft, AlignRight, Bold, Italic, Underline } from 'lucide-react';
import { useT } from '../i18n';
import { useShellStore } from '../stores/shellStore';
import { getActiveCanvasApi } from './activeCanvas';
import { useRetouchSources } from '../retouch/sourceStore';
import { TEXT_FONTS, TOOLS_WITH_OPTIONS, TOOLS_WITH_SIZE, TOOLS_WITHOUT_COLOR } from '../stores/tools';

export function ToolOptionsBar() {
  const tool = useShellStore((s) => s.activeTool);
  const crop = useShellStore((s) => tool === 'crop' && s.cropActive);
  const shown = TOOLS_WITH_OPTIONS.includes(tool) || crop;
  return (
    <div className="qs-tool-options" data-testid="tool-options" data-empty={shown ? 'false' : 'true'}>
      {shown && <ToolOptions />}
    </div>
  );
}

function ToolOptions() {
  const { t } = useT();
  const s = useShellStore();
  const tool = s.activeTool;
  const sourceSet = useRetouchSources((r) => !!r.byPane[s.activePaneId]?.[tool as 'stamp' | 'healing']);
  const crop = tool === 'crop' && s.cropActive;

  if (crop) {
    return (
      <>
        <span className="qs-tool-help">{t('app.cropHelp')}</span>
        <button type="button" className="qs-btn qs-btn-accent" onClick={() => getActiveCanvasApi()?.applyCrop()}>
          {t('app.cropApply')}
        </button>
        <button type="button" className="qs-btn" onClick={() => s.setActiveTool('select')}>
          {t('app.exitCancel')}
        </button>
      </>
    );
  }

  const text = s.textOptions;
  return (
    <>
      {!TOOLS_WITHOUT_COLOR.includes(tool) && (
        <label className="qs-field">
          <span>{t('toolopt.color')}</span>
          <input type="color" value={s.brushColor} onChange={(e) => s.setBrushColor(e.target.value)} />
        </label>
      )}
      {TOOLS_WITH_SIZE.includes(tool) && (
        <label className="qs-field">
          <span>{t('toolopt.size')}</span>
          <input type="range" min={1} max={50} value={s.brushSize} onChange={(e) => s.setBrushSize(Number(e.target.value))} />
          <span className="qs-field-value">{s.brushSize}</span>
        </label>
      )}
      {tool === 'stamp' && <span className="qs-tool-help">{t('tools.cloneHelp')}</span>}
      {(tool === 'stamp' || tool === 'healing') && (
        <span className="qs-tool-help" data-testid="retouch-source">
          {t(sourceSet ? 'tools.sourceSet' : 'tools.noSource')}
        </span>
      )}
      {tool === 'warp' && (
        <>
          <label className="qs-field">
            <span>{t('toolopt.strength')}</span>
            <input type="range" min={5} max={100} value={s.warpStrength} onChange={(e) => s.setWarpStrength(Number(e.target.value))} />
            <span className="qs-field-value">{s.warpStrength}%</span>
          </label>
          <span className="qs-tool-help">{t('tools.warpHelp')}</span>
        </>
      )}
      {tool === 'healing' && <span className="qs-tool-help">{t('tools.healingHelp')}</span>}
      {tool === 'text' && (
        <>
          <label className="qs-field">
            <span>{t('toolopt.font')}</span>
            <select value={text.fontFamily} onChange={(e) => s.setTextOptions({ fontFamily: e.target.value })}>
              {TEXT_FONTS.map((f) => (
                <option key={f.label} value={f.value}>
                  {f.label}
                </option>
              ))}
            </select>
          </label>
          <label className="qs-field">
            <span>{t('toolopt.size')}</span>
            <input type="range" min={8} max={160} value={text.fontSize} onChange={(e) => s.setTextOptions({ fontSize: Number(e.target.value) })} />
            <span className="qs-field-value">{text.fontSize}</span>
          </label>
          <div className="qs-toggle-group">
            <button type="button" className={`qs-icon-btn ${text.bold ? 'qs-on' : ''}`} aria-pressed={text.bold} title={t('toolopt.bold')} onClick={() => s.setTextOptions({ bold: !text.bold })}>
              <Bold size={15} />
            </button>
            <button type="button" className={`qs-icon-btn ${text.italic ? 'qs-on' : ''}`} aria-pressed={text.italic} title={t('toolopt.italic')} onClick={() => s.setTextOptions({ italic: !text.italic })}>
              <Italic size={15} />
            </button>
            <button type="button" className={`qs-icon-btn ${text.underline ? 'qs-on' : ''}`} aria-pressed={text.underline} title={t('toolopt.underline')} onClick={() => s.setTextOptions({ underline: !text.underline })}>
              <Underline size={15} />
            </button>
          </div>
          <div className="qs-toggle-group" role="group" aria-label={t('toolopt.align')}>
            {(
              [
                ['left', AlignLeft, 'toolopt.alignLeft'],
                ['center', AlignCenter, 'toolopt.alignCenter'],
                ['right', AlignRight, 'toolopt.alignRight'],
              ] as const
            ).map(([align, Icon, key]) => (
              <button key={align} type="button" className={`qs-icon-btn ${text.textAlign === align ? 'qs-on' : ''}`} aria-pressed={text.textAlign === align} title={t(key)} onClick={() => s.setTextOptions({ textAlign: align })}>
                <Icon size={15} />
              </button>
            ))}
          </div>
          <button type="button" className="qs-btn" onClick={() => getActiveCanvasApi()?.addText()}>
            {t('toolopt.addText')}
          </button>
        </>
      )}
    </>
  );
}
