// The editor's root: the loading card first, then the top bar, the workspace bar, the tool rail,
// the editor area, the inspector and the status bar, with the overlays above them.
import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { useT } from '../i18n';
import { useShellStore } from '../stores/shellStore';
import { useWorkspaceStore } from '../stores/workspaceStore';
import { AboutDialog } from './AboutDialog';
import { EditorArea } from './EditorArea';
import { ErrorBoundary } from './ErrorBoundary';
import { overlays, views } from '../stores/integrations';
import { LayerContextMenu } from './LayerContextMenu';
import { LicensesView } from './LicensesView';
import { NewDocumentDialog } from './NewDocumentDialog';
import { StartScreen } from './StartScreen';
import { StatusBar } from './StatusBar';
import { ToolOptionsBar } from './ToolOptionsBar';
import { ToolRail } from './ToolRail';
import { TopBar } from './TopBar';
import { WorkspaceBar } from './WorkspaceBar';

function CommandFailedAlert() {
  const { t } = useT();
  const failed = useShellStore((s) => s.commandFailed);
  if (!failed) return null;
  return (
    <div className="qs-command-failed" role="alert">
      <span>{t('studio.commandFailed')}</span>
      <button type="button" className="qs-icon-btn" aria-label={t('general.close')} onClick={() => useShellStore.getState().setCommandFailed(false)}>
        <X size={14} />
      </button>
    </div>
  );
}

function DropFrame() {
  const { t } = useT();
  const dragOver = useShellStore((s) => s.dragOver);
  if (!dragOver) return null;
  return (
    <div className="qs-drop-frame" aria-live="polite">
      <span>{t('general.drop')}</span>
    </div>
  );
}

// The editor mounts under the finished loading card; the card fades out once the editor has
// painted, so the window never shows an empty page between the two.
export function Shell() {
  const loading = useShellStore((s) => s.loadingCardShowing);
  const [finished, setFinished] = useState(false);
  const [painted, setPainted] = useState(false);
  const LoadingCard = views.loadingCard ?? StartScreen;
  return (
    <>
      {(finished || !loading) && <Workbench onPainted={() => setPainted(true)} />}
      {loading && (
        <LoadingCard onReady={() => useShellStore.getState().setLoadingCardShowing(false)} onFinished={() => setFinished(true)} editorPainted={painted} />
      )}
    </>
  );
}

// Told once the first frame with the editor has been drawn (the second animation frame after mount).
function usePainted(onPainted: () => void) {
  useEffect(() => {
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => onPainted());
    });
    return () => cancelAnimationFrame(frame);
    // once, at mount
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

function Workbench({ onPainted }: { onPainted(): void }) {
  const workspace = useWorkspaceStore((s) => s.workspace);
  const focus = useWorkspaceStore((s) => s.focus);
  const { t } = useT();
  usePainted(onPainted);
  const TabStrip = views.tabStrip;
  const Inspector = views.inspector;
  return (
    <div id="qs-app-root" className="qs-workbench" data-workspace={workspace} data-focus={focus ? 'true' : 'false'}>
      <TopBar />
      <WorkspaceBar />
      {TabStrip && <TabStrip />}
      <CommandFailedAlert />
      <div className="qs-main-row">
        {!focus && <ToolRail />}
        <main className="qs-centre">
          {/* The canvas stays mounted in every workspace: the library is the inspector's browse tab. */}
          <ToolOptionsBar />
          <EditorArea />
        </main>
        {!focus && (
          <ErrorBoundary label="Right Panel">
            <aside className="qs-inspector" aria-label={t('tabs.title')} data-testid="inspector">
              {Inspector && <Inspector />}
            </aside>
          </ErrorBoundary>
        )}
      </div>
      <StatusBar />
      <DropFrame />
      <LayerContextMenu />
      <AboutDialog />
      <LicensesView />
      <NewDocumentDialog />
      {overlays.map(({ name, Component }) => (
        <ErrorBoundary key={name} label={name}>
          <Component />
        </ErrorBoundary>
      ))}
    </div>
  );
}
