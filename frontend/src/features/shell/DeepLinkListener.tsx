import { useEffect } from "react";
import { currentDeepLinks, onDeepLink } from "@/native/shell";
import { AuthService } from "@/services/AuthService";
import { authCallbackCode, deepLinkUrls } from "@/features/auth/deepLink";

let subscribed = false;
// Codes already handed to the exchange in this page load: the launch link can also
// arrive as an event while the page asks for it.
const exchanged = new Set<string>();

/** Handles one "deep-link://new-url" payload: each callback code is exchanged, not awaited. */
export function handleDeepLinkPayload(payload: unknown): void {
  for (const url of deepLinkUrls(payload)) {
    const code = authCallbackCode(url);
    if (!code || exchanged.has(code)) continue;
    exchanged.add(code);
    void AuthService.exchangeCodeForSession(code).then(({ error }) => {
      if (error) console.warn("Sign-in link could not be used:", error);
    });
  }
}

/**
 * Subscribes once per page load (a second mount subscribes nothing), then handles the
 * link the application was started with, if any, as one that arrives while it runs:
 * a sign-in or password-reset link that starts the application signs the user in.
 */
export function DeepLinkListener() {
  useEffect(() => {
    if (subscribed) return;
    subscribed = true;
    onDeepLink((event) => handleDeepLinkPayload(event.payload)).then(
      () =>
        currentDeepLinks().then(
          (urls) => {
            if (urls) handleDeepLinkPayload(urls);
          },
          (error) => console.error("Failed to read the link the application was started with:", error),
        ),
      (error) => {
        subscribed = false;
        console.error("Failed to listen for sign-in links:", error);
      },
    );
  }, []);
  return null;
}

export function resetDeepLinkListenerForTests(): void {
  subscribed = false;
  exchanged.clear();
}
