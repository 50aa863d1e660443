// How calls reach the native side: the desktop web view's message handler, or the dev host's
// HTTP endpoints (the same page in a browser, for tests). Both answer with the command's value or
// reject with its error sentence (a string).

export type Deliver = (event: string, payload: unknown) => void;

export interface Transport {
  readonly kind: 'webkit' | 'http' | 'none';
  invoke(cmd: string, argsJson: string): Promise<unknown>;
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

function sentenceOf(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __orveloEvent?: Deliver;
  location: { search: string; origin: string; protocol: string };
  sessionStorage?: Storage;
}

export function webkitHandler(win: unknown): MessageHandler | undefined {
  return (win as BridgeWindow).webkit?.messageHandlers?.orvelo;
}

// Replies are JSON text; byte results come as {bytes: url}, fetched from the app origin.
export class WebkitTransport implements Transport {
  readonly kind = 'webkit' as const;
  constructor(
    private readonly win: BridgeWindow,
    private readonly fetchImpl: typeof fetch = (...a) => fetch(...a),
  ) {}

  async invoke(cmd: string, argsJson: string): Promise<unknown> {
    const handler = webkitHandler(this.win);
    if (!handler) throw 'the native bridge is gone';
    let reply: unknown;
    try {
      reply = await handler.postMessage({ cmd, args: argsJson });
    } catch (e) {
      throw sentenceOf(e);
    }
    if (typeof reply === 'string') return JSON.parse(reply);
    const bytesUrl = (reply as { bytes?: unknown } | null)?.bytes;
    if (typeof bytesUrl === 'string') {
      const res = await this.fetchImpl(bytesUrl);
      if (!res.ok) throw `reading the reply of ${cmd} failed (${res.status})`;
      return new Uint8Array(await res.arrayBuffer());
    }
    return reply ?? null;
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

  async invoke(cmd: string, argsJson: string): Promise<unknown> {
    const res = await this.fetchImpl(`${this.base}/invoke/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'X-Orvelo-Token': this.token, 'Content-Type': 'application/json' },
      body: argsJson,
    });
    if (res.ok) {
      if ((res.headers.get('content-type') ?? '').startsWith('application/octet-stream'))
        return new Uint8Array(await res.arrayBuffer());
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
