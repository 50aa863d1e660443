import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTransport } from '../platform/core';
import { FakeTransport } from '../platform/fakeTransport';
import { memoryStorage } from '../stores/testStorage';
import { setAlertImpl } from '../stores/alert';
import { useTabStore } from '../stores/tabStore';
import { openImageAsNewTab } from './openers';

let fake: FakeTransport;
let alerts: string[];
beforeEach(() => {
  vi.stubGlobal('localStorage', memoryStorage());
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  fake = new FakeTransport();
  useTransport(fake);
  alerts = [];
  setAlertImpl((t) => alerts.push(t));
  useTabStore.setState({ tabs: [], activeTabId: null, closedRecently: [] });
  fake.answers['plugin:fs|read_file'] = (a) => {
    throw new Error(`forbidden path: ${a.path}`);
  };
});
afterEach(() => {
  useTransport(null);
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('a refused opening', () => {
  it.each([
    ['the root is already allowed (prepare fails)', () => { throw new Error('path already allowed'); }, null, ['Could not open the file:\nforbidden path: /far/a.png']],
    ['the user declines', () => ['/far', '/far'], false, ['Access was not granted, so the file was not opened.']],
    ['granted, and refused again', () => ['/far', '/far'], true, ['Could not open the file:\nforbidden path: /far/a.png']],
  ])('%s: one alert, no tab left behind', async (_name, prepare, yes, expected) => {
    fake.answers.prepare_path_grant_command = prepare as never;
    fake.answers['plugin:dialog|message'] = () => yes;
    expect(await openImageAsNewTab('/far/a.png')).toBe(false);
    expect(alerts).toEqual(expected);
    expect(useTabStore.getState().tabs).toEqual([]);
    expect(useTabStore.getState().closedRecently).toEqual([]);
    expect(fake.callsOf('plugin:fs|read_file')).toHaveLength(yes ? 2 : 1);
  });
});
