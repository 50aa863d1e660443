// How calls reach the native side: the desktop web view's message handler, or the dev host's
// HTTP endpoints (the same page in a browser, for tests). Both answer with the command's value or
// reject with its error sentence (a string).

export type Deliver = (event: string, payload: unknown) => void;

// The arguments of one call. Byte buffers (Uint8Array, Uint8ClampedArray, ArrayBuffer) are taken
// out of the JSON and sent in binary where the transport can; `json` holds {"$bytes": i} in their
// place. A bare string is JSON text without byte parts.
export interface CallArgs {
  json: string;
  parts: Uint8Array[];
  // The same arguments with every byte buffer as an array of numbers.
  plainJson(): string;
}

export interface Transport {
  readonly kind: 'webkit' | 'http' | 'none';
  invoke(cmd: string, args: string | CallArgs): Promise<unknown>;
  // The caller is done with the bytes of an answer: a later answer may reuse their memory.
  giveBack?(bytes: Uint8Array): void;
  // Starts event delivery; resolves once events can arrive.
  connectEvents(deliver: Deliver): Promise<void>;
}

// Arguments travel as one JSON object; byte buffers become arrays of numbers.
export function argsToJson(args: Record<string, unknown> | undefined): string {
  return JSON.stringify(args ?? {}, (_key, value: unknown) => {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) return Array.from(value as Uint8Array);
    return value;
  });
}

const BYTES_KEY = '$bytes';
export const FRAME_TYPE = 'application/x-orvelo-frame';

function asByteBuffer(value: unknown): Uint8Array | null {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (value instanceof Uint8Array || value instanceof Uint8ClampedArray)
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return null;
}

// Takes the byte buffers out of the arguments (other typed arrays stay arrays of numbers).
export function encodeArgs(args: Record<string, unknown> | undefined): CallArgs {
  const parts: Uint8Array[] = [];
  const json = JSON.stringify(args ?? {}, (_key, value: unknown) => {
    const bytes = asByteBuffer(value);
    if (bytes) {
      parts.push(bytes);
      return { [BYTES_KEY]: parts.length - 1 };
    }
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) return Array.from(value as Uint8Array);
    return value;
  });
  return { json, parts, plainJson: () => (parts.length === 0 ? json : argsToJson(args)) };
}

function callArgs(args: string | CallArgs): CallArgs {
  return typeof args === 'string' ? { json: args, parts: [], plainJson: () => args } : args;
}

// A binary message: u32 JSON length, u32 part count, u32 length of each part (little-endian),
// the JSON text, then the parts.
export function encodeFrame(json: string, parts: Uint8Array[]): Uint8Array<ArrayBuffer> {
  const text = new TextEncoder().encode(json);
  const head = 8 + 4 * parts.length;
  let size = head + text.length;
  for (const p of parts) {
    if (p.length > 0xffffffff) throw new Error('a byte buffer above 4 GiB cannot be sent');
    size += p.length;
  }
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  view.setUint32(0, text.length, true);
  view.setUint32(4, parts.length, true);
  parts.forEach((p, i) => view.setUint32(8 + 4 * i, p.length, true));
  out.set(text, head);
  let at = head + text.length;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// The value of a binary message, each {"$bytes": i} replaced by its part.
export function decodeFrame(buffer: ArrayBuffer): unknown {
  const view = new DataView(buffer);
  const bad = (why: string) => new Error(`malformed binary answer: ${why}`);
  if (buffer.byteLength < 8) throw bad('shorter than its header');
  const jsonLength = view.getUint32(0, true);
  const count = view.getUint32(4, true);
  let at = 8 + 4 * count;
  if (at > buffer.byteLength) throw bad('shorter than its header');
  const lengths = Array.from({ length: count }, (_, i) => view.getUint32(8 + 4 * i, true));
  const total = lengths.reduce((a, n) => a + n, at + jsonLength);
  if (total !== buffer.byteLength) throw bad(`${buffer.byteLength} bytes, its header announces ${total}`);
  const json = new TextDecoder().decode(new Uint8Array(buffer, at, jsonLength));
  at += jsonLength;
  const parts = lengths.map((n) => {
    const part = new Uint8Array(buffer.slice(at, at + n));
    at += n;
    return part;
  });
  return JSON.parse(json, (_key, value: unknown) => {
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      const keys = Object.keys(value);
      const i = (value as Record<string, unknown>)[BYTES_KEY];
      if (keys.length === 1 && typeof i === 'number') {
        if (!parts[i]) throw bad(`no part ${i}`);
        return parts[i];
      }
    }
    return value;
  });
}

