// Helpers put in front of a desktop page script (desktop_page in tests/suites/lib/desktop.sh joins
// the files): the smoke module runs the joined text as one function body with `step` and `arg`.
const check = (name, ok, detail) => (ok ? `PASS ${name}` : `FAIL ${name}: ${detail}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it gives a truthy value or `ms` have passed; the last value out.
async function until(fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > end) return v;
    await sleep(50);
  }
}

// The "ready" step: turns the test handles on (once, with a reload), then answers whether
// `isReady()` holds.
function readyWithTestHandles(isReady = () => !!window.__qsCanvasTest) {
  if (localStorage.getItem('qs:testHandle:v1') !== '1') {
    localStorage.setItem('qs:testHandle:v1', '1');
    location.reload();
    return 'no';
  }
  return isReady() ? 'yes' : 'no';
}
