// The account's life on this page: restoring the session at start, the client's
// account events, activating a user on the native side and loading its profile.
import type { AuthChangeEvent, Session, Subscription } from "@supabase/supabase-js";
import { AuthService } from "@/services/AuthService";
import { clearCurrentUser, migrateLegacyStorageToUser, setCurrentUser } from "@/native/commands";
import { useAuthStore } from "@/stores/authStore";
import { resetForUserChange, runFlushHooks } from "@/core/userSession";
import { readRememberSession, writeLastEmail } from "./authStorage";

export const AUTH_INIT_TIMEOUT_MS = 8000;

/** set_current_user, then the one-time move of legacy shared storage (failures of the move are only logged). */
export async function activateUser(userId: string): Promise<void> {
  await setCurrentUser(userId);
  try {
    await migrateLegacyStorageToUser();
  } catch (error) {
    console.error("Legacy storage migration failed:", error);
  }
}

/** Fetches the profile; kept only if the same user is still signed in when it arrives. */
export async function loadUserData(userId: string): Promise<void> {
  try {
    const profile = await AuthService.getProfile(userId);
    if (useAuthStore.getState().user?.id === userId) useAuthStore.getState().setProfile(profile);
  } catch (error) {
    console.error("Failed to hydrate user data:", error);
  }
}

/**
 * Everything that must happen when the user goes away, in this order: pending
 * work is saved, the native user is cleared, per-user state of the editor is
 * dropped, and the account state is reset.
 */
export async function handleSignedOut(): Promise<void> {
  await runFlushHooks();
  try {
    await clearCurrentUser();
  } catch (error) {
    console.error("Failed to clear the current user:", error);
  }
  await resetForUserChange();
  useAuthStore.getState().reset();
}

export async function handleAuthEvent(event: AuthChangeEvent, session: Session | null): Promise<void> {
  if (event === "SIGNED_OUT") {
    await handleSignedOut();
    return;
  }
  const user = session?.user ?? null;
  if (event === "SIGNED_IN" && user?.email) writeLastEmail(user.email);
  if (user) {
    // The native side knows the user before any screen sees the session, so the
    // first per-user command of a screen already finds its storage.
    try {
      await activateUser(user.id);
    } catch (error) {
      console.error("Failed to activate the signed-in user:", error);
    }
  }
  const store = useAuthStore.getState();
  store.setSession(session);
  store.setUser(user);
  store.setLoading(false);
  if (!user) return;
  if (event === "SIGNED_IN" || event === "INITIAL_SESSION") void loadUserData(user.id);
}

let subscription: Subscription | null = null;
let eventChain: Promise<void> = Promise.resolve();

/**
 * Subscribes to the client's account events once. Events are handled one after
 * another, outside the client's own callback (which must not wait for further
 * calls to the client).
 */
export function subscribeAuthEvents(): void {
  if (subscription) return;
  subscription = AuthService.onAuthStateChange((event, session) => {
    eventChain = eventChain.then(() =>
      handleAuthEvent(event, session).catch((error) => console.error("Failed to handle account event:", error)),
    );
  });
}

/** Resolves once every account event received so far has been handled. */
export function authEventsSettled(): Promise<void> {
  return eventChain;
}

let initialized: Promise<void> | null = null;

/** The start-up restore of the session; runs at most once per page load. */
export function initializeAuth(): Promise<void> {
  if (!initialized) initialized = runInitialization();
  return initialized;
}

async function runInitialization(): Promise<void> {
  const timer = setTimeout(() => {
    if (useAuthStore.getState().isLoading) {
      console.warn(`Auth initialization timed out after ${AUTH_INIT_TIMEOUT_MS}ms; continuing without blocking UI.`);
      useAuthStore.getState().setLoading(false);
    }
  }, AUTH_INIT_TIMEOUT_MS);
  try {
    const restoring: Promise<Session | null> = readRememberSession()
      ? AuthService.getSession()
      : AuthService.signOutLocally().then(() => null);
    subscribeAuthEvents();
    const session = await restoring;
    const user = session?.user ?? null;
    if (user) await activateUser(user.id);
    const store = useAuthStore.getState();
    store.setSession(session);
    store.setUser(user);
    store.setLoading(false);
    if (user) void loadUserData(user.id);
  } catch (error) {
    console.error("Failed to get session:", error);
    useAuthStore.getState().setLoading(false);
  } finally {
    clearTimeout(timer);
  }
}

/** For tests: forget the once-only state. */
export function resetAccountFlowForTests(): void {
  subscription?.unsubscribe();
  subscription = null;
  initialized = null;
  eventChain = Promise.resolve();
}
