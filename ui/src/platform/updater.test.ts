import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useTransport } from './core';
import { FakeTransport } from './fakeTransport';
import { updater } from './index';
import type { DownloadEvent } from './updater';

const metadata = {
  rid: 3,
  available: true,
  currentVersion: '1.0.18',
  version: '1.0.19',
  date: '2025-01-31T12:00:00Z',
  body: 'Faster exports',
  rawJson: { version: '1.0.19' },
};

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport(7);
  useTransport(fake);
});
afterEach(() => useTransport(null));

describe('check', () => {
  it('answers null when there is nothing newer and passes the time-out', async () => {
    await expect(updater.check({ timeout: 15000 })).resolves.toBeNull();
    await updater.check();
    expect(fake.callsOf('plugin:updater|check')).toEqual([{ timeout: 15000 }, {}]);
  });

  it('answers the update with its version, notes and date', async () => {
    fake.answers['plugin:updater|check'] = () => metadata;
    const u = await updater.check({ timeout: 15000 });
    expect(u).not.toBeNull();
    expect(u).toMatchObject({ available: true, version: '1.0.19', currentVersion: '1.0.18', body: 'Faster exports' });
    expect(u!.notes).toBe('Faster exports');
    expect(u!.date).toBe('2025-01-31T12:00:00Z');
    expect(u!.rawJson).toEqual({ version: '1.0.19' });
  });

  it('an update without notes or date has neither', async () => {
    fake.answers['plugin:updater|check'] = () => ({ ...metadata, body: null, date: null });
    const u = await updater.check();
    expect(u!.body).toBeUndefined();
    expect(u!.notes).toBeUndefined();
    expect(u!.date).toBeUndefined();
  });

  it('rejects with the error sentence', async () => {
    fake.answers['plugin:updater|check'] = () => {
      throw 'the update manifest could not be fetched from https://127.0.0.1/quillstone/latest.json: timed out';
    };
    await expect(updater.check({ timeout: 15000 })).rejects.toMatch(/timed out$/);
  });
});

describe('downloadAndInstall', () => {
  it('delivers Started, Progress and Finished of its own download, then stops listening', async () => {
    fake.answers['plugin:updater|check'] = () => metadata;
    fake.answers['plugin:updater|download_and_install'] = (args) => {
      const channel = args.onEvent as string;
      fake.deliver('orvelo://updater/progress/unrelated', { event: 'Progress', data: { chunkLength: 99 } });
      fake.deliver(channel, { event: 'Started', data: { contentLength: 300 } });
      fake.deliver(channel, { event: 'Progress', data: { chunkLength: 100 } });
      fake.deliver(channel, { event: 'Progress', data: { chunkLength: 200 } });
      fake.deliver(channel, { event: 'Finished' });
      return null;
    };
    const u = await updater.check();
    const events: DownloadEvent[] = [];
    await u!.downloadAndInstall((e) => events.push(e));
    expect(events).toEqual([
      { event: 'Started', data: { contentLength: 300 } },
      { event: 'Progress', data: { chunkLength: 100 } },
      { event: 'Progress', data: { chunkLength: 200 } },
      { event: 'Finished' },
    ]);
    const [call] = fake.callsOf('plugin:updater|download_and_install');
    expect(call.rid).toBe(3);
    expect(fake.callsOf('plugin:event|listen')).toEqual([{ event: call.onEvent }]);
    await expect.poll(() => fake.callsOf('plugin:event|unlisten')).toEqual([{ event: call.onEvent, eventId: 7 }]);
  });

  it('a failed installation rejects with its sentence and still stops listening', async () => {
    fake.answers['plugin:updater|check'] = () => metadata;
    fake.answers['plugin:updater|download_and_install'] = () => {
      throw 'the update package does not match its signature';
    };
    const u = await updater.check();
    await expect(u!.downloadAndInstall(() => {})).rejects.toBe('the update package does not match its signature');
    await expect.poll(() => fake.callsOf('plugin:event|unlisten').length).toBe(1);
  });

  it('each download has a channel of its own', async () => {
    fake.answers['plugin:updater|check'] = () => metadata;
    const u = await updater.check();
    await u!.download(() => {});
    await u!.downloadAndInstall(() => {});
    const [a] = fake.callsOf('plugin:updater|download');
    const [b] = fake.callsOf('plugin:updater|download_and_install');
    expect(a.onEvent).not.toBe(b.onEvent);
  });

  it('download and install are separate steps on the same update; without a handler nothing listens', async () => {
    fake.answers['plugin:updater|check'] = () => metadata;
    const u = await updater.check();
    await u!.download();
    await u!.install();
    expect(fake.calls.map((c) => c.cmd)).toEqual(['plugin:updater|check', 'plugin:updater|download', 'plugin:updater|install']);
    expect(fake.callsOf('plugin:updater|download')).toEqual([{ rid: 3 }]);
    expect(fake.callsOf('plugin:updater|install')).toEqual([{ rid: 3 }]);
  });
});
