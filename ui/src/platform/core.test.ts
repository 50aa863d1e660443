import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emit, invoke, listen, once, useTransport } from './core';
import { FakeTransport } from './fakeTransport';
import { dialog, getCurrentWindow, readFile } from './index';

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport(100);
  useTransport(fake);
});
afterEach(() => useTransport(null));

describe('invoke', () => {
  it('passes the arguments and the answer through', async () => {
    fake.answers.invert_pixels = (a) => (a.pixels as number[]).map((v) => 255 - v);
    await expect(invoke('invert_pixels', { pixels: Uint8Array.from([0, 255]) })).resolves.toEqual([255, 0]);
  });

  it('rejects arguments that cannot become JSON', async () => {
    await expect(invoke('x', { big: 1n })).rejects.toMatch(/^invalid args for command x: /);
    expect(fake.calls).toEqual([]);
  });
});

describe('events', () => {
  it('delivers an event to the listeners of its name only', async () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    await listen('loading-progress', (e) => a.push(e.payload));
    await listen('export-progress', (e) => b.push(e.payload));
    fake.deliver('loading-progress', { percent: 15 });
    expect(a).toEqual([{ percent: 15 }]);
    expect(b).toEqual([]);
    expect(fake.callsOf('plugin:event|listen')).toEqual([{ event: 'loading-progress' }, { event: 'export-progress' }]);
  });

  it('unlisten stops delivery and tells the native side the listener id, once', async () => {
    const got: unknown[] = [];
    const off = await listen('show-exit-confirm', (e) => got.push(e.payload));
    off();
    off();
    fake.deliver('show-exit-confirm', null);
    expect(got).toEqual([]);
    await vi.waitFor(() => expect(fake.callsOf('plugin:event|unlisten')).toEqual([{ event: 'show-exit-confirm', eventId: 100 }]));
  });

  it('a failing handler does not keep the others from the event', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const got: unknown[] = [];
    await listen('e', () => {
      throw new Error('boom');
    });
    await listen('e', (ev) => got.push(ev.payload));
    fake.deliver('e', 1);
    expect(got).toEqual([1]);
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });

  it('a listen the native side refuses leaves no handler behind', async () => {
    const invokeSpy = vi.spyOn(fake, 'invoke').mockImplementation(async (cmd) => {
      if (cmd === 'plugin:event|listen') throw 'invalid event name: a b';
      return null;
    });
    const got: unknown[] = [];
    await expect(listen('a b', (e) => got.push(e))).rejects.toBe('invalid event name: a b');
    fake.deliver('a b', 1);
    expect(got).toEqual([]);
    invokeSpy.mockRestore();
  });

  it('once fires a single time', async () => {
    const got: unknown[] = [];
    await once('ping', (e) => got.push(e.payload));
    fake.deliver('ping', 1);
    fake.deliver('ping', 2);
    expect(got).toEqual([1]);
  });

  it('emit sends the event and its payload', async () => {
    await emit('smoke', { n: 1 });
    await emit('bare');
    expect(fake.callsOf('plugin:event|emit')).toEqual([
      { event: 'smoke', payload: { n: 1 } },
      { event: 'bare', payload: null },
    ]);
  });
});

describe('window, dialogs, files', () => {
  it('window calls name the window "main"', async () => {
    const w = getCurrentWindow();
    await w.close();
    await w.setBackgroundColor('#00000000');
    fake.answers['plugin:window|is_maximized'] = () => true;
    await expect(w.isMaximized()).resolves.toBe(true);
    expect(fake.calls.slice(0, 2)).toEqual([
      { cmd: 'plugin:window|close', args: { label: 'main' } },
      { cmd: 'plugin:window|set_background_color', args: { label: 'main', color: '#00000000' } },
    ]);
  });

  it('drag-and-drop events arrive as one stream with their paths', async () => {
    const got: unknown[] = [];
    const off = await getCurrentWindow().onDragDropEvent((e) => got.push(e.payload));
    fake.deliver('orvelo://drag-enter', { paths: ['/a.png'], position: { x: 1, y: 2 } });
    fake.deliver('orvelo://drag-over', { position: { x: 3, y: 4 } });
    fake.deliver('orvelo://drag-drop', { paths: ['/a.png'], position: { x: 5, y: 6 } });
    fake.deliver('orvelo://drag-leave', null);
    off();
    fake.deliver('orvelo://drag-leave', null);
    expect(got).toEqual([
      { type: 'enter', paths: ['/a.png'], position: { x: 1, y: 2 } },
      { type: 'over', position: { x: 3, y: 4 } },
      { type: 'drop', paths: ['/a.png'], position: { x: 5, y: 6 } },
      { type: 'leave' },
    ]);
  });

  it.each([
    ['ask', () => dialog.ask('Close?', { title: 'general.close', kind: 'warning' }), 'YesNo', 'warning', 'general.close'],
    ['confirm', () => dialog.confirm('Sure?'), 'OkCancel', 'info', undefined],
    ['message', () => dialog.message('Done', 'Title'), 'Ok', 'info', 'Title'],
  ])('%s asks with its buttons', async (_name, call, buttons, kind, title) => {
    fake.answers['plugin:dialog|message'] = () => true;
    await call();
    const [args] = fake.callsOf('plugin:dialog|message') as Record<string, unknown>[];
    expect(args).toMatchObject({ buttons, kind });
    expect(args.title).toBe(title);
  });

  it('readFile answers bytes whatever form they came in', async () => {
    fake.answers['plugin:fs|read_file'] = () => [104, 105];
    await expect(readFile('/home/u/a.txt')).resolves.toEqual(Uint8Array.from([104, 105]));
    expect(fake.callsOf('plugin:fs|read_file')).toEqual([{ path: '/home/u/a.txt' }]);
  });
});
