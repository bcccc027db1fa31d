import type { AuthChangeEvent, Session, Subscription, User } from "@supabase/supabase-js";
import { getSupabase } from "@/remote/supabase";
import { AUTH_REDIRECT_URL } from "@/remote/config";
import { openExternalUrl } from "@/native/commands";
import type { Profile } from "@/stores/authStore";

export interface UserResult {
  user: User | null;
  error: string | null;
}
export interface ErrorResult {
  error: string | null;
}

/** An error of the client or the page as text. */
function textOf(error: unknown, fallback = "Please try again"): string {
  if (typeof error === "string" && error) return error;
  if (error && typeof error === "object" && "message" in error) {
    const m = (error as { message: unknown }).message;
    if (typeof m === "string" && m) return m;
  }
  return fallback;
}

async function guarded<T extends { error: string | null }>(fallback: Omit<T, "error">, run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (error) {
    return { ...fallback, error: textOf(error) } as T;
  }
}

/** The account operations; every failure comes back as the service's error text. */
export const AuthService = {
  signUp(email: string, password: string, fullName: string): Promise<UserResult> {
    return guarded({ user: null }, async () => {
      const { data, error } = await getSupabase().auth.signUp({
        email,
        password,
        options: { data: { full_name: fullName } },
      });
      return { user: data?.user ?? null, error: error ? textOf(error) : null };
    });
  },

  signIn(email: string, password: string): Promise<UserResult> {
    return guarded({ user: null }, async () => {
      const { data, error } = await getSupabase().auth.signInWithPassword({ email, password });
      return { user: data?.user ?? null, error: error ? textOf(error) : null };
    });
  },

  signInWithGoogle(): Promise<ErrorResult> {
    return guarded({}, async () => {
      const { data, error } = await getSupabase().auth.signInWithOAuth({
        provider: "google",
        options: { redirectTo: AUTH_REDIRECT_URL, skipBrowserRedirect: true },
      });
      if (error) return { error: textOf(error) };
      if (!data?.url) return { error: "The sign-in address is missing" };
      await openExternalUrl(data.url);
      return { error: null };
    });
  },

  exchangeCodeForSession(code: string): Promise<ErrorResult> {
    return guarded({}, async () => {
      const { error } = await getSupabase().auth.exchangeCodeForSession(code);
      return { error: error ? textOf(error) : null };
    });
  },

  resetPassword(email: string): Promise<ErrorResult> {
    return guarded({}, async () => {
      const { error } = await getSupabase().auth.resetPasswordForEmail(email, { redirectTo: AUTH_REDIRECT_URL });
      return { error: error ? textOf(error) : null };
    });
  },

  signOut(): Promise<ErrorResult> {
    return guarded({}, async () => {
      const { error } = await getSupabase().auth.signOut();
      return { error: error ? textOf(error) : null };
    });
  },

  /** Discards the session kept on this machine without asking the service. */
  signOutLocally(): Promise<ErrorResult> {
    return guarded({}, async () => {
      const { error } = await getSupabase().auth.signOut({ scope: "local" });
      return { error: error ? textOf(error) : null };
    });
  },

  /** The current session or null; a failure of the client is thrown. */
  async getSession(): Promise<Session | null> {
    const { data, error } = await getSupabase().auth.getSession();
    if (error) throw error;
    return data.session;
  },

  async getProfile(userId: string): Promise<Profile | null> {
    try {
      const { data, error } = await getSupabase().from("profiles").select("*").eq("id", userId).single();
      if (error) throw error;
      return (data as Profile | null) ?? null;
    } catch (error) {
      console.error("Failed to fetch profile:", error);
      return null;
    }
  },

  onAuthStateChange(callback: (event: AuthChangeEvent, session: Session | null) => void): Subscription {
    return getSupabase().auth.onAuthStateChange(callback).data.subscription;
  },
};
