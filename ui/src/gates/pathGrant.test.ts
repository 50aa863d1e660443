import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTransport } from '../platform/core';
import { FakeTransport } from '../platform/fakeTransport';
import { setAlertImpl } from '../stores/alert';
import { isScopeError, withPathGrant, runPathGrantFlow } from './pathGrant';

let fake: FakeTransport;
let alerts: string[];
beforeEach(() => {
  fake = new FakeTransport();
  useTransport(fake);
  alerts = [];
  setAlertImpl((text) => alerts.push(text));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  useTransport(null);
  vi.restoreAllMocks();
});

const fail =
  (text: string) =>
  (): never => {
    throw text;
  };
type Answer = () => unknown;

describe('the scope-error test', () => {
  it.each([
    ['forbidden path: /var/x.png', true],
    [new Error('Path is outside allowed scope'), true],
    ['Access Denied by policy', true],
    [{ message: 'write NOT ALLOWED here' }, true],
    [{ message: '', toString: () => 'forbidden' }, true],
    ['file not found', false],
    [new Error('permission to proceed'), false],
  ])('%o -> %s', (e, yes) => expect(isScopeError(e)).toBe(yes));
});

describe('the path-grant flow', () => {
  it('asks about the display root and grants the root on Yes', async () => {
    fake.answers.prepare_path_grant_command = () => ['/media', '/media (USB)'];
    fake.answers['plugin:dialog|message'] = () => true;
    expect(await runPathGrantFlow('/media/usb/a.jpg')).toBe('granted');
    expect(fake.callsOf('prepare_path_grant_command')).toEqual([{ rejectedPath: '/media/usb/a.jpg' }]);
    expect(fake.callsOf('plugin:dialog|message')[0]).toMatchObject({
      title: 'Access permission',
      kind: 'info',
      buttons: 'YesNo',
      message: 'Allow Orvelo to access "/media (USB)"?\n\nAccess to this location will be remembered (read & write).',
    });
    expect(fake.callsOf('grant_path_root_command')).toEqual([{ root: '/media' }]);
  });

  // prepare answer, dialog answer, grant answer -> outcome
  it.each<[string, Answer, Answer, Answer, string]>([
    ['prepare fails', fail('path already allowed'), () => true, () => null, 'allowed'],
    ['prepare answers one member', () => ['/media'], () => true, () => null, 'allowed'],
    ['prepare answers no array', () => '/media', () => true, () => null, 'allowed'],
    ['No', () => ['/media', '/media'], () => false, () => null, 'declined'],
    ['the dialog fails', () => ['/media', '/media'], fail('no display'), () => null, 'allowed'],
    ['the grant fails', () => ['/media', '/media'], () => true, fail('disk full'), 'allowed'],
  ])('%s: %s', async (_name, prepare, ask, grant, outcome) => {
    fake.answers.prepare_path_grant_command = prepare;
    fake.answers['plugin:dialog|message'] = ask;
    fake.answers.grant_path_root_command = grant;
    expect(await runPathGrantFlow('/media/usb/a.jpg')).toBe(outcome);
    if (outcome === 'declined') expect(fake.callsOf('grant_path_root_command')).toEqual([]);
  });
});

describe('opening through the grant flow', () => {
  it('a refusal granted on Yes is tried once more and opens', async () => {
    fake.answers.prepare_path_grant_command = () => ['/media', '/media'];
    fake.answers['plugin:dialog|message'] = () => true;
    const open = vi.fn().mockRejectedValueOnce('forbidden path: /media/a.jpg').mockResolvedValueOnce('opened');
    expect(await withPathGrant('/media/a.jpg', open)).toBe('opened');
    expect(open).toHaveBeenCalledTimes(2);
  });

  it('No shows the alert and opens nothing', async () => {
    fake.answers.prepare_path_grant_command = () => ['/media', '/media'];
    fake.answers['plugin:dialog|message'] = () => false;
    const open = vi.fn().mockRejectedValue('forbidden path: /media/a.jpg');
    expect(await withPathGrant('/media/a.jpg', open)).toBeNull();
    expect(open).toHaveBeenCalledOnce();
    expect(alerts).toEqual(['Access was not granted, so the file was not opened.']);
  });

  it('other errors, and refusals where nothing was granted, go on to the caller', async () => {
    await expect(withPathGrant('/a.jpg', () => Promise.reject('file not found'))).rejects.toBe('file not found');
    expect(fake.callsOf('prepare_path_grant_command')).toEqual([]);
    fake.answers.prepare_path_grant_command = fail('path already allowed');
    await expect(withPathGrant('/a.jpg', () => Promise.reject('forbidden path: /a.jpg'))).rejects.toBe('forbidden path: /a.jpg');
    expect(alerts).toEqual([]);
  });

  it('a refused write asks for the folder it goes into, and No says nothing was saved', async () => {
    fake.answers.prepare_path_grant_command = () => ['/media', '/media'];
    fake.answers['plugin:dialog|message'] = () => false;
    const write = vi.fn().mockRejectedValue('write path outside allowed scope: /media/usb/new.look');
    expect(await withPathGrant('/media/usb/new.look', write, { write: true })).toBeNull();
    expect(fake.callsOf('prepare_path_grant_command')).toEqual([{ rejectedPath: '/media/usb' }]);
    expect(alerts).toEqual(['Access was not granted, so the file was not saved.']);
  });
});
