import { describe, expect, it } from 'vitest';
import { rulerTicks, niceStep, tickLabel } from './rulerMath';

describe('rulers', () => {
  it('at 200 % a 50-pixel tick lies 100 screen pixels after the 0 tick', () => {
    expect(niceStep(2)).toBe(50);
    const ticks = rulerTicks(1000, 2, 0, 'px');
    const zero = ticks.find((t) => t.label === '0')!;
    const fifty = ticks[ticks.indexOf(zero) + 1];
    expect(fifty.pos - zero.pos).toBe(100);
    expect(zero.pos).toBe(18);
  });

  it('cm labels read 1cm, 2cm at 37.8-pixel document intervals', () => {
    const ticks = rulerTicks(600, 2, 0, 'cm');
    expect(ticks.slice(0, 4).map((t) => t.label)).toEqual(['0cm', '1cm', '2cm', '3cm']);
    expect((ticks[1].pos - ticks[0].pos) / 2).toBeCloseTo(37.8, 1);
  });

  it('labels need 56 screen pixels; tick lengths mark every second and tenth step', () => {
    const ticks = rulerTicks(2000, 1, 0, 'in');
    expect(ticks.map((t) => t.label).slice(0, 3)).toEqual(['0″', '1″', '2″']);
    const px = rulerTicks(3000, 1, 0, 'px');
    expect(px.slice(0, 3).map((t) => t.len)).toEqual([14, 5, 9]);
    expect(rulerTicks(300, 1, 0, 'cm').map((t) => t.label)).toEqual(['0cm', null, '2cm', null, '4cm', null, '6cm', null]);
  });

  it('starts at the step multiple before the visible edge when panned', () => {
    const ticks = rulerTicks(400, 1, -130, 'px');
    expect(ticks[0].label).toBe('100');
    expect(ticks[0].pos).toBe(-12);
    expect(tickLabel(37.795275590551185 * 1.5, 'cm')).toBe('1.5cm');
  });
});
