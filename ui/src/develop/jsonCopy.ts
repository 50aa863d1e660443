// Deep copies of store values: a JSON round trip. Values JSON cannot hold are dropped, and so is
// run-time pixel data (typed arrays, array buffers), which would otherwise come back as objects
// keyed by index.
function replacer(_key: string, value: unknown): unknown {
  if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) return undefined;
  return value;
}

export function jsonCopy<T>(value: T): T {
  if (value === undefined) return value;
  const text = JSON.stringify(value, replacer);
  return (text === undefined ? undefined : JSON.parse(text)) as T;
}

export function isWholeNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v);
}

export function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
