/**
 * A small least-recently-used map: a lookup refreshes the entry, and adding a
 * new key when full drops the oldest one.
 */
export class LruMap<K, V> {
  private readonly map = new Map<K, V>();

  constructor(readonly capacity: number) {
    if (!Number.isInteger(capacity) || capacity < 1) {
      throw new RangeError(`LruMap capacity must be a positive integer, got ${capacity}`);
    }
  }

  get size(): number {
    return this.map.size;
  }

  has(key: K): boolean {
    return this.map.has(key);
  }

  get(key: K): V | undefined {
    if (!this.map.has(key)) return undefined;
    const value = this.map.get(key) as V;
    this.map.delete(key);
    this.map.set(key, value);
    return value;
  }

  set(key: K, value: V): this {
    if (this.map.has(key)) this.map.delete(key);
    else if (this.map.size >= this.capacity) {
      const oldest = this.map.keys().next();
      if (!oldest.done) this.map.delete(oldest.value);
    }
    this.map.set(key, value);
    return this;
  }

  delete(key: K): boolean {
    return this.map.delete(key);
  }

  /** Drops every text key that starts with `prefix`; answers how many went. */
  deleteByPrefix(prefix: string): number {
    return this.deleteWhere((key) => typeof key === "string" && key.startsWith(prefix));
  }

  /** Drops every entry the test selects; answers how many went. */
  deleteWhere(test: (key: K, value: V) => boolean): number {
    let dropped = 0;
    for (const [key, value] of [...this.map]) {
      if (test(key, value)) {
        this.map.delete(key);
        dropped += 1;
      }
    }
    return dropped;
  }

  clear(): void {
    this.map.clear();
  }

  keys(): IterableIterator<K> {
    return this.map.keys();
  }

  values(): IterableIterator<V> {
    return this.map.values();
  }
}
