import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { hostedBackendAnonKey, hostedBackendUrl, missingServiceSettings, missingServicesMessage } from "./config";

let client: SupabaseClient | null = null;

/** The hosted backend's client: PKCE, automatic refresh, session in localStorage. */
export function getSupabase(): SupabaseClient {
  if (!client) {
    // Without its address or key the client cannot work; say which setting is missing
    // rather than the library's own message.
    const missing = missingServiceSettings().filter((s) => s !== "TESSALINE_JOB_SERVICE_URL");
    if (missing.length) throw new Error(missingServicesMessage(missing));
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
