// Least-recently-used cache of tile textures of one pyramid, keyed "level:col:row".

export interface TileEntry<T> {
  texture: T;
  width: number;
  height: number;
  lastUsed: number;
}

export const TILE_CACHE_CAPACITY = 64;

export class TileCache<T> {
  private readonly entries = new Map<string, TileEntry<T>>();

  constructor(
    readonly capacity: number,
    private readonly deleteTexture: (texture: T) => void,
    private readonly now: () => number = () => performance.now(),
  ) {}

  get size(): number {
    return this.entries.size;
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }

  // A lookup counts as a use.
  get(key: string): TileEntry<T> | undefined {
    const e = this.entries.get(key);
    if (e) e.lastUsed = this.now();
    return e;
  }

  set(key: string, texture: T, width: number, height: number): void {
    const old = this.entries.get(key);
    if (old) {
      this.entries.delete(key);
      if (old.texture !== texture) this.deleteTexture(old.texture);
    }
    while (this.entries.size >= this.capacity) this.evictOldest();
    this.entries.set(key, { texture, width, height, lastUsed: this.now() });
  }

  // Map order is insertion order, so the first of equally old entries goes.
  private evictOldest(): void {
    let oldestKey: string | null = null;
    let oldest = Infinity;
    for (const [k, e] of this.entries) {
      if (e.lastUsed < oldest) {
        oldest = e.lastUsed;
        oldestKey = k;
      }
    }
    if (oldestKey === null) return;
    const e = this.entries.get(oldestKey)!;
    this.entries.delete(oldestKey);
    this.deleteTexture(e.texture);
  }

  keys(): string[] {
    return [...this.entries.keys()];
  }

  clear(): void {
    for (const e of this.entries.values()) this.deleteTexture(e.texture);
    this.entries.clear();
  }

  // After a context loss the textures are gone with the context: forget them without deleting.
  forget(): void {
    this.entries.clear();
  }
}