// POSTs one call to an invoke endpoint (the dev host's /invoke, the app scheme's) and reads the
// answer: JSON, an octet stream (one byte array) or a frame; errors come as {"error": sentence}.
async function postInvoke(
  fetchImpl: typeof fetch,
  url: string,
  headers: Record<string, string>,
  cmd: string,
  args: CallArgs,
): Promise<unknown> {
  const binary = args.parts.length > 0;
  const res = await fetchImpl(url, {
    method: 'POST',
    headers: { ...headers, Accept: `${FRAME_TYPE}, application/octet-stream, application/json`, 'Content-Type': binary ? FRAME_TYPE : 'application/json' },
    body: binary ? encodeFrame(args.json, args.parts) : args.json,
  });
  if (res.ok) {
    const type = res.headers.get('content-type') ?? '';
    if (type.startsWith('application/octet-stream')) return new Uint8Array(await res.arrayBuffer());
    if (type.startsWith(FRAME_TYPE)) return decodeFrame(await res.arrayBuffer());
    const text = await res.text();
    return text === '' ? null : JSON.parse(text);
  }
  let sentence = `${cmd} failed with HTTP ${res.status}`;
  try {
    const body = JSON.parse(await res.text()) as { error?: unknown };
    if (typeof body.error === 'string') sentence = body.error;
  } catch {
    // not a JSON error body: keep the status sentence
  }
  throw sentence;
}

function sentenceOf(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

// The desktop web extension's call: done(error) or done(null, value, kind), where kind "json" gives
// JSON text, "bytes" a bare byte array (a Uint8Array) and "frame" a value with byte arrays inside
// (a Uint8Array holding the frame).
// `parts` are the byte buffers that {"$bytes": i} in the JSON text stand for.
type NativeInvoke = (
  cmd: string,
  argsJson: string,
  done: (error: string | null, value?: unknown, kind?: 'json' | 'bytes' | 'frame') => void,
  parts?: Uint8Array[],
) => void;

interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __orveloInvoke?: NativeInvoke;
  __orveloGiveBack?: (bytes: Uint8Array) => void;
  __orveloEvent?: Deliver;
  location: { search: string; origin: string; protocol: string };
  sessionStorage?: Storage;
}

export function webkitHandler(win: unknown): MessageHandler | undefined {
  return (win as BridgeWindow).webkit?.messageHandlers?.orvelo;
}

// The bytes of a base64 string (Uint8Array.fromBase64 where the engine has it).
export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const native = (Uint8Array as unknown as { fromBase64?: (s: string) => Uint8Array<ArrayBuffer> }).fromBase64;
  if (native) return native(text);
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

function callNative(native: NativeInvoke, cmd: string, args: CallArgs): Promise<unknown> {
  // Framework commands take JSON only.
  const binary = args.parts.length > 0 && !cmd.startsWith('plugin:');
  return new Promise((resolve, reject) => {
    const done: Parameters<NativeInvoke>[2] = (error, value, kind) => {
      if (error !== null && error !== undefined) return reject(sentenceOf(error));
      try {
        if (kind === 'json') resolve(value === '' ? null : JSON.parse(value as string));
        else if (kind === 'bytes') resolve(value as Uint8Array);
        else if (kind === 'frame') resolve(decodeFrame((value as Uint8Array).buffer as ArrayBuffer));
        else reject(`malformed answer to ${cmd}`);
      } catch (e) {
        reject(sentenceOf(e));
      }
    };
    if (binary) native(cmd, args.json, done, args.parts);
    else native(cmd, args.plainJson(), done);
  });
}

// Calls go through the web extension's __orveloInvoke where it is there (byte buffers cross both
// ways in memory files, never as text), otherwise through the message handler: JSON text out; back JSON text, or {b64} for a bare byte
// array, or {frame64} for a value with byte arrays inside (a frame), both as base64 text. On the
// app's own page, program commands whose arguments carry byte buffers are POSTs on the app
// scheme instead, the buffers in a binary frame.
export class WebkitTransport implements Transport {
  readonly kind = 'webkit' as const;
  constructor(
    private readonly win: BridgeWindow,
    private readonly fetchImpl: typeof fetch = (...a) => fetch(...a),
  ) {}

