import { describe, expect, it, vi } from 'vitest';
import { argsToJson, chooseTransport, decodeFrame, encodeArgs, encodeFrame, FRAME_TYPE, fromBase64, HttpTransport, WebkitTransport } from './transport';

function response(status: number, body: string | Uint8Array<ArrayBuffer>, type = 'application/json'): Response {
  return new Response(body, { status, headers: { 'content-type': type } });
}

describe('argsToJson', () => {
  it.each([
    [{ pixels: Uint8Array.from([1, 2, 255]) }, '{"pixels":[1,2,255]}'],
    [{ nested: { a: new Uint8ClampedArray([7]), b: [Uint8Array.from([3])] } }, '{"nested":{"a":[7],"b":[[3]]}}'],
    [{ buf: Uint8Array.from([9, 8]).buffer }, '{"buf":[9,8]}'],
    [{ text: 'x', n: 1.5, flag: false, none: null }, '{"text":"x","n":1.5,"flag":false,"none":null}'],
    [undefined, '{}'],
  ])('%j', (args, json) => {
    expect(argsToJson(args as Record<string, unknown>)).toBe(json);
  });
});

describe('WebkitTransport', () => {
  // A page from a development server (http:) sends every call as a message.
  function setup(reply: (msg: unknown) => Promise<unknown>, origin = 'http://localhost:1420') {
    const posted: unknown[] = [];
    const win = {
      webkit: { messageHandlers: { orvelo: { postMessage: (m: unknown) => (posted.push(m), reply(m)) } } },
      location: { search: '', origin, protocol: new URL(origin).protocol },
    } as never;
    const fetchImpl = vi.fn(async (_url: string) => response(200, Uint8Array.from([5, 6, 7]), 'application/octet-stream'));
    return { t: new WebkitTransport(win, fetchImpl as never), posted, fetchImpl, win };
  }

  it('sends the name and the JSON text of the arguments, and parses the JSON reply', async () => {
    const { t, posted } = setup(async () => '{"width":3,"list":[1,2]}');
    await expect(t.invoke('get_level_meta', '{"level":0}')).resolves.toEqual({ width: 3, list: [1, 2] });
    expect(posted).toEqual([{ cmd: 'get_level_meta', args: '{"level":0}' }]);
  });

  it('rejects with the bare error sentence', async () => {
    const { t } = setup(async () => {
      throw new Error('Command nope not found');
    });
    await expect(t.invoke('nope', '{}')).rejects.toBe('Command nope not found');
  });

  it.each([
    ['a bare byte array', { b64: 'AAH/fw==' }, Uint8Array.from([0, 1, 255, 127])],
    ['an empty byte array', { b64: '' }, new Uint8Array(0)],
    ['byte arrays inside a value', { frame64: btoa(String.fromCharCode(...encodeFrame('{"tile":{"$bytes":0},"n":2}', [Uint8Array.from([9, 200])]))) }, { tile: Uint8Array.from([9, 200]), n: 2 }],
  ])('decodes %s from the base64 text of the reply', async (_name, reply, value) => {
    const { t, fetchImpl } = setup(async () => reply);
    await expect(t.invoke('get_tile_with_id_command', '{}')).resolves.toEqual(value);
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it('rejects a frame reply whose lengths do not add up', async () => {
    const bad = encodeFrame('{"$bytes":0}', [Uint8Array.from([1, 2])]).slice(0, -1);
    const { t } = setup(async () => ({ frame64: btoa(String.fromCharCode(...bad)) }));
    await expect(t.invoke('get_tile_with_id_command', '{}')).rejects.toMatch(/malformed binary answer/);
  });

  it('sends program commands of the app page without byte buffers as messages', async () => {
    const { t, posted, fetchImpl } = setup(async () => ({ b64: 'BQY=' }), 'orvelo://app');
    await expect(t.invoke('get_tile_with_id_command', encodeArgs({ imageId: 'a', level: 0 }))).resolves.toEqual(Uint8Array.from([5, 6]));
    expect(posted).toEqual([{ cmd: 'get_tile_with_id_command', args: '{"imageId":"a","level":0}' }]);
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it('posts program commands of the app page to the scheme, byte buffers in a frame', async () => {
    const { t, posted, fetchImpl } = setup(async () => 'null', 'orvelo://app');
    const args = encodeArgs({ imageId: 'a', pixels: Uint8Array.from([1, 2, 3]) });
    await expect(t.invoke('create_pyramid_with_id_command', args)).resolves.toEqual(Uint8Array.from([5, 6, 7]));
    const [url, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('orvelo://app/__orvelo/invoke/create_pyramid_with_id_command');
    expect((init.headers as Record<string, string>)['Content-Type']).toBe(FRAME_TYPE);
    expect(init.body).toEqual(encodeFrame('{"imageId":"a","pixels":{"$bytes":0}}', [Uint8Array.from([1, 2, 3])]));
    expect(posted).toEqual([]);
  });

  it('sends framework commands of the app page as messages, byte buffers as numbers', async () => {
    const { t, posted, fetchImpl } = setup(async () => 'null', 'orvelo://app');
    await t.invoke('plugin:event|emit', encodeArgs({ event: 'x', payload: new Uint8Array([4]) }));
    expect(posted).toEqual([{ cmd: 'plugin:event|emit', args: '{"event":"x","payload":[4]}' }]);
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it('receives events through the global the native side calls', async () => {
    const { t, win } = setup(async () => 'null');
    const got: unknown[] = [];
    await t.connectEvents((event, payload) => got.push([event, payload]));
    (win as { __orveloEvent: (e: string, p: unknown) => void }).__orveloEvent('loading-progress', { percent: 5 });
    expect(got).toEqual([['loading-progress', { percent: 5 }]]);
  });
});

describe('WebkitTransport with the web extension', () => {
  type Done = (error: string | null, value?: unknown, kind?: string) => void;
  // The extension's __orveloInvoke answers with `answer`; the message handler and fetch must stay unused.
  function setup(answer: (done: Done) => void) {
    const calls: unknown[][] = [];
    const postMessage = vi.fn();
    const fetchImpl = vi.fn();
    const win = {
      __orveloInvoke: (cmd: string, json: string, done: Done, parts?: Uint8Array[]) => {
        calls.push(parts === undefined ? [cmd, json] : [cmd, json, parts]);
        answer(done);
      },
      webkit: { messageHandlers: { orvelo: { postMessage } } },
      location: { search: '', origin: 'orvelo://app', protocol: 'orvelo:' },
    } as never;
    return { t: new WebkitTransport(win, fetchImpl as never), calls, postMessage, fetchImpl };
  }

  it.each([
    ['a value without bytes', (d: Done) => d(null, '{"width":3}', 'json'), { width: 3 }],
    ['a bare byte array, as it came', (d: Done) => d(null, Uint8Array.from([0, 255]), 'bytes'), Uint8Array.from([0, 255])],
    ['an empty byte array', (d: Done) => d(null, new Uint8Array(0), 'bytes'), new Uint8Array(0)],
    ['byte arrays inside a value', (d: Done) => d(null, encodeFrame('{"t":{"$bytes":0},"n":2}', [Uint8Array.from([9, 200])]), 'frame'), { t: Uint8Array.from([9, 200]), n: 2 }],
  ])('reads %s', async (_name, answer, value) => {
    const { t, postMessage, fetchImpl } = setup(answer);
    await expect(t.invoke('get_tile_with_id_command', encodeArgs({ level: 0 }))).resolves.toEqual(value);
    expect(postMessage).not.toHaveBeenCalled();
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it.each([
    ['the error sentence', (d: Done) => d('Tile out of range'), 'Tile out of range'],
    ['a frame whose lengths do not add up', (d: Done) => d(null, encodeFrame('{"$bytes":0}', [Uint8Array.from([1, 2])]).slice(0, -1), 'frame'), /malformed binary answer/],
    ['an answer of no known kind', (d: Done) => d(null, 'x', 'other'), 'malformed answer to get_tile_with_id_command'],
  ])('rejects with %s', async (_name, answer, sentence) => {
    const { t } = setup(answer);
    const p = t.invoke('get_tile_with_id_command', '{}');
    await (typeof sentence === 'string' ? expect(p).rejects.toBe(sentence) : expect(p).rejects.toMatch(sentence));
  });

  it('passes byte buffers of program commands as parts, and as numbers to framework commands', async () => {
    const { t, calls } = setup((d) => d(null, 'null', 'json'));
    const pixels = Uint8Array.from([1, 2, 3]);
    await t.invoke('create_pyramid_with_id_command', encodeArgs({ imageId: 'a', pixels }));
    await t.invoke('plugin:event|emit', encodeArgs({ event: 'x', payload: new Uint8Array([4]) }));
    await t.invoke('get_level_meta', '{"level":0}');
    expect(calls).toEqual([
      ['create_pyramid_with_id_command', '{"imageId":"a","pixels":{"$bytes":0}}', [pixels]],
      ['plugin:event|emit', '{"event":"x","payload":[4]}'],
      ['get_level_meta', '{"level":0}'],
    ]);
  });

  it('hands bytes given back to the extension, and nothing else; without it giving back does nothing', () => {
    const given: unknown[] = [];
    const win = { __orveloGiveBack: (b: unknown) => given.push(b), location: { search: '', origin: 'orvelo://app', protocol: 'orvelo:' } };
    const bytes = new Uint8Array(4);
    new WebkitTransport(win as never).giveBack(bytes);
    new WebkitTransport(win as never).giveBack([1, 2] as never);
    expect(given).toEqual([bytes]);
    expect(() => new WebkitTransport({ location: win.location } as never).giveBack(bytes)).not.toThrow();
  });
});

describe('binary frames', () => {
  it('takes byte buffers out of the arguments, other typed arrays stay numbers', () => {
    const a = Uint8Array.from([1, 2]);
    const whole = new Uint8Array([9, 8, 7, 6]);
    const args = encodeArgs({ a, nested: [{ px: new Uint8ClampedArray(whole.buffer, 1, 2) }], buf: Uint8Array.from([5]).buffer, f: Float32Array.from([0.5]), none: new Uint8Array(0) });
    expect(args.json).toBe('{"a":{"$bytes":0},"nested":[{"px":{"$bytes":1}}],"buf":{"$bytes":2},"f":[0.5],"none":{"$bytes":3}}');
    expect(args.parts).toEqual([a, Uint8Array.from([8, 7]), Uint8Array.from([5]), new Uint8Array(0)]);
    expect(args.plainJson()).toBe('{"a":[1,2],"nested":[{"px":[8,7]}],"buf":[5],"f":[0.5],"none":[]}');
    expect(encodeArgs({ n: 1 }).parts).toEqual([]);
  });

  it('round-trips a value with byte arrays, empty ones included', () => {
    const frame = encodeFrame('[{"$bytes":0},4,{"k":{"$bytes":1}},"é"]', [Uint8Array.from([1, 2, 3]), new Uint8Array(0)]);
    expect(decodeFrame(frame.buffer)).toEqual([Uint8Array.from([1, 2, 3]), 4, { k: new Uint8Array(0) }, 'é']);
  });

  it.each([
    ['a short header', new Uint8Array([1, 0, 0])],
    ['a wrong length', encodeFrame('{"$bytes":0}', [Uint8Array.from([1, 2])]).slice(0, -1)],
    ['a missing part', encodeFrame('{"$bytes":1}', [Uint8Array.from([1])])],
  ])('refuses %s', (_name, bytes) => {
    expect(() => decodeFrame(bytes.buffer)).toThrow(/malformed binary answer/);
  });
});

describe('HttpTransport', () => {
  it('sends byte buffers in a frame and reads a frame answer', async () => {
    const answer = encodeFrame('[{"$bytes":0},2,1]', [Uint8Array.from([7, 7, 7, 7, 7, 7, 7, 7])]);
    const fetchImpl = vi.fn(async () => response(200, answer, FRAME_TYPE));
    const t = new HttpTransport('http://h', 'tok', fetchImpl as never);
    const args = encodeArgs({ pixels: Uint8Array.from([0, 255]) });
    await expect(t.invoke('psd_layer_pixels_command', args)).resolves.toEqual([new Uint8Array(8).fill(7), 2, 1]);
    const [, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    const headers = init.headers as Record<string, string>;
    expect(headers['Content-Type']).toBe(FRAME_TYPE);
    expect(headers.Accept).toContain(FRAME_TYPE);
    expect(headers['X-Orvelo-Token']).toBe('tok');
  });

  it('posts to /invoke/<name> with the token', async () => {
    const fetchImpl = vi.fn(async () => response(200, '[255,127,0,255]'));
    const t = new HttpTransport('http://127.0.0.1:9', 'tok', fetchImpl as never);
    await expect(t.invoke('plugin:window|close', '{"label":"main"}')).resolves.toEqual([255, 127, 0, 255]);
    const [url, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://127.0.0.1:9/invoke/plugin%3Awindow%7Cclose');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>)['X-Orvelo-Token']).toBe('tok');
    expect(init.body).toBe('{"label":"main"}');
  });

  it.each([
    ['a JSON error body', response(400, '{"error":"rating must be 0..5"}'), 'rating must be 0..5'],
    ['a body without an error', response(403, 'forbidden', 'text/plain'), 'x failed with HTTP 403'],
  ])('rejects with %s', async (_name, res, sentence) => {
    const t = new HttpTransport('', 'tok', (async () => res) as never);
    await expect(t.invoke('x', '{}')).rejects.toBe(sentence);
  });

  it.each([
    ['binary', response(200, Uint8Array.from([1, 2]), 'application/octet-stream'), Uint8Array.from([1, 2])],
    ['empty', response(200, ''), null],
    ['a JSON string', response(200, '"main"'), 'main'],
  ])('answers %s bodies', async (_name, res, value) => {
    const t = new HttpTransport('', 'tok', (async () => res) as never);
    await expect(t.invoke('x', '{}')).resolves.toEqual(value);
  });

  it('opens the event stream with the token and delivers its messages', async () => {
    const source = { onmessage: null, onopen: null, onerror: null } as unknown as {
      onmessage: (m: { data: string }) => void;
      onopen: () => void;
    };
    const open = vi.fn(() => source as never);
    const t = new HttpTransport('http://h', 'a b', undefined, open);
    const got: unknown[] = [];
    const ready = t.connectEvents((e, p) => got.push([e, p]));
    expect(open).toHaveBeenCalledWith('http://h/events?token=a%20b');
    source.onopen();
    await ready;
    source.onmessage({ data: '{"event":"show-exit-confirm","payload":null}' });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    source.onmessage({ data: 'not json' });
    expect(warn).toHaveBeenCalledWith('[bridge] bad event message:', expect.anything());
    warn.mockRestore();
    expect(got).toEqual([['show-exit-confirm', null]]);
  });
});

describe('chooseTransport', () => {
  function storage(): Storage {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) } as Storage;
  }

  it('prefers the web view message handler', () => {
    const win = { webkit: { messageHandlers: { orvelo: { postMessage: async () => 'null' } } }, location: { search: '?token=t', origin: 'orvelo://app', protocol: 'orvelo:' } };
    expect(chooseTransport(win as never).kind).toBe('webkit');
  });

  it('uses the dev host with the token of the address, remembered for reloads', () => {
    const sessionStorage = storage();
    const first = { location: { search: '?token=abc', origin: 'http://127.0.0.1:5', protocol: 'http:' }, sessionStorage };
    expect(chooseTransport(first as never).kind).toBe('http');
    const reloaded = { location: { search: '', origin: 'http://127.0.0.1:5', protocol: 'http:' }, sessionStorage };
    expect(chooseTransport(reloaded as never).kind).toBe('http');
  });

  it('has no transport without a handler or a token', () => {
    const win = { location: { search: '', origin: 'http://127.0.0.1:5', protocol: 'http:' }, sessionStorage: storage() };
    expect(chooseTransport(win as never).kind).toBe('none');
  });
});

describe('fromBase64', () => {
  // The copy loop for engines without Uint8Array.fromBase64.
  it('decodes every byte value without the native decoder', () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    const text = btoa(String.fromCharCode(...all));
    const native = Object.getOwnPropertyDescriptor(Uint8Array, 'fromBase64');
    try {
      if (native) delete (Uint8Array as unknown as Record<string, unknown>).fromBase64;
      expect(fromBase64(text)).toEqual(all);
      expect(fromBase64('')).toEqual(new Uint8Array(0));
    } finally {
      if (native) Object.defineProperty(Uint8Array, 'fromBase64', native);
    }
  });
});
