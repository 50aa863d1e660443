// Output paths of batch rows: the input with its extension replaced by ".jpg", made unique against
// every input, every other output and every file already on disk (a.jpg is never its own output;
// a.cr2 and a.nef never collide) with a "-export" suffix and then a counter.

// Same output when the upper-cased texts are equal (the native side's comparison key).
export const pathKey = (p: string) => p.toUpperCase();

const lastSeparator = (path: string) => Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));

export function withJpgExtension(path: string): string {
  const slash = lastSeparator(path);
  const dot = path.lastIndexOf('.');
  return dot > slash ? `${path.slice(0, dot + 1)}jpg` : `${path}.jpg`;
}

// The folder part of a path (without the last separator), or '' when it has none.
export const folderOf = (path: string) => path.slice(0, Math.max(0, lastSeparator(path)));

// `name` inside `folder`, joined with the separator the folder text already uses.
export function inFolder(folder: string, name: string): string {
  return `${folder}${folder.includes('\\') && !folder.includes('/') ? '\\' : '/'}${name}`;
}

function stemOf(jpgPath: string): string {
  return jpgPath.slice(0, -'.jpg'.length);
}

// Outputs for `inputs`, none equal to any path in `taken` (other rows' inputs and outputs, files
// on disk), to any of the new inputs, or to each other.
export function uniqueOutputs(inputs: string[], taken: Iterable<string> = []): string[] {
  const used = new Set<string>([...taken].map(pathKey));
  for (const input of inputs) used.add(pathKey(input));
  return inputs.map((input) => {
    const first = withJpgExtension(input);
    let candidate = first;
    for (let n = 1; used.has(pathKey(candidate)); n++) candidate = `${stemOf(first)}-export${n === 1 ? '' : `-${n}`}.jpg`;
    used.add(pathKey(candidate));
    return candidate;
  });
}
