// The sign-in form that index.html shows as plain markup while the scripts load
// (only when nobody is signed in). The sign-in page takes it over when it mounts:
// what was typed, the focused field and Enter pressed meanwhile carry over (its
// buttons take no clicks: they act on the page's own form); any other screen just
// removes it.

export interface StaticSignIn {
  email: string;
  password: string;
  remember: boolean;
  /** The id of the field that had the focus, with its caret. */
  focused: { id: string; start: number | null; end: number | null } | null;
  /** "Sign in" when Enter was pressed in a field of the static form, else null. */
  pressed: string | null;
}

const ID = "boot-sign-in";

function element(): HTMLElement | null {
  return typeof document === "undefined" ? null : document.getElementById(ID);
}

/** What the static form holds now, or null when there is none. Leaves it in place. */
export function readStaticSignIn(): StaticSignIn | null {
  const boot = element();
  if (!boot) return null;
  const field = (id: string) => boot.querySelector<HTMLInputElement>(`#${id}`);
  const active = document.activeElement;
  const focused =
    active instanceof HTMLInputElement && boot.contains(active) && active.id
      ? { id: active.id, start: active.selectionStart, end: active.selectionEnd }
      : null;
  return {
    email: field("signin-email")?.value ?? "",
    password: field("signin-password")?.value ?? "",
    remember: boot.querySelector("[data-boot-remember]")?.getAttribute("aria-checked") !== "false",
    focused,
    pressed: boot.getAttribute("data-boot-pressed"),
  };
}

/** Removes the static form (the page that replaces it is in the same frame). */
export function removeStaticSignIn(): void {
  element()?.remove();
  document.documentElement.classList.remove("boot-sign-in");
}

/** Presses the page's own button with this label (once the page can act on it). */
export function pressAgain(label: string, within: ParentNode = document): boolean {
  const button = [...within.querySelectorAll("button")].find((b) => b.textContent?.trim() === label);
  if (!button || button.disabled) return false;
  button.click();
  return true;
}
