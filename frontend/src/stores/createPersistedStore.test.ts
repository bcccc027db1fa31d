import { describe, expect, it, vi } from "vitest";
import { createPersistedStore } from "./createPersistedStore";
import { installFakeNative, type FakeNative } from "@/test/fakeNative";

interface CountState {
  count: number;
  label: string;
  scratch: number;
  inc: () => void;
  setLabel: (label: string) => void;
}

function makeStore(name: string, options: Parameters<typeof createPersistedStore<CountState, Partial<CountState>>>[2] = {}) {
  return createPersistedStore<CountState, Partial<CountState>>(
    name,
    (set) => ({
      count: 0,
      label: "initial",
      scratch: 0,
      inc: () => set((s) => ({ count: s.count + 1 })),
      setLabel: (label) => set({ label }),
    }),
    { partialize: (s) => ({ count: s.count, label: s.label }), ...options },
  );
}

/** Preferences held by the fake, keyed by their full name. */
function preferenceBackend(fake: FakeNative, initial: Record<string, string> = {}) {
  const prefs = new Map(Object.entries(initial));
  const writes: string[] = [];
  let inFlight = 0;
  let maxInFlight = 0;
  let release: (() => void) | null = null;
  const gate = { holdWrites: false };
  fake.answer("get_preference", ({ key }) => prefs.get(key as string) ?? null);
  fake.answer("set_preference", async ({ key, value }) => {
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    if (gate.holdWrites) await new Promise<void>((r) => (release = r));
    prefs.set(key as string, value as string);
    writes.push(value as string);
    inFlight--;
    return null;
  });
  fake.answer("remove_preference", ({ key }) => {
    prefs.delete(key as string);
    return null;
  });
  return {
    prefs,
    writes,
    gate,
    maxInFlight: () => maxInFlight,
    releaseWrite: () => {
      const r = release;
      release = null;
      r?.();
    },
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("createPersistedStore", () => {
  it("merges a stored state of the same version over the initial state", async () => {
    const fake = installFakeNative();
    preferenceBackend(fake, {
      "tessaline:same": JSON.stringify({ state: { count: 5 }, version: 0 }),
    });
    const store = makeStore("same");
    expect(store.getState().count).toBe(0);
    await flush();
    expect(store.getState()).toMatchObject({ count: 5, label: "initial" });
    expect(store.persist.hasHydrated()).toBe(true);
  });

  it("keeps the stored state when the store changes before it was read", async () => {
    const fake = installFakeNative();
    const backend = preferenceBackend(fake, {
      "tessaline:early": JSON.stringify({ state: { count: 7, label: "stored" }, version: 0 }),
    });
    // The read answers only after the early change.
    fake.answer("get_preference", ({ key }) => backend.prefs.get(key as string) ?? null, 20);
    const store = makeStore("early");
    store.getState().setLabel("early");
    expect(backend.writes).toHaveLength(0);
    await new Promise((r) => setTimeout(r, 40));
    expect(store.getState().count).toBe(7);
    const stored = JSON.parse(backend.prefs.get("tessaline:early")!);
    expect(stored.state.count).toBe(7);
    expect(stored).toEqual({ state: { count: 7, label: "stored" }, version: 0 });
  });

  it("writes the persisted fields in full after a change, one write at a time, newest next", async () => {
    const fake = installFakeNative();
    const backend = preferenceBackend(fake);
    const store = makeStore("serial");
    await flush();
    backend.gate.holdWrites = true;
    store.getState().inc(); // write 1 starts and is held
    await flush();
    store.getState().inc();
    store.getState().inc();
    store.getState().inc(); // only the newest of these is written next
    backend.gate.holdWrites = false;
    backend.releaseWrite();
    await flush();
    await flush();
    expect(backend.maxInFlight()).toBe(1);
    expect(backend.writes.map((w) => JSON.parse(w).state.count)).toEqual([1, 4]);
    expect(JSON.parse(backend.writes[1]!)).toEqual({ state: { count: 4, label: "initial" }, version: 0 });
  });

  it("migrates a stored state of another version and writes the result back", async () => {
    const fake = installFakeNative();
    const backend = preferenceBackend(fake, {
      "tessaline:migrating": JSON.stringify({ state: { total: 3 }, version: 1 }),
    });
    const migrate = vi.fn((old: unknown, version: number) => ({
      count: (old as { total: number }).total * 10,
      label: `from v${version}`,
    }));
    const store = makeStore("migrating", { version: 2, migrate });
    await flush();
    await flush();
    expect(migrate).toHaveBeenCalledWith({ total: 3 }, 1);
    expect(store.getState()).toMatchObject({ count: 30, label: "from v1" });
    expect(JSON.parse(backend.prefs.get("tessaline:migrating")!)).toEqual({
      state: { count: 30, label: "from v1" },
      version: 2,
    });
  });

  it("ignores a stored state of another version without a migrate function and logs why", async () => {
    const fake = installFakeNative();
    const backend = preferenceBackend(fake, {
      "tessaline:nomigrate": JSON.stringify({ state: { count: 9 }, version: 3 }),
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const store = makeStore("nomigrate", { version: 4 });
    await flush();
    expect(store.getState().count).toBe(0);
    expect(error).toHaveBeenCalledWith(
      "State loaded from storage couldn't be migrated since no migrate function was provided",
    );
    expect(backend.writes).toHaveLength(0);
  });

  it("writes nothing when the stored state cannot be read", async () => {
    const fake = installFakeNative();
    const backend = preferenceBackend(fake);
    fake.fail("get_preference", "Failed to acquire preferences lock");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const store = makeStore("unreadable");
    await flush();
    store.getState().inc();
    await flush();
    expect(backend.writes).toHaveLength(0);
    expect(error).toHaveBeenCalled();
  });
});
