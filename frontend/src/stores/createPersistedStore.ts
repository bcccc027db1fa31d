import { create, type StateCreator, type StoreApi, type UseBoundStore, type Mutate } from "zustand";
import { persist, type PersistOptions, type PersistStorage, type StorageValue } from "zustand/middleware";
import { preferenceStorage } from "@/native/preferences";
import { logger } from "@/lib/logger";

const log = logger("[persist]");

export interface PersistedStoreOptions<T, P> {
  /** Stored with the state; a stored value of another version goes through `migrate`. */
  version?: number;
  migrate?: (persistedState: unknown, version: number) => P | Promise<P>;
  /** The fields that are stored; the whole state by default. */
  partialize?: (state: T) => P;
}

export type PersistedStore<T, P = T> = UseBoundStore<Mutate<StoreApi<T>, [["zustand/persist", P]]>>;

/**
 * Storage for one persisted store over the native preferences. Nothing is written
 * until the stored state has been read and merged (an early change must not
 * overwrite what is stored); after that writes to the key go one at a time, and
 * when several changes arrive during a write only the newest state is written next.
 */
function gatedStorage<P>(base: PersistStorage<unknown>, currentValue: () => StorageValue<P>) {
  let open = false;
  let changedBeforeOpen = false;
  let writing = false;
  let next: StorageValue<P> | null = null;

  async function drain(name: string) {
    writing = true;
    while (next !== null) {
      const value = next;
      next = null;
      try {
        await base.setItem(name, value);
      } catch (error) {
        log.error(`Failed to store "${name}":`, error);
      }
    }
    writing = false;
  }

  function write(name: string, value: StorageValue<P>) {
    next = value;
    if (!writing) void drain(name);
  }

  const storage: PersistStorage<P> = {
    getItem: (name) => base.getItem(name) as Promise<StorageValue<P> | null>,
    setItem(name, value) {
      if (!open) {
        changedBeforeOpen = true;
        return;
      }
      changedBeforeOpen = false;
      write(name, value);
    },
    removeItem: (name) => base.removeItem(name),
  };

  return {
    storage,
    /** Called once the stored state is merged into the store. */
    openGate() {
      open = true;
    },
    /** Called when hydration has finished: a change made before it is written now, merged. */
    afterHydration(name: string) {
      if (changedBeforeOpen) {
        changedBeforeOpen = false;
        write(name, currentValue());
      }
    },
  };
}

/**
 * A zustand store kept in the native preferences under "tessaline:" + name as
 * {"state": the persisted fields, "version": n}. The stored state is read once at
 * creation and merged over the initial state one level deep.
 */
export function createPersistedStore<T extends object, P = T>(
  name: string,
  creator: StateCreator<T, [["zustand/persist", unknown]], []>,
  options: PersistedStoreOptions<T, P> = {},
): PersistedStore<T, P> {
  const version = options.version ?? 0;
  const partialize = options.partialize ?? ((state: T) => state as unknown as P);
  let store: PersistedStore<T, P> | null = null;
  const gate = gatedStorage<P>(preferenceStorage, () => ({
    state: partialize(store!.getState()),
    version,
  }));

  const persistOptions: PersistOptions<T, P> = {
    name,
    version,
    storage: gate.storage,
    partialize,
    merge(persisted, current) {
      gate.openGate();
      return persisted && typeof persisted === "object" ? { ...current, ...(persisted as Partial<T>) } : current;
    },
    onRehydrateStorage: () => (_state, error) => {
      if (error) {
        log.error(`Failed to read "${name}":`, error);
        return;
      }
      gate.afterHydration(name);
    },
  };
  if (options.migrate) persistOptions.migrate = options.migrate as PersistOptions<T, P>["migrate"];

  store = create<T>()(persist(creator, persistOptions)) as PersistedStore<T, P>;
  return store;
}
