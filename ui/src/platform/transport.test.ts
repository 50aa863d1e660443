import { describe, expect, it, vi } from 'vitest';
import { argsToJson, chooseTransport, HttpTransport, WebkitTransport } from './transport';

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
  function setup(reply: (msg: unknown) => Promise<unknown>) {
    const posted: unknown[] = [];
    const win = {
      webkit: { messageHandlers: { orvelo: { postMessage: (m: unknown) => (posted.push(m), reply(m)) } } },
      location: { search: '', origin: 'orvelo://app', protocol: 'orvelo:' },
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

  it('fetches byte results from the address in the reply', async () => {
    const { t, fetchImpl } = setup(async () => ({ bytes: 'orvelo://app/__orvelo/bytes/abc' }));
    const out = await t.invoke('plugin:fs|read_file', '{"path":"/x"}');
    expect(out).toEqual(Uint8Array.from([5, 6, 7]));
    expect(fetchImpl).toHaveBeenCalledWith('orvelo://app/__orvelo/bytes/abc');
  });

  it('reports a byte result that cannot be fetched', async () => {
    const { t, fetchImpl } = setup(async () => ({ bytes: 'orvelo://app/__orvelo/bytes/gone' }));
    fetchImpl.mockResolvedValueOnce(response(404, ''));
    await expect(t.invoke('plugin:fs|read_file', '{}')).rejects.toMatch(/404/);
  });

  it('receives events through the global the native side calls', async () => {
    const { t, win } = setup(async () => 'null');
    const got: unknown[] = [];
    await t.connectEvents((event, payload) => got.push([event, payload]));
    (win as { __orveloEvent: (e: string, p: unknown) => void }).__orveloEvent('loading-progress', { percent: 5 });
    expect(got).toEqual([['loading-progress', { percent: 5 }]]);
  });
});

describe('HttpTransport', () => {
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
