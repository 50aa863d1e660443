// Page steps of the desktop gates run (tests/suites/34-desktop-gates.sh): the smoke module runs
// them inside the real program's page. Variables `step` and `arg` come from the module; each
// step answers "yes"/"no" or report lines.
const dialog = () => document.querySelector('[data-testid="exit-dialog"]');

const steps = {
  async ready() {
    return readyWithTestHandles(() => window.__qsGatesTest && document.getElementById('qs-app-root'));
  },

  // One dirty document, and a project save that saves it.
  async setup() {
    const G = window.__qsGatesTest;
    window.__saves = 0;
    G.provide({
      documents: {
        saveProject: async () => {
          window.__saves++;
          G.tabs.setState({ tabs: G.tabs.getState().tabs.map((t) => ({ ...t, dirty: false })) });
          return { status: 'saved', path: `${arg || '/tmp'}/session.qsproj`, tabIds: G.tabs.getState().tabs.map((t) => t.tabId), clean: true };
        },
      },
    });
    G.tabs.setState({
      tabs: [{ tabId: 't1', imageId: 't1', filePath: null, name: 'Untitled', kind: 'std', dirty: true, revision: 1, createdAt: 0, fabricSnapshot: null }],
      activeTabId: 't1',
    });
    await new Promise((r) => setTimeout(r, 300));
    return check('dirty-document', G.tabs.getState().tabs[0].dirty === true, 'no dirty tab');
  },

  async dialogShown() {
    const d = dialog();
    return d && /Exit Application/.test(d.textContent) && /Save Project & Exit/.test(d.textContent) ? 'yes' : 'no';
  },

  async cancel() {
    document.querySelector('[data-testid="exit-cancel"]').click();
    await new Promise((r) => setTimeout(r, 300));
    return check('exit-dialog-cancelled', dialog() === null, 'the dialog stayed');
  },

  // Answers first: the click destroys the window, after which no answer would come.
  async saveAndQuit() {
    setTimeout(() => document.querySelector('[data-testid="exit-save"]').click(), 200);
    return check('save-and-quit-clicked', window.__saves === 0, `saves ${window.__saves}`);
  },
};

return await steps[step]();
