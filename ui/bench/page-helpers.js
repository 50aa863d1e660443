// Helpers of the benchmark page scripts, joined after tests/desktop/page-prelude.js and before
// the script itself (in Chromium by ui/bench/run-page.mjs, in WebKitGTK by desktop_page).
const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];

// A w x h canvas that looks like a photo: a gradient under 400 translucent patches.
function photo(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const x = c.getContext('2d');
  const g = x.createLinearGradient(0, 0, w, h);
  g.addColorStop(0, '#203040');
  g.addColorStop(0.5, '#c08040');
  g.addColorStop(1, '#40a0e0');
  x.fillStyle = g;
  x.fillRect(0, 0, w, h);
  for (let i = 0; i < 400; i++) {
    x.fillStyle = `hsl(${(i * 37) % 360} 60% 50% / 0.4)`;
    x.fillRect((i * 97) % w, (i * 53) % h, w / 40, h / 40);
  }
  return c;
}