  async invoke(cmd: string, argsIn: string | CallArgs): Promise<unknown> {
    const args = callArgs(argsIn);
    const native = this.win.__orveloInvoke;
    if (typeof native === 'function') return callNative(native, cmd, args);
    if (args.parts.length > 0 && !cmd.startsWith('plugin:') && this.win.location.protocol === 'orvelo:') {
      try {
        return await postInvoke(this.fetchImpl, `${this.win.location.origin}/__orvelo/invoke/${encodeURIComponent(cmd)}`, {}, cmd, args);
      } catch (e) {
        throw sentenceOf(e);
      }
    }
    const handler = webkitHandler(this.win);
    if (!handler) throw 'the native bridge is gone';
    let reply: unknown;
    try {
      reply = await handler.postMessage({ cmd, args: args.plainJson() });
    } catch (e) {
      throw sentenceOf(e);
    }
    if (typeof reply === 'string') return JSON.parse(reply);
    const { b64, frame64 } = (reply ?? {}) as { b64?: unknown; frame64?: unknown };
    if (typeof b64 === 'string') return fromBase64(b64);
    if (typeof frame64 === 'string') {
      try {
        return decodeFrame(fromBase64(frame64).buffer);
      } catch (e) {
        throw sentenceOf(e);
      }
    }
    return reply ?? null;
  }

  giveBack(bytes: Uint8Array): void {
    const give = this.win.__orveloGiveBack;
    if (typeof give === 'function' && bytes instanceof Uint8Array) give(bytes);
  }

  async connectEvents(deliver: Deliver): Promise<void> {
    this.win.__orveloEvent = deliver;
  }
}

type EventSourceLike = Pick<EventSource, 'onmessage' | 'onopen' | 'onerror'>;

export class HttpTransport implements Transport {
  readonly kind = 'http' as const;
  constructor(
    private readonly base: string,
    private readonly token: string,
    private readonly fetchImpl: typeof fetch = (...a) => fetch(...a),
    private readonly openEvents: (url: string) => EventSourceLike = (url) => new EventSource(url),
  ) {}

  invoke(cmd: string, args: string | CallArgs): Promise<unknown> {
    return postInvoke(this.fetchImpl, `${this.base}/invoke/${encodeURIComponent(cmd)}`, { 'X-Orvelo-Token': this.token }, cmd, callArgs(args));
  }

  connectEvents(deliver: Deliver): Promise<void> {
    return new Promise((resolve) => {
      const es = this.openEvents(`${this.base}/events?token=${encodeURIComponent(this.token)}`);
      es.onopen = () => resolve();
      es.onerror = () => resolve();  // EventSource reconnects by itself
      es.onmessage = (m) => {
        try {
          const msg = JSON.parse(m.data) as { event: string; payload: unknown };
          deliver(msg.event, msg.payload);
        } catch (e) {
          console.warn('[bridge] bad event message:', e);
        }
      };
    });
  }
}

export class NoTransport implements Transport {
  readonly kind = 'none' as const;
  async invoke(cmd: string): Promise<unknown> {
    throw `no native host to run ${cmd}`;
  }
  async connectEvents(): Promise<void> {}
}

const TOKEN_KEY = 'qs:devhost-token:v1';

// The desktop web view has the message handler; a page served by the dev host carries its token
// in the address (kept for reloads in session storage).
export function chooseTransport(win: BridgeWindow = window as unknown as BridgeWindow): Transport {
  if (webkitHandler(win)) return new WebkitTransport(win);
  if (win.location.protocol === 'http:' || win.location.protocol === 'https:') {
    let token = new URLSearchParams(win.location.search).get('token');
    try {
      if (token) win.sessionStorage?.setItem(TOKEN_KEY, token);
      else token = win.sessionStorage?.getItem(TOKEN_KEY) ?? null;
    } catch {
      // storage unavailable: the address alone must carry the token
    }
    if (token) return new HttpTransport(win.location.origin, token);
  }
  return new NoTransport();
}
