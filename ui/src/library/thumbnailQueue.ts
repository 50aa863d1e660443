// One queue of thumbnail fetches for the whole page: at most `limit` run at a time, and a request
// whose browser has moved on (another folder, or gone) is dropped without a call.
export interface ThumbnailRequest {
  isCurrent(): boolean;
  fetch(): Promise<unknown>;
}

interface Running {
  request: ThumbnailRequest;
  released: boolean;
}

export function createThumbnailQueue(limit = 8) {
  const waiting: ThumbnailRequest[] = [];
  const running = new Set<Running>();
  let busy = 0;

  const release = (r: Running) => {
    if (r.released) return;
    r.released = true;
    busy--;
  };

  function pump() {
    while (busy < limit && waiting.length) {
      const request = waiting.shift()!;
      if (!request.isCurrent()) continue;
      const r: Running = { request, released: false };
      busy++;
      running.add(r);
      let done: Promise<unknown>;
      try {
        done = Promise.resolve(request.fetch());
      } catch (e) {
        done = Promise.reject(e);
      }
      done
        .catch(() => undefined)
        .finally(() => {
          running.delete(r);
          release(r);
          pump();
        });
    }
  }

  return {
    enqueue(request: ThumbnailRequest) {
      waiting.push(request);
      pump();
    },
    // Forgets the requests of browsers that changed folder or went away; their calls still in
    // flight no longer hold a place, so the new folder's requests start at once.
    dropStale() {
      for (let i = waiting.length - 1; i >= 0; i--) if (!waiting[i].isCurrent()) waiting.splice(i, 1);
      for (const r of running) if (!r.request.isCurrent()) release(r);
      pump();
    },
    get pending() {
      return waiting.length;
    },
    get active() {
      return busy;
    },
  };
}

export type ThumbnailQueue = ReturnType<typeof createThumbnailQueue>;

export const thumbnailQueue = createThumbnailQueue(8);
