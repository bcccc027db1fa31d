import { describe, expect, it } from "vitest";
import { createProjectLock } from "./projectLock";

function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("withProjectLock", () => {
  it("runs one project's tasks in turn, past failures, each caller getting its own outcome", async () => {
    const lock = createProjectLock();
    const log: string[] = [];
    const first = deferred<string>();
    const second = deferred<string>();
    const a = lock("p", () => (log.push("a"), first.promise));
    const b = lock("p", () => (log.push("b"), second.promise));
    const c = lock("p", async () => (log.push("c"), "c done"));
    await flush();
    expect(log).toEqual(["a"]);
    first.reject(new Error("a failed"));
    await expect(a).rejects.toThrow("a failed");
    await flush();
    expect(log).toEqual(["a", "b"]);
    second.resolve("b done");
    expect(await b).toBe("b done");
    expect(await c).toBe("c done");
    expect(log).toEqual(["a", "b", "c"]);
  });

  it("lets other projects run meanwhile and forgets a project once its last task ends", async () => {
    const lock = createProjectLock();
    const blocked = deferred();
    const log: string[] = [];
    const p = lock("p", () => blocked.promise.then(() => log.push("p")));
    await lock("q", async () => log.push("q"));
    expect(log).toEqual(["q"]);
    blocked.resolve();
    await p;
    await flush();
    expect(log).toEqual(["q", "p"]);
    expect(lock.pending.size).toBe(0);
  });

  it("treats a task that throws synchronously as a failure and goes on", async () => {
    const lock = createProjectLock();
    const bad = lock("p", () => {
      throw new Error("boom");
    });
    await expect(bad).rejects.toThrow("boom");
    expect(await lock("p", async () => 2)).toBe(2);
  });
});
