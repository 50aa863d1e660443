// Checks the frames that tests/desktop/film.sh recorded of the window's area during a start-up
// (tests/suites/30-desktop-smoke.sh): the root window is white, so frames before the window maps
// are white. Once the window shows, no frame is black or partly black; once the loading card or
// the editor has drawn anything, no frame is one colour all over again; and in the last frame the canvas area
// around the document is the editor's background in the day's skin (dark, or riso's paper), not
// a white field. The places of the canvas area and the document, and that background colour,
// come from the page's INFO lines in the report.
//   node startup-frames.mjs FRAMES-DIR REPORT
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { decodePng } from '../devhost/lib/png.mjs';

const [dir, reportPath] = process.argv.slice(2);
const lines = [];
const check = (name, ok, detail) => lines.push(ok ? `PASS ${name}` : `FAIL ${name}: ${detail}`);

// root: the white root window; blank: one colour all over (the bare page, or black); black:
// partly black (a clear window without a compositor); drawn: anything else.
function kindOf({ width, height, channels, pixels }) {
  let n = 0, white = 0, black = 0;
  const colours = new Map();
  for (let y = 0; y < height; y += 4)
    for (let x = 0; x < width; x += 4) {
      const i = (y * width + x) * channels;
      const [r, g, b] = [pixels[i], pixels[i + 1], pixels[i + 2]];
      n++;
      if (r === 255 && g === 255 && b === 255) white++;
      if (Math.max(r, g, b) <= 6) black++;
      const key = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
      colours.set(key, (colours.get(key) ?? 0) + 1);
    }
  if (white >= 0.98 * n) return 'root';
  if (Math.max(...colours.values()) >= 0.995 * n) return black >= 0.5 * n ? 'blank-black' : 'blank';
  if (black >= 0.05 * n) return 'black';
  return 'drawn';
}

const files = readdirSync(dir).filter((f) => /^\d+\.png$/.test(f)).sort();
const frames = files.map((f) => ({ name: f, at: (Number.parseInt(f, 10) - 1) * 100, image: decodePng(readFileSync(path.join(dir, f))) }));
for (const f of frames) f.kind = kindOf(f.image);
// The frames' kinds as runs: "0-900 root, 1000-2100 bare, ...".
const runs = [];
for (const f of frames) {
  const r = runs.at(-1);
  if (r && r.kind === f.kind) r.to = f.at;
  else runs.push({ kind: f.kind, from: f.at, to: f.at });
}
const story = runs.map((r) => `${r.from}-${r.to} ${r.kind}`).join(', ');
const first = frames.findIndex((f) => f.kind !== 'root');
let last = frames.length - 1;
while (last >= 0 && frames[last].kind === 'root') last--;
check('startup-window-shown', first >= 0, `${frames.length} frames, all of the root window`);
if (first >= 0) {
  const shown = frames.slice(first, last + 1);
  const black = shown.filter((f) => f.kind === 'black' || f.kind === 'blank-black' || f.kind === 'root');
  check('startup-no-black-frame', black.length === 0, `black or missing window at ${black.map((f) => f.at).join(', ')} ms (${story})`);
  const drawn = shown.findIndex((f) => f.kind === 'drawn' || f.kind === 'black');
  const lastDrawn = shown.findLastIndex((f) => f.kind === 'drawn' || f.kind === 'black');
  const blank = drawn < 0 ? [] : shown.slice(drawn, lastDrawn + 1).filter((f) => f.kind.startsWith('blank'));
  check('startup-no-blank-after-card', drawn >= 0 && blank.length === 0, drawn < 0 ? 'nothing was drawn' : `blank at ${blank.map((f) => f.at).join(', ')} ms (${story})`);

  // The canvas area around the document, without the rulers along its top and left.
  const report = readFileSync(reportPath, 'utf8');
  const box = (name) => /^INFO (\S+) (-?\d+) (-?\d+) (\d+) (\d+)$/m.exec(report.split('\n').filter((l) => l.startsWith(`INFO ${name} `)).pop() ?? '')?.slice(2).map(Number);
  const area = box('canvas-area');
  const doc = box('document');
  const [, bg, skin] = /^INFO editor-background (\d+ \d+ \d+) ?(\S*)$/m.exec(report) ?? [];
  if (!area || !doc || !bg) check('startup-canvas-background', false, 'the page did not report the canvas area, the document and the editor background');
  else {
    const want = bg.split(' ').map(Number);
    const white = (r, g, b) => Math.min(r, g, b) >= 254;
    const { width, height, channels, pixels } = frames[last].image;
    // A pixel is off when it is far from the editor's background (the skins' textures stay
    // within 40 levels of it) or pure white on a background that is not.
    let around = 0, off = 0;
    for (let y = area[1] + 20; y < Math.min(height, area[1] + area[3]); y += 2)
      for (let x = area[0] + 20; x < Math.min(width, area[0] + area[2]); x += 2) {
        if (x >= doc[0] - 3 && x < doc[0] + doc[2] + 3 && y >= doc[1] - 3 && y < doc[1] + doc[3] + 3) continue;
        const i = (y * width + x) * channels;
        const px = [pixels[i], pixels[i + 1], pixels[i + 2]];
        around++;
        if (px.some((v, k) => Math.abs(v - want[k]) > 40) || (white(...px) && !white(...want))) off++;
      }
    check(
      'startup-canvas-background',
      around > 1000 && off <= 0.02 * around,
      `${off} of ${around} pixels around the document are not the editor's background (${bg}, skin ${skin || 'none'}) in frame ${frames[last].name}`,
    );
  }
}
console.log([`INFO frames (ms: kind) ${story}`, ...lines].join('\n'));
process.exit(lines.some((l) => l.startsWith('FAIL')) ? 1 : 0);
