import { describe, expect, it } from 'vitest';
import { checkedSide } from './newDocument';

describe('a typed document side', () => {
  it.each([
    ['1920', 1920],
    [' 1920 ', 1920],
    ['3', 10],
    ['0', 10],
    ['-5', 10],
    ['40000', 32768],
    ['32768', 32768],
    ['', null],
    ['12abc', null],
    ['1.5', null],
    ['abc', null],
  ])('"%s" -> %s', (text, value) => expect(checkedSide(text)).toBe(value));
});
