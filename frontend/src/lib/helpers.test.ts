import { describe, expect, it, vi } from "vitest";
import { LruMap } from "./LruMap";
import { newId, uuidFromBytes } from "./newId";
import { Semaphore } from "./Semaphore";
import { EditorActionBus } from "./editorActionBus";

describe("LruMap", () => {
  it("drops the least recently used entry, a lookup refreshing it", () => {
    const m = new LruMap<string, number>(2);
    m.set("a", 1).set("b", 2);
    expect(m.get("a")).toBe(1); // b is now the oldest
    m.set("c", 3);
    expect([...m.keys()]).toEqual(["a", "c"]);
    m.set("a", 10); // replacing refreshes without dropping
    m.set("d", 4);
    expect([...m.keys()]).toEqual(["a", "d"]);
    expect(m.get("a")).toBe(10);
  });
  it("refuses a capacity below 1", () => {
    expect(() => new LruMap(0)).toThrow(RangeError);
  });
});

describe("newId", () => {
  const uuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  it("sets the version and variant bits of 16 bytes", () => {
    expect(uuidFromBytes(new Uint8Array(16).fill(0xff))).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
    expect(uuidFromBytes(new Uint8Array(16))).toBe("00000000-0000-4000-8000-000000000000");
  });
  it("falls back to random bytes without randomUUID", () => {
    const original = Object.getOwnPropertyDescriptor(globalThis.crypto, "randomUUID");
    Object.defineProperty(globalThis.crypto, "randomUUID", { value: undefined, configurable: true });
    try {
      const ids = new Set(Array.from({ length: 50 }, newId));
      expect(ids.size).toBe(50);
      for (const id of ids) expect(id).toMatch(uuidV4);
    } finally {
      delete (globalThis.crypto as { randomUUID?: unknown }).randomUUID;
      if (original) Object.defineProperty(globalThis.crypto, "randomUUID", original);
    }
  });
  it("uses the page's random UUID when present", () => {
    expect(newId()).toMatch(uuidV4);
  });
});

describe("Semaphore", () => {
  it("runs at most `limit` tasks and serves waiters in arrival order", async () => {
    const sem = new Semaphore(2);
    const started: number[] = [];
    let active = 0;
    let peak = 0;
    const releases: Array<() => void> = [];
    const tasks = [0, 1, 2, 3, 4].map((i) =>
      sem.run(async () => {
        started.push(i);
        active++;
        peak = Math.max(peak, active);
        await new Promise<void>((r) => releases.push(r));
        active--;
        return i;
      }),
    );
    const tick = () => new Promise((r) => setTimeout(r, 0));
    await tick();
    expect(started).toEqual([0, 1]);
    releases[1]!();
    await tick();
    // A task arriving now queues behind the ones already waiting.
    const late = sem.run(async () => {
      started.push(99);
      return 99;
    });
    // Free the slots one by one; each frees exactly the next waiter.
    for (let i = 0; i < 5; i++) {
      while (!releases[i]) await tick();
      releases[i]!();
      await tick();
    }
    expect(await Promise.all([...tasks, late])).toEqual([0, 1, 2, 3, 4, 99]);
    expect(started).toEqual([0, 1, 2, 3, 4, 99]);
    expect(peak).toBe(2);
  });
  it("releases the slot when a task fails", async () => {
    const sem = new Semaphore(1);
    await expect(sem.run(() => Promise.reject(new Error("boom")))).rejects.toThrow("boom");
    expect(await sem.run(() => 1)).toBe(1);
  });
  it.each([0, -1, Number.NaN])("refuses the limit %s", (limit) => {
    expect(() => new Semaphore(limit)).toThrow(`Semaphore limit must be > 0, got ${limit}`);
  });
});

describe("EditorActionBus", () => {
  it("calls the action's handlers in subscription order with args and trigger", () => {
    const bus = new EditorActionBus();
    const seen: string[] = [];
    const off = bus.subscribe("seek", (args, trigger) => seen.push(`a:${JSON.stringify(args)}:${trigger}`));
    bus.subscribe("seek", () => seen.push("b"));
    bus.subscribe("other", () => seen.push("other"));
    bus.dispatch("seek", { seconds: 2 }, "shortcut");
    off();
    bus.dispatch("seek");
    bus.dispatch("nobody-listens");
    expect(seen).toEqual(['a:{"seconds":2}:shortcut', "b", "b"]);
  });
  it("unsubscribes only the one subscription even for the same handler twice", () => {
    const bus = new EditorActionBus();
    const h = vi.fn();
    const off1 = bus.subscribe("x", h);
    bus.subscribe("x", h);
    off1();
    bus.dispatch("x");
    expect(h).toHaveBeenCalledTimes(1);
  });
});
