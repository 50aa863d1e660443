// The updater: asks the update service for a newer release and downloads, verifies and installs
// it with progress. Restarting into the installed version is `relaunch` (./process).
import { invoke, listen } from './core';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface CheckOptions {
  // Milliseconds for the whole check; also how long a download may go without receiving data.
  timeout?: number;
}

interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: Record<string, unknown>;
}

let nextChannel = 1;

// Progress arrives as events on a name of this download's own; the listener is in place before
// the native side starts and is removed once the call has answered.
async function withProgress(cmd: string, rid: number, onEvent?: (e: DownloadEvent) => void): Promise<void> {
  if (!onEvent) {
    await invoke(cmd, { rid });
    return;
  }
  const channel = `orvelo://updater/progress/${nextChannel++}`;
  const unlisten = await listen<DownloadEvent>(channel, (e) => onEvent(e.payload));
  try {
    await invoke(cmd, { rid, onEvent: channel });
  } finally {
    unlisten();
  }
}

export class Update {
  readonly available = true;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;
  readonly rawJson: Record<string, unknown>;
  private readonly rid: number;

  constructor(m: UpdateMetadata) {
    this.rid = m.rid;
    this.currentVersion = m.currentVersion;
    this.version = m.version;
    this.date = m.date ?? undefined;
    this.body = m.body ?? undefined;
    this.rawJson = m.rawJson;
  }

  // The release notes of the manifest (the same text as `body`).
  get notes(): string | undefined {
    return this.body;
  }

  // Fetches and verifies the package; nothing is installed yet.
  download(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    return withProgress('plugin:updater|download', this.rid, onEvent);
  }

  // Installs what `download` fetched.
  async install(): Promise<void> {
    await invoke('plugin:updater|install', { rid: this.rid });
  }

  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    return withProgress('plugin:updater|download_and_install', this.rid, onEvent);
  }
}

// Null when the running version is the newest; rejects with the error sentence.
export async function check(options?: CheckOptions): Promise<Update | null> {
  const args = options?.timeout === undefined ? {} : { timeout: options.timeout };
  const meta = await invoke<UpdateMetadata | null>('plugin:updater|check', args);
  return meta ? new Update(meta) : null;
}
