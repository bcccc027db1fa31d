// The canonical audio's duration and start offset per media item, looked up once:
// concurrent lookups of one key share one command call; failures are not kept.
import { getCanonicalAudioMeta } from "@/native/commands";
import type { CanonicalAudioMeta } from "@/native/types";

type Key = { projectId: string; mediaId: string };
const keyOf = ({ projectId, mediaId }: Key) => `${projectId} ${mediaId}`;

export class CanonicalAudioMetaCache {
  private readonly values = new Map<string, CanonicalAudioMeta>();
  private readonly inFlight = new Map<string, Promise<CanonicalAudioMeta>>();
  private generation = 0;

  constructor(private readonly lookup: (projectId: string, mediaId: string) => Promise<CanonicalAudioMeta> = getCanonicalAudioMeta) {}

  get(key: Key): Promise<CanonicalAudioMeta> {
    const k = keyOf(key);
    const stored = this.values.get(k);
    if (stored) return Promise.resolve(stored);
    const running = this.inFlight.get(k);
    if (running) return running;
    const generation = this.generation;
    const request = Promise.resolve()
      .then(() => this.lookup(key.projectId, key.mediaId))
      .then(
        (meta) => {
          if (this.generation === generation) this.values.set(k, meta);
          if (this.inFlight.get(k) === request) this.inFlight.delete(k);
          return meta;
        },
        (error: unknown) => {
          if (this.inFlight.get(k) === request) this.inFlight.delete(k);
          throw error;
        },
      );
    this.inFlight.set(k, request);
    return request;
  }

  invalidate(key: Key): void {
    this.values.delete(keyOf(key));
  }

  clear(): void {
    this.generation += 1;
    this.values.clear();
    this.inFlight.clear();
  }
}

export const canonicalAudioMetaCache = new CanonicalAudioMetaCache();
