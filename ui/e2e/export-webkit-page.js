// Page steps of the desktop export run (tests/suites/37-desktop-export.sh): the smoke module runs
// them in the real program's WebKitGTK page and answers the save dialogs. `step` and `arg` (the
// scratch folder) come from the module; each step answers "yes"/"no" or report lines.
const $ = (id) => document.querySelector(`[data-testid="${id}"]`);

function quadrants(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const g = c.getContext('2d');
  [['#ff0000', 0, 0], ['#00ff00', w / 2, 0], ['#0000ff', 0, h / 2], ['#ffffff', w / 2, h / 2]].forEach(([col, x, y]) => {
    g.fillStyle = col;
    g.fillRect(x, y, w / 2, h / 2);
  });
  return c;
}

const steps = {
  async ready() {
    return readyWithTestHandles(() => window.__qsExportTest && document.getElementById('qs-app-root') && window.__QS_CANVAS_API__);
  },

  async script() {
    const T = window.__qsExportTest;
    const dir = arg;
    const lines = [];
    const api = window.__QS_CANVAS_API__;
    await api.addImage(quadrants(400, 300));
    await sleep(600);
    api.setZoom(50);

    // exports through the dialog, PNG then WebP (the module answers the save dialogs)
    for (const format of ['png', 'webp']) {
      document.querySelector('.qs-export-btn').click();
      const dialog = await until(() => $('export-dialog'));
      lines.push(check(`export-dialog-open-${format}`, !!dialog, 'no dialog'));
      if (!dialog) continue;
      $(`export-format-${format}`).click();
      await sleep(100);
      $('export-submit').click();
      const closed = await until(() => !$('export-dialog') || $('export-error'));
      const err = $('export-error');
      lines.push(check(`export-dialog-written-${format}`, closed && !err, err ? err.textContent : 'the dialog stayed open'));
    }

    // a batch of the current image; progress through the real event path
    const input = `${dir}/batch-in.jpg`;
    const jpeg = quadrants(320, 240).toDataURL('image/jpeg', 0.9);
    await T.invoke('export_image_file_command', { dataUrl: jpeg, outputPath: input, openSourcePaths: [] });
    T.openTab({ tabId: 'desk-tab', filePath: input, name: 'batch-in.jpg' });
    const seen = [];
    const unlisten = await T.listen('export-progress', (e) => seen.push(e.payload.type));
    document.querySelector('[data-testid="file-menu"]').click();
    await sleep(200);
    const entry = [...document.querySelectorAll('[role="menuitem"]')].find((el) => el.textContent.includes('Batch Export'));
    entry?.click();
    const ready = await until(() => $('batch-current') && !$('batch-current').disabled && $('batch-start'));
    lines.push(check('batch-panel-open', !!ready, 'no batch panel'));
    if (ready) {
      $('batch-current').click();
      await until(() => document.querySelectorAll('[data-testid="batch-row"]').length === 1);
      await until(() => !$('batch-start').disabled);
      $('batch-start').click();
      const summary = await until(() => $('batch-summary'), 30000);
      const text = summary ? summary.textContent : '';
      lines.push(check('batch-finished', /1 succeeded \/ 0 failed/.test(text), text || 'no summary'));
      await until(() => seen.includes('job_done'), 5000);
      const want = ['job_scheduled', 'item_started', 'item_done', 'job_done'];
      lines.push(check('batch-events', want.every((t) => seen.includes(t)), seen.join(',')));
    }
    unlisten();
    return lines.join('\n');
  },
};

return await steps[step]();
