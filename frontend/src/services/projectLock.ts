// Runs the tasks of one project one after another; tasks of different projects
// run independently.

export type ProjectLock = <T>(projectId: string, task: () => Promise<T>) => Promise<T>;

export function createProjectLock(): ProjectLock & { readonly pending: ReadonlyMap<string, Promise<unknown>> } {
  const last = new Map<string, Promise<unknown>>();
  const withProjectLock = <T>(projectId: string, task: () => Promise<T>): Promise<T> => {
    const previous = last.get(projectId) ?? Promise.resolve();
    // The next task waits for this one to settle, whichever way it ends.
    const run = previous.then(
      () => task(),
      () => task(),
    );
    const settled = run.then(
      () => undefined,
      () => undefined,
    );
    last.set(projectId, settled);
    void settled.then(() => {
      if (last.get(projectId) === settled) last.delete(projectId);
    });
    return run;
  };
  return Object.assign(withProjectLock, { pending: last as ReadonlyMap<string, Promise<unknown>> });
}
