// What the user must see: an alert with a key's text and the error message.
let alertImpl: (text: string) => void = (text) => {
  if (typeof window !== 'undefined' && typeof window.alert === 'function') window.alert(text);
  else console.warn('[alert]', text);
};

export function showAlert(text: string): void {
  try {
    alertImpl(text);
  } catch (e) {
    console.warn('[alert] could not show:', text, e);
  }
}

// Tests put their own in place.
export function setAlertImpl(fn: (text: string) => void): void {
  alertImpl = fn;
}

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
