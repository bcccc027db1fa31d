import { useEffect } from "react";
import { onDeepLink } from "@/native/shell";
import { AuthService } from "@/services/AuthService";
import { authCallbackCode, deepLinkUrls } from "@/features/auth/deepLink";

let subscribed = false;

/** Handles one "deep-link://new-url" payload: each callback code is exchanged, not awaited. */
export function handleDeepLinkPayload(payload: unknown): void {
  for (const url of deepLinkUrls(payload)) {
    const code = authCallbackCode(url);
    if (!code) continue;
    void AuthService.exchangeCodeForSession(code).then(({ error }) => {
      if (error) console.warn("Sign-in link could not be used:", error);
    });
  }
}

/** Subscribes once per page load; a second mount subscribes nothing. */
export function DeepLinkListener() {
  useEffect(() => {
    if (subscribed) return;
    subscribed = true;
    onDeepLink((event) => handleDeepLinkPayload(event.payload)).catch((error) => {
      subscribed = false;
      console.error("Failed to listen for sign-in links:", error);
    });
  }, []);
  return null;
}

export function resetDeepLinkListenerForTests(): void {
  subscribed = false;
}
