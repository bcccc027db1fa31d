// Account values kept in the page's local storage (per machine, not per user).
export const LAST_EMAIL_KEY = "tessaline.auth.last-email";
export const REMEMBER_SESSION_KEY = "tessaline.auth.remember-session";

/** Absent means true; any text other than "true" means false. */
export function readRememberSession(storage: Storage = localStorage): boolean {
  const value = storage.getItem(REMEMBER_SESSION_KEY);
  return value === null || value === "true";
}

export function writeRememberSession(remember: boolean, storage: Storage = localStorage): void {
  storage.setItem(REMEMBER_SESSION_KEY, remember ? "true" : "false");
}

export function readLastEmail(storage: Storage = localStorage): string {
  return storage.getItem(LAST_EMAIL_KEY) ?? "";
}

export function writeLastEmail(email: string, storage: Storage = localStorage): void {
  storage.setItem(LAST_EMAIL_KEY, email);
}
