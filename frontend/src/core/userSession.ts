// Hooks that run when the signed-in user goes away: flush hooks save what is
// pending (the save manager registers one) before the native user is cleared;
// user-change resets drop what the editor core holds of the previous user.
type Hook = () => void | Promise<void>;

const flushHooks = new Set<Hook>();
const userChangeResets = new Set<Hook>();

export function registerFlushHook(hook: Hook): () => void {
  flushHooks.add(hook);
  return () => flushHooks.delete(hook);
}

export function registerUserChangeReset(hook: Hook): () => void {
  userChangeResets.add(hook);
  return () => userChangeResets.delete(hook);
}

async function runAll(hooks: Set<Hook>, what: string): Promise<void> {
  for (const hook of [...hooks]) {
    try {
      await hook();
    } catch (error) {
      console.error(`${what} failed:`, error);
    }
  }
}

/** Awaits every flush hook; a failing hook is logged and the others still run. */
export const runFlushHooks = () => runAll(flushHooks, "Flush before sign-out");

/** The editor core's `resetForUserChange`, and anything else that holds per-user state. */
export const resetForUserChange = () => runAll(userChangeResets, "Reset for user change");
