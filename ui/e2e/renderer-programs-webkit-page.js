// Page steps of tests/suites/32-desktop-renderer-programs.sh (after tests/desktop/page-prelude.js
// and ui/e2e/renderer-programs-checks.js), run by the smoke module in the real program's WebKitGTK
// page: for each settings case the renderer's trimmed program and the one with every step
// compiled in must draw identical bytes. A case "every HSL band" reports as program-every-hsl-band.
const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    installProgramChecks();
    const lines = [];
    for (const [name, s] of Object.entries(window.__programCases.cases)) {
      const id = `program-${name.toLowerCase().replace(/ /g, '-')}`;
      try {
        const [r] = await window.__developBoth([s], 'preview');
        lines.push(check(id, r.bytes > 0 && r.firstDiff < 0, `differs at byte ${r.firstDiff} of ${r.bytes}`));
      } catch (e) {
        lines.push(`FAIL ${id}: ${e}`);
      }
    }
    return lines.join('\n');
  },
};

return await steps[step]();
