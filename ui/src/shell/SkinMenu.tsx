// The skin menu and the language menu of the top bar.
import { Check, Languages, Palette } from 'lucide-react';
import { useT } from '../i18n';
import { SKINS, skinInfo, useSkinStore, WEEKDAY_SHORT, WEEKDAY_SHORT_ZH, weekdayPick } from '../stores/skinStore';
import { usePopup } from './usePopup';

export function SkinMenu() {
  const { t, language } = useT();
  const { skin, mode, setSkin, setAutoMode } = useSkinStore();
  const popup = usePopup<HTMLDivElement>();
  const zh = language === 'zh';
  const now = new Date();
  const weekday = (zh ? WEEKDAY_SHORT_ZH : WEEKDAY_SHORT)[now.getDay()];
  const todayPick = weekdayPick(now);
  const nameOf = (id: string) => t(`skin.${skinInfo(id).id}`);
  const name = nameOf(skin);
  const title = zh
    ? `切换界面皮肤 · 当前: ${name}${mode === 'auto' ? ' (按星期自动)' : ' (已锁定)'}`
    : `Switch skin · Current: ${name}${mode === 'auto' ? ' (auto by weekday)' : ' (locked)'}`;

  return (
    <div className="qs-menu-anchor" ref={popup.ref} data-no-drag>
      <button type="button" className="qs-topbar-btn qs-skin-btn" title={title} data-testid="skin-menu-button" onClick={() => popup.setOpen(!popup.open)}>
        <Palette size={15} />
        <span>{name}</span>
        {mode === 'auto' && <span className="qs-skin-weekday">· {weekday}</span>}
      </button>
      {popup.open && (
        <div className="qs-popup qs-skin-popup" role="menu" data-testid="skin-menu">
          <div className="qs-skin-modes">
            <button type="button" className={`qs-chip ${mode === 'auto' ? 'qs-chip-on' : ''}`} onClick={setAutoMode}>
              <Palette size={13} /> Auto
            </button>
            <button
              type="button"
              className={`qs-chip ${mode === 'manual' ? 'qs-chip-on' : ''}`}
              title={mode === 'manual' ? (zh ? '当前已是 manual 模式 - 选一个 skin 即锁定' : 'Already in manual mode — pick a skin to lock') : undefined}
              onClick={() => setSkin(skin)}
            >
              <Check size={13} /> Manual
            </button>
          </div>
          {mode === 'auto' && (
            <div className="qs-skin-note">
              <span>{zh ? `星期${weekday} · 今日推荐` : `Today (${weekday}) · Pick`}</span> <strong>{nameOf(todayPick)}</strong>
            </div>
          )}
          {SKINS.map((s) => (
            <button
              key={s.id}
              type="button"
              role="menuitemradio"
              aria-checked={s.id === skin}
              className={`qs-skin-row ${s.id === skin ? 'qs-skin-row-on' : ''}`}
              data-skin-id={s.id}
              onClick={() => {
                setSkin(s.id);
                popup.setOpen(false);
              }}
            >
              <span className={`qs-skin-swatch qs-skin-swatch-${s.id}`} style={{ background: s.swatch }}>
                <span className="qs-skin-dot" style={{ background: s.accent }} />
              </span>
              <span className="qs-skin-text">
                <span className="qs-skin-name">
                  {nameOf(s.id)}
                  {mode === 'auto' && s.id === todayPick && <span className="qs-skin-today"> {zh ? '· 今日' : '· today'}</span>}
                </span>
                <span className="qs-skin-desc">{zh ? s.descriptionZh : s.description}</span>
              </span>
              {s.id === skin && <Check size={14} className="qs-skin-check" />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

const LANGUAGES = [
  { id: 'en', code: 'EN', label: 'English' },
  { id: 'zh', code: 'ZH', label: '中文' },
] as const;

export function LanguageMenu() {
  const { t, language, setLanguage } = useT();
  const popup = usePopup<HTMLDivElement>();
  const current = LANGUAGES.find((l) => l.id === language) ?? LANGUAGES[0];
  return (
    <div className="qs-menu-anchor" ref={popup.ref} data-no-drag>
      <button
        type="button"
        className="qs-topbar-btn"
        title={`${t('topbar.language')} · ${language === 'zh' ? '当前' : 'Current'}: ${current.label}`}
        data-testid="language-menu-button"
        onClick={() => popup.setOpen(!popup.open)}
      >
        <Languages size={15} />
        <span>{current.code}</span>
      </button>
      {popup.open && (
        <div className="qs-popup qs-language-popup" role="menu">
          {LANGUAGES.map((l) => (
            <button
              key={l.id}
              type="button"
              role="menuitemradio"
              aria-checked={l.id === language}
              className="qs-menu-item"
              onClick={() => {
                setLanguage(l.id);
                popup.setOpen(false);
              }}
            >
              <span>{l.label}</span>
              {l.id === language && <Check size={14} />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
