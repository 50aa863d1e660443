// Command invocation and events: one API whatever carries the calls.
import { chooseTransport, encodeArgs, type CallArgs, type Transport } from './transport';

let transport: Transport | null = null;

function current(): Transport {
  if (!transport) transport = chooseTransport();
  return transport;
}

// Tests and tools put their own transport in place (and reset the event state).
export function useTransport(t: Transport | null): void {
  transport = t;
  handlers.clear();
  eventsReady = null;
}

export function transportKind(): Transport['kind'] {
  return current().kind;
}

// Calls a program command or a framework command ("plugin:<facility>|<name>") with one object of
// camelCase arguments. Rejects with the error sentence. Byte buffers (Uint8Array,
// Uint8ClampedArray, ArrayBuffer) cross in binary where the transport can, and byte arrays in
// answers arrive as Uint8Array then; arrays of numbers are accepted in the arguments as well.
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  let encoded: CallArgs;
  try {
    encoded = encodeArgs(args);
  } catch (e) {
    return Promise.reject(`invalid args for command ${cmd}: ${e instanceof Error ? e.message : String(e)}`);
  }
  return current().invoke(cmd, encoded) as Promise<T>;
}

// Hands back the bytes of an answer the caller no longer reads or writes, so that the transport
// may copy a later answer into them (their memory is paged in already). Optional everywhere.
export function giveBackBytes(bytes: Uint8Array): void {
  current().giveBack?.(bytes);
}

export interface Event<T> {
  event: string;
  id: number;
  payload: T;
}
export type EventCallback<T> = (event: Event<T>) => void;
export type UnlistenFn = () => void;

const handlers = new Map<string, Map<number, EventCallback<unknown>>>();
let eventsReady: Promise<void> | null = null;
let nextLocalId = 1;

function deliver(event: string, payload: unknown): void {
  const forEvent = handlers.get(event);
  if (!forEvent) return;
  for (const [id, handler] of [...forEvent]) {
    try {
      handler({ event, id, payload });
    } catch (e) {
      console.warn(`[events] handler of ${event} failed:`, e);
    }
  }
}

function ensureEvents(): Promise<void> {
  if (!eventsReady) eventsReady = current().connectEvents(deliver);
  return eventsReady;
}

// Resolves, once the native side knows of the listener, to the function that removes it.
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  await ensureEvents();
  const localId = nextLocalId++;
  let forEvent = handlers.get(event);
  if (!forEvent) handlers.set(event, (forEvent = new Map()));
  forEvent.set(localId, handler as EventCallback<unknown>);
  let nativeId: number;
  try {
    nativeId = await invoke<number>('plugin:event|listen', { event });
  } catch (e) {
    forEvent.delete(localId);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const map = handlers.get(event);
    map?.delete(localId);
    if (map && map.size === 0) handlers.delete(event);
    invoke('plugin:event|unlisten', { event, eventId: nativeId }).catch((e) =>
      console.warn(`[events] unlisten of ${event} failed:`, e),
    );
  };
}

export async function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | null = null;
  let fired = false;
  unlisten = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    unlisten?.();
    handler(e);
  });
  if (fired) unlisten();
  return unlisten;
}

// Sends an event to every listener (the page's own included).
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null });
}

export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
}
