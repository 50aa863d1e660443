// The home screen shown while no document is open.
import { FolderOpen, ImagePlus, Monitor, RectangleVertical, Search, Square } from 'lucide-react';
import { useT } from '../i18n';
import { useShellStore } from '../stores/shellStore';
import { useRecentFilesStore } from '../stores/recentFiles';
import { runDocumentOperation } from '../stores/integrations';

const HOME_PRESETS = [
  { name: 'A4', width: 2480, height: 3508, icon: RectangleVertical },
  { name: 'Web FHD', width: 1920, height: 1080, icon: Monitor },
  { name: 'Instagram', width: 1080, height: 1080, icon: Square },
];

const fileName = (path: string) => path.split(/[\\/]/).pop() || path;

export function HomeScreen() {
  const { t } = useT();
  const recent = useRecentFilesStore((s) => s.files);
  const openDialog = useShellStore((s) => s.openDialog);
  return (
    <section className="qs-studio-home" data-testid="home-screen">
      <div className="qs-home-hero">
        <h1 className="qs-home-title">{t('studio.homeTitle')}</h1>
        <p className="qs-home-body">{t('studio.homeBody')}</p>
        <div className="qs-home-actions">
          <button type="button" className="qs-btn qs-btn-accent" onClick={() => runDocumentOperation('openFile')}>
            <FolderOpen size={16} /> {t('welcome.openImage')}
          </button>
          <button type="button" className="qs-btn" onClick={() => openDialog('newDocument')}>
            <ImagePlus size={16} /> {t('welcome.newCanvas')}
          </button>
        </div>
        <p className="qs-home-note">{t('studio.local')}</p>
      </div>
      <div className="qs-home-columns">
        <div className="qs-home-block">
          <h2>{t('studio.continue')}</h2>
          {recent.length === 0 ? (
            <p className="qs-muted">{t('studio.noRecent')}</p>
          ) : (
            <ul className="qs-home-recent">
              {recent.map((path) => (
                <li key={path}>
                  <button type="button" className="qs-home-recent-item" onClick={() => runDocumentOperation('openImageAsNewTab', path)}>
                    <span className="qs-home-recent-name">{fileName(path)}</span>
                    <span className="qs-home-recent-path">{path}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        <div className="qs-home-block">
          <h2>{t('studio.presets')}</h2>
          <div className="qs-home-presets">
            {HOME_PRESETS.map((p) => (
              <button key={p.name} type="button" className="qs-home-preset" onClick={() => runDocumentOperation('createBlankDocument', { width: p.width, height: p.height, name: p.name })}>
                <p.icon size={22} />
                <span>{p.name}</span>
                <span className="qs-muted">
                  {p.width} × {p.height}
                </span>
              </button>
            ))}
          </div>
        </div>
      </div>
      <button type="button" className="qs-palette-trigger qs-home-search" onClick={() => openDialog('palette')}>
        <Search size={14} />
        <span>{t('studio.homeSearch')}</span>
        <kbd className="qs-kbd">Ctrl K</kbd>
      </button>
    </section>
  );
}
