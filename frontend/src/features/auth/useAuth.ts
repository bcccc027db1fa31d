import { useCallback } from "react";
import { useShallow } from "zustand/react/shallow";
import { AuthService } from "@/services/AuthService";
import { useAuthStore } from "@/stores/authStore";
import { runFlushHooks } from "@/core/userSession";
import { authEventsSettled } from "./accountFlow";

/** The account for the screens: state and operations (errors come back as texts). */
export function useAuth() {
  const state = useAuthStore(
    useShallow((s) => ({
      user: s.user,
      session: s.session,
      profile: s.profile,
      isLoading: s.isLoading,
      isAuthenticated: s.isAuthenticated,
    })),
  );

  const signUp = useCallback(async (email: string, password: string, fullName: string) => {
    const { setLoading } = useAuthStore.getState();
    setLoading(true);
    try {
      return await AuthService.signUp(email, password, fullName);
    } finally {
      setLoading(false);
    }
  }, []);

  const signIn = useCallback(async (email: string, password: string) => {
    const { setLoading } = useAuthStore.getState();
    setLoading(true);
    try {
      return await AuthService.signIn(email, password);
    } finally {
      setLoading(false);
    }
  }, []);

  const signInWithGoogle = useCallback(() => AuthService.signInWithGoogle(), []);
  const resetPassword = useCallback((email: string) => AuthService.resetPassword(email), []);

  const signOut = useCallback(async () => {
    const { setLoading } = useAuthStore.getState();
    // Pending work is saved while the user's storage is still reachable.
    await runFlushHooks();
    setLoading(true);
    try {
      const result = await AuthService.signOut();
      if (!result.error) {
        // The client's "SIGNED_OUT" clears the native user and the editor's state first.
        await authEventsSettled();
        useAuthStore.getState().reset();
      }
      return result;
    } finally {
      useAuthStore.getState().setLoading(false);
    }
  }, []);

  return { ...state, signUp, signIn, signInWithGoogle, resetPassword, signOut };
}
