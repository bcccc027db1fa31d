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
 * overwrite what is stored); after that writes go one at a time, and when several
 * changes of one key arrive during a write only the newest state is written next.
 * A store whose key changes (one key per user) can close the gate again: writes
 * already queued for the old key still land, in order, under that key.
 */
function gatedStorage<P>(base: PersistStorage<unknown>, currentValue: () => { name: string; value: StorageValue<P> }) {
  let open = false;
  let changedBeforeOpen = false;
  let writing = false;
  const queue: { name: string; value: StorageValue<P> }[] = [];
  let idleWaiters: (() => void)[] = [];

  async function drain() {
    writing = true;
    while (queue.length > 0) {
      const { name, value } = queue.shift()!;
      try {
        await base.setItem(name, value);
      } catch (error) {
        log.error(`Failed to store "${name}":`, error);
      }
    }
    writing = false;
    const waiters = idleWaiters;
    idleWaiters = [];
    for (const resolve of waiters) resolve();
  }

  function write(name: string, value: StorageValue<P>) {
    const last = queue[queue.length - 1];
    if (last && last.name === name) last.value = value;
    else queue.push({ name, value });
    if (!writing) void drain();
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
    /** Stops writing (the key is about to change); changes from now on wait for the next hydration. */
    closeGate() {
      open = false;
      changedBeforeOpen = false;
    },
    /** Called when hydration has finished: a change made before it is written now, merged. */
    afterHydration() {
      if (open && changedBeforeOpen) {
        changedBeforeOpen = false;
        const { name, value } = currentValue();
        write(name, value);
      }
    },
    /** Resolves when every queued write has been made. */
    idle(): Promise<void> {
      if (!writing && queue.length === 0) return Promise.resolve();
      return new Promise((resolve) => idleWaiters.push(resolve));
    },
  };
}

interface BuildOptions {
  skipHydration?: boolean;
  /** Whether stored state read under a key may still be merged (it may not once the key changed). */
  acceptsHydration?: () => boolean;
  onHydrated?: () => void;
}

function buildPersistedStore<T extends object, P>(
  name: string,
  creator: StateCreator<T, [["zustand/persist", unknown]], []>,
  options: PersistedStoreOptions<T, P>,
  build: BuildOptions = {},
) {
  const version = options.version ?? 0;
  const partialize = options.partialize ?? ((state: T) => state as unknown as P);
  let store: PersistedStore<T, P> | null = null;
  const gate = gatedStorage<P>(preferenceStorage, () => ({
    name: store!.persist.getOptions().name!,
    value: { state: partialize(store!.getState()), version },
  }));

  const persistOptions: PersistOptions<T, P> = {
    name,
    version,
    storage: gate.storage,
    partialize,
    skipHydration: build.skipHydration ?? false,
    merge(persisted, current) {
      if (build.acceptsHydration && !build.acceptsHydration()) return current;
      gate.openGate();
      return persisted && typeof persisted === "object" ? { ...current, ...(persisted as Partial<T>) } : current;
    },
    onRehydrateStorage: () => (_state, error) => {
      if (error) {
        log.error(`Failed to read "${store?.persist.getOptions().name ?? name}":`, error);
      } else {
        gate.afterHydration();
      }
      build.onHydrated?.();
    },
  };
  if (options.migrate) persistOptions.migrate = options.migrate as PersistOptions<T, P>["migrate"];

  store = create<T>()(persist(creator, persistOptions)) as PersistedStore<T, P>;
  return { store, gate };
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
  return buildPersistedStore(name, creator, options).store;
}

export interface UserPersistedStore<T, P> {
  store: PersistedStore<T, P>;
  /**
   * Makes `userId` the store's user (null: signed out). On a change every field
   * goes back to its initial value at once, queued writes of the previous user
   * still land under that user's key, and the new user's value is read under
   * name + ":" + user id. Signed out, the store holds its initial values and
   * writes nothing. Resolves when the new user's value was read or found
   * unreadable.
   */
  setUser(userId: string | null): Promise<void>;
  userId(): string | null;
  /** Resolves once the current user's value was read or found unreadable (at once when signed out). */
  whenHydrated(): Promise<void>;
  /** Resolves when every write queued so far has been made. */
  flushWrites(): Promise<void>;
}

/**
 * A persisted store with one stored value per user, under "tessaline:" + name +
 * ":" + user id, in the same {"state", "version"} form as `createPersistedStore`.
 */
export function createUserPersistedStore<T extends object, P = T>(
  name: string,
  creator: StateCreator<T, [["zustand/persist", unknown]], []>,
  options: PersistedStoreOptions<T, P> = {},
): UserPersistedStore<T, P> {
  const keyOf = (userId: string) => `${name}:${userId}`;
  let currentUser: string | null = null;
  let hydration: { promise: Promise<void>; resolve: () => void; settled: boolean } | null = null;

  const settleHydration = () => {
    if (hydration && !hydration.settled) {
      hydration.settled = true;
      hydration.resolve();
    }
  };

  // The stored value read may be merged only while it is still the current user's.
  let readingCurrentUser = (): boolean => false;
  const { store, gate } = buildPersistedStore(name, creator, options, {
    skipHydration: true,
    acceptsHydration: () => readingCurrentUser(),
    onHydrated: () => {
      if (readingCurrentUser()) settleHydration();
    },
  });
  readingCurrentUser = () => currentUser !== null && store.persist.getOptions().name === keyOf(currentUser);
  const initialState = store.getInitialState();

  return {
    store,
    userId: () => currentUser,
    setUser(userId) {
      if (userId === currentUser) return this.whenHydrated();
      currentUser = userId;
      gate.closeGate();
      // No user ever sees another user's fields, the in-memory ones included.
      store.setState(initialState, true);
      gate.closeGate();
      if (userId === null) {
        settleHydration();
        return Promise.resolve();
      }
      if (!hydration || hydration.settled) {
        let resolve!: () => void;
        const promise = new Promise<void>((r) => (resolve = r));
        hydration = { promise, resolve, settled: false };
      }
      const pending = hydration.promise;
      store.persist.setOptions({ name: keyOf(userId) });
      void store.persist.rehydrate();
      return pending;
    },
    whenHydrated() {
      if (currentUser === null || !hydration) return Promise.resolve();
      return hydration.promise;
    },
    flushWrites: () => gate.idle(),
  };
}
