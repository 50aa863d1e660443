// The tone editors in headless Chromium, driven with the mouse and keyboard: what they report
// while the user drags (change) and on release (commit).
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, host, useSharedHost } from './devhost.mjs';
import { openHandlePage } from './renderer-page.mjs';

let page;
useSharedHost({
  setup: async () => {
    ({ page } = await openHandlePage(browser, host));
    await page.evaluate(() => window.__qsTest.stores.language.getState().setLanguage('en'));
  },
});
afterEach(async () => {
  await page.evaluate(() => window.__ed?.unmount());
});

const mount = (kind, props = {}) => page.evaluate(([k, p]) => void (window.__ed = window.__qsCanvasTest.mountEditor(k, p)), [kind, props]);
const calls = () => page.evaluate(() => window.__ed.calls);
// Screen position of curve units (x, y) on the 200 x 200 graph.
async function at(x, y) {
  const b = await page.locator('[data-testid="curves-graph"]').boundingBox();
  return [b.x + (x / 255) * b.width, b.y + (1 - y / 255) * b.height];
}

describe('curves editor', () => {
  test('a click adds a point, a drag moves it with changes per frame and one commit, Delete removes it', async () => {
    await mount('curves', { curves: null });
    await page.mouse.click(...(await at(64, 128)));
    let c = await calls();
    assert.deepEqual(c.onCurvesChange.at(-1)[0].RGB, [{ x: 0, y: 0 }, { x: 64, y: 128 }, { x: 255, y: 255 }]);
    assert.equal(c.onCurvesChangeCommitted.length, 1);
    assert.match(await page.locator('[data-testid="curves-footer"]').textContent(), /^Input 64\s+Output 128$/);

    // Too close to an existing point: nothing is added.
    await page.mouse.click(...(await at(252, 20)));
    assert.equal((await calls()).onCurvesChange.length, 1);

    await page.mouse.move(...(await at(64, 128)));
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(...(await at(64 + i * 4, 128 + i * 8)));
    await page.mouse.up();
    c = await calls();
    assert.equal(c.onCurvesChangeCommitted.length, 2);
    assert.ok(c.onCurvesChange.length >= 3 && c.onCurvesChange.length <= 12, `${c.onCurvesChange.length} changes`);
    const moved = c.onCurvesChange.at(-1)[0].RGB[1];
    assert.ok(Math.abs(moved.x - 104) <= 1 && Math.abs(moved.y - 208) <= 1, JSON.stringify(moved));

    await page.keyboard.press('Delete');
    c = await calls();
    assert.deepEqual(c.onCurvesChange.at(-1)[0].RGB, [{ x: 0, y: 0 }, { x: 255, y: 255 }]);
    assert.equal(c.onCurvesChangeCommitted.length, 3);
    assert.equal(await page.locator('[data-testid="curves-footer"]').textContent(), 'Double click or click curve to add point, drag to move.');
  });

  test('the end points keep their x and cannot be deleted; reset restores the channel', async () => {
    await mount('curves', { curves: { Red: [{ x: 0, y: 30 }, { x: 255, y: 220 }] } });
    await page.locator('[data-channel="Red"]').click();
    await page.mouse.move(...(await at(0, 30)));
    await page.mouse.down();
    await page.mouse.move(...(await at(60, 90)));
    await page.mouse.up();
    let c = await calls();
    assert.deepEqual(c.onCurvesChange.at(-1)[0].Red[0], { x: 0, y: 90 });
    await page.keyboard.press('Delete');
    assert.equal((await calls()).onCurvesChange.length, c.onCurvesChange.length);
    await page.getByTitle('Reset current curve').click();
    c = await calls();
    assert.deepEqual(c.onCurvesChange.at(-1)[0].Red, [{ x: 0, y: 0 }, { x: 255, y: 255 }]);
  });

  test('curves handed in right after its own change are ignored for a moment, then adopted', async () => {
    await mount('curves', { curves: null });
    await page.mouse.click(...(await at(128, 200)));
    await page.evaluate(() => window.__ed.setProps({ curves: { RGB: [{ x: 0, y: 0 }, { x: 255, y: 100 }] } }));
    assert.equal(await page.locator('.qs-curves-point').count(), 3);
    await page.waitForTimeout(200);
    await page.evaluate(() => window.__ed.setProps({ curves: { RGB: [{ x: 0, y: 0 }, { x: 255, y: 100 }] } }));
    await page.waitForFunction(() => document.querySelectorAll('.qs-curves-point').length === 2);
  });
});

describe('sliders', () => {
  test('levels: input black stops at input white - 1; keys commit; reset goes back to the defaults', async () => {
    await mount('levels', { levels: { inBlack: 0, inGamma: 1, inWhite: 100, outBlack: 0, outWhite: 255 } });
    const black = page.locator('[data-testid="levels-inBlack"]');
    await black.focus();
    await black.press('End');
    let c = await calls();
    assert.equal(c.onChangeCommitted.at(-1)[0].inBlack, 99);
    assert.equal(await page.locator('[data-testid="levels-editor"] .qs-tone-slider-value').first().textContent(), '99');
    assert.equal(await page.locator('[data-testid="levels-editor"] .qs-tone-slider-value').nth(1).textContent(), '1.00');
    await page.getByRole('button', { name: 'Reset' }).click();
    c = await calls();
    assert.deepEqual(c.onChangeCommitted.at(-1)[0], { inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 });
  });

  test('HSL: one value changes at a time; reset shows only while a band is set', async () => {
    await mount('hsl');
    assert.equal(await page.getByRole('button', { name: 'Reset' }).count(), 0);
    const s = page.locator('[data-testid="hsl-blue-s"]');
    await s.focus();
    await s.press('ArrowRight');
    const c = await calls();
    assert.deepEqual(c.onChangeCommitted.at(-1)[0].blue, { h: 0, s: 1, l: 0 });
    assert.deepEqual(c.onChangeCommitted.at(-1)[0].red, { h: 0, s: 0, l: 0 });
    assert.equal(await page.getByRole('button', { name: 'Reset' }).count(), 1);
    assert.equal(await page.locator('[data-band="purple"] .qs-hsl-swatch').getAttribute('title'), 'Purple');
  });

  test('shadows and highlights: signed values, reset while off the defaults', async () => {
    await mount('shadowHighlight', { shadowHighlight: { shadowAmount: 12, shadowWidth: 50, highlightAmount: 0, highlightWidth: 50 } });
    assert.equal(await page.locator('[data-testid="shadow-highlight-editor"] .qs-tone-slider-value').first().textContent(), '+12');
    await page.getByRole('button', { name: 'Reset' }).click();
    const c = await calls();
    assert.deepEqual(c.onChangeCommitted.at(-1)[0], { shadowAmount: 0, shadowWidth: 50, highlightAmount: 0, highlightWidth: 50 });
    assert.equal(await page.getByRole('button', { name: 'Reset' }).count(), 0);
  });
});
