import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "@/stores/authStore";
import { withSignInForm } from "./signInMarkup";
import { readStaticSignIn } from "./staticSignIn";

const indexHtml = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../index.html"), "utf8");

/** Loads index.html as the build makes it and runs its inline scripts, as a start does. */
function start(path: string, stored: Record<string, string>) {
  history.replaceState(null, "", path);
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  const parsed = new DOMParser().parseFromString(withSignInForm(indexHtml), "text/html");
  document.documentElement.className = "";
  document.head.innerHTML = parsed.head.innerHTML;
  document.body.innerHTML = parsed.body.innerHTML;
  for (const script of document.querySelectorAll("script:not([src])")) (0, eval)(script.textContent ?? "");
  return document.getElementById("boot-sign-in");
}

const field = (id: string) => document.getElementById(id) as HTMLInputElement;

describe("the sign-in form that index.html shows before the scripts", () => {
  beforeEach(() => {
    vi.stubGlobal("matchMedia", () => ({ matches: false }));
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    document.documentElement.className = "";
    document.head.innerHTML = "";
  });

  it("on a first start is the page's own form, taking typing, with Enter kept for the page", () => {
    const initial = { ...useAuthStore.getInitialState() };
    const boot = start("/", {});
    expect(boot).not.toBeNull();
    expect(location.pathname).toBe("/auth");
    expect(document.documentElement.classList.contains("light")).toBe(true);
    // Rendering it changed nothing the page reads later.
    expect(useAuthStore.getInitialState()).toEqual(initial);
    expect(localStorage.length).toBe(0);

    expect(boot!.querySelector("img")!.getAttribute("src")).toBe("/logos/tessaline/TessaLine_black.png");
    expect(boot!.querySelector("h1")!.textContent).toBe("Welcome back");
    for (const id of ["signin-email", "signin-password"]) expect(field(id).disabled).toBe(false);
    // Its buttons take no clicks (they act on the page's form only).
    for (const button of boot!.querySelectorAll("button")) expect(button.style.pointerEvents).toBe("none");

    field("signin-email").value = "ada@example.com";
    const password = field("signin-password");
    password.value = "correct-horse";
    password.focus();
    password.setSelectionRange(3, 3);
    boot!.querySelector("form")!.requestSubmit();
    expect(readStaticSignIn()).toEqual({
      email: "ada@example.com",
      password: "correct-horse",
      remember: true,
      focused: { id: "signin-password", start: 3, end: 3 },
      pressed: "Sign in",
    });
  });

  it("shows what is stored: the dark theme's logo, the last e-mail, Remember me off", () => {
    const boot = start("/projects", {
      theme: "dark",
      "tessaline.auth.last-email": "last@example.com",
      "tessaline.auth.remember-session": "false",
    });
    expect(location.pathname).toBe("/auth");
    expect(boot!.querySelector("img")!.getAttribute("src")).toBe("/logos/tessaline/TessaLine_white.png");
    expect(field("signin-email").value).toBe("last@example.com");
    const remember = document.getElementById("signin-remember")!;
    expect(remember.getAttribute("aria-checked")).toBe("false");
    expect(remember.querySelector("span")!.hidden).toBe(true);
    expect(readStaticSignIn()?.remember).toBe(false);
  });

  it.each([
    ["a kept session", "/", { "sb-local-auth-token": "{}" }, false],
    ["a session that is not kept", "/", { "sb-local-auth-token": "{}", "tessaline.auth.remember-session": "false" }, true],
    ["another page", "/editor/7", {}, false],
  ])("with %s at %s", (_what, path, stored, shown) => {
    const boot = start(path, stored);
    expect(boot !== null).toBe(shown);
    expect(location.pathname).toBe(shown ? "/auth" : path);
  });
});
