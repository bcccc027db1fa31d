import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { hostedBackendAnonKey, hostedBackendUrl } from "./config";

let client: SupabaseClient | null = null;

/** The hosted backend's client: PKCE, automatic refresh, session in localStorage. */
export function getSupabase(): SupabaseClient {
  if (!client) {
    if (!hostedBackendUrl) throw new Error("The hosted backend's address is not configured");
    client = createClient(hostedBackendUrl, hostedBackendAnonKey, {
      auth: {
        flowType: "pkce",
        autoRefreshToken: true,
        persistSession: true,
        detectSessionInUrl: false,
        storage: globalThis.localStorage,
      },
    });
  }
  return client;
}

/** For tests: use a stand-in client. */
export function setSupabaseForTests(c: SupabaseClient | null): void {
  client = c;
}
