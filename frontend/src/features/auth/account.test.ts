import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AuthChangeEvent, Session, Subscription } from "@supabase/supabase-js";
import { getInitials } from "./initials";
import { readRememberSession, writeRememberSession, REMEMBER_SESSION_KEY, LAST_EMAIL_KEY } from "./authStorage";
import { authCallbackCode, deepLinkUrls } from "./deepLink";
import { platformFromUserAgent, isWindowsUserAgent } from "@/lib/platform";
import {
  authEventsSettled,
  initializeAuth,
  loadUserData,
  resetAccountFlowForTests,
} from "./accountFlow";
import { AuthService } from "@/services/AuthService";
import { useAuthStore } from "@/stores/authStore";
import { registerFlushHook, registerUserChangeReset } from "@/core/userSession";
import { installFakeNative, type FakeNative } from "@/test/fakeNative";
import { createElement } from "react";
import { render, waitFor } from "@testing-library/react";
import { DeepLinkListener, handleDeepLinkPayload, resetDeepLinkListenerForTests } from "@/features/shell/DeepLinkListener";

describe("getInitials", () => {
  it.each([
    ["Ada Lovelace", "AL"],
    ["Ada", "AD"],
    ["  grace   brewster hopper ", "GB"],
    ["x", "X"],
    ["", "TL"],
    ["   ", "TL"],
    [null, "TL"],
    [undefined, "TL"],
    ["ada@example.com", "AD"],
    ["😀 Smile", "😀S"],
    ["𝒜lpha", "𝒜L"],
    ["élodie durand", "ÉD"],
  ])("%j gives %j", (name, initials) => {
    expect(getInitials(name)).toBe(initials);
  });
});

describe("remember-session flag", () => {
  it.each([
    [null, true],
    ["true", true],
    ["false", false],
    ["TRUE", false],
    ["", false],
    ["1", false],
  ])("stored %j reads as %j", (stored, expected) => {
    if (stored !== null) localStorage.setItem(REMEMBER_SESSION_KEY, stored);
    expect(readRememberSession()).toBe(expected);
  });
  it("is written as the texts true and false", () => {
    writeRememberSession(false);
    expect(localStorage.getItem(REMEMBER_SESSION_KEY)).toBe("false");
    writeRememberSession(true);
    expect(localStorage.getItem(REMEMBER_SESSION_KEY)).toBe("true");
  });
});

describe("authCallbackCode", () => {
  it.each([
    ["tessaline://auth/callback?code=abc", "abc"],
    ["tessaline://auth?code=abc", "abc"],
    ["tessaline://elsewhere/auth/callback?code=xyz", "xyz"],
    ["https://example.com/auth/callback?code=k", "k"],
    ["tessaline://auth/callback?code=", null],
    ["tessaline://auth/callback", null],
    ["tessaline://other/callback?code=abc", null],
    ["tessaline://other/auth/callback/extra?code=abc", null],
    ["not a url", null],
    ["", null],
  ])("%j gives %j", (url, code) => {
    expect(authCallbackCode(url)).toBe(code);
  });
  it("reads a payload as an array of URL strings or one string", () => {
    expect(deepLinkUrls(["a", 1, "b"])).toEqual(["a", "b"]);
    expect(deepLinkUrls("a")).toEqual(["a"]);
    expect(deepLinkUrls(null)).toEqual([]);
  });
});

describe("platformFromUserAgent", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows", true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", "macos", false],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "linux", false],
    ["Mozilla/5.0 (X11; CrOS x86_64)", null, false],
    ["Mozilla/5.0 (X11; Linux x86_64) NotWindowsPhone", "linux", false],
    ["", null, false],
  ])("%j is %j", (ua, platform, windowsButtons) => {
    expect(platformFromUserAgent(ua)).toBe(platform);
    expect(isWindowsUserAgent(ua)).toBe(windowsButtons);
  });
});

// ---- the account flow against a scripted client and the fake native channel ----

type Callback = (event: AuthChangeEvent, session: Session | null) => void;

function sessionFor(id: string, email = `${id}@example.com`): Session {
  return {
    access_token: `token-${id}`,
    refresh_token: "r",
    expires_in: 3600,
    token_type: "bearer",
    user: { id, email, app_metadata: {}, user_metadata: {}, aud: "authenticated", created_at: "" },
  } as Session;
}

let fake: FakeNative;
let emitAuth: Callback;

function scriptClient() {
  vi.spyOn(AuthService, "onAuthStateChange").mockImplementation((cb) => {
    emitAuth = cb;
    return { id: "s", callback: cb, unsubscribe: () => {} } as unknown as Subscription;
  });
}

beforeEach(() => {
  resetAccountFlowForTests();
  useAuthStore.setState({ user: null, session: null, profile: null, isLoading: true, isAuthenticated: false });
  fake = installFakeNative();
  scriptClient();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("start-up", () => {
  it("restores a stored session: activates the user before showing it, then loads the profile", async () => {
    vi.spyOn(AuthService, "getSession").mockResolvedValue(sessionFor("u1"));
    vi.spyOn(AuthService, "getProfile").mockResolvedValue({ display_name: "Ada Lovelace" });
    let authenticatedDuringSet: boolean | null = null;
    fake.answer("set_current_user", () => {
      authenticatedDuringSet = useAuthStore.getState().isAuthenticated;
      return null;
    });
    await initializeAuth();
    expect(authenticatedDuringSet).toBe(false);
    expect(fake.commands()).toEqual(["set_current_user", "migrate_legacy_storage_to_user"]);
    expect(fake.calls[0]!.args).toEqual({ userId: "u1" });
    const s = useAuthStore.getState();
    expect(s).toMatchObject({ isLoading: false, isAuthenticated: true });
    expect(s.user?.id).toBe("u1");
    await vi.waitFor(() => expect(useAuthStore.getState().profile?.display_name).toBe("Ada Lovelace"));
  });

  it("with remember-session off discards the stored session without asking for it", async () => {
    localStorage.setItem(REMEMBER_SESSION_KEY, "false");
    const getSession = vi.spyOn(AuthService, "getSession").mockResolvedValue(sessionFor("u1"));
    const signOut = vi.spyOn(AuthService, "signOutLocally").mockResolvedValue({ error: null });
    await initializeAuth();
    expect(signOut).toHaveBeenCalledTimes(1);
    expect(getSession).not.toHaveBeenCalled();
    expect(useAuthStore.getState()).toMatchObject({ isLoading: false, isAuthenticated: false, user: null });
    expect(fake.callsOf("set_current_user")).toHaveLength(0);
  });

  it("stops blocking the screens after 8000 ms, and a late restore still signs in", async () => {
    vi.useFakeTimers();
    let resolve!: (s: Session | null) => void;
    vi.spyOn(AuthService, "getSession").mockReturnValue(new Promise((r) => (resolve = r)));
    vi.spyOn(AuthService, "getProfile").mockResolvedValue(null);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const done = initializeAuth();
    await vi.advanceTimersByTimeAsync(7999);
    expect(useAuthStore.getState().isLoading).toBe(true);
    expect(warn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(warn).toHaveBeenCalledWith("Auth initialization timed out after 8000ms; continuing without blocking UI.");
    expect(useAuthStore.getState().isLoading).toBe(false);
    resolve(sessionFor("late"));
    await done;
    expect(useAuthStore.getState().user?.id).toBe("late");
  });

  it("does not warn when the restore finishes in time", async () => {
    vi.useFakeTimers();
    vi.spyOn(AuthService, "getSession").mockResolvedValue(null);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await initializeAuth();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(warn).not.toHaveBeenCalled();
    expect(useAuthStore.getState().isLoading).toBe(false);
  });

  it.each([
    ["the client fails", () => vi.spyOn(AuthService, "getSession").mockRejectedValue(new Error("offline"))],
    [
      "set_current_user fails",
      () => {
        vi.spyOn(AuthService, "getSession").mockResolvedValue(sessionFor("bad id"));
        fake.fail("set_current_user", "user_id contains unsupported characters");
      },
    ],
  ])("logs 'Failed to get session:' when %s", async (_what, script) => {
    script();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await initializeAuth();
    expect(error.mock.calls.some((c) => c[0] === "Failed to get session:")).toBe(true);
    expect(useAuthStore.getState().isLoading).toBe(false);
  });

  it("logs a failed legacy-storage move and still signs in", async () => {
    vi.spyOn(AuthService, "getSession").mockResolvedValue(sessionFor("u1"));
    vi.spyOn(AuthService, "getProfile").mockResolvedValue(null);
    fake.fail("migrate_legacy_storage_to_user", "Failed to rename: busy");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await initializeAuth();
    expect(error).toHaveBeenCalledWith("Legacy storage migration failed:", "Failed to rename: busy");
    expect(useAuthStore.getState().isAuthenticated).toBe(true);
  });

  it("runs once per page load", async () => {
    const getSession = vi.spyOn(AuthService, "getSession").mockResolvedValue(null);
    await Promise.all([initializeAuth(), initializeAuth()]);
    expect(getSession).toHaveBeenCalledTimes(1);
  });
});

describe("account events", () => {
  async function started() {
    vi.spyOn(AuthService, "getSession").mockResolvedValue(null);
    vi.spyOn(AuthService, "getProfile").mockResolvedValue(null);
    await initializeAuth();
  }

  it("SIGNED_IN stores the last e-mail, activates the user and loads its profile", async () => {
    await started();
    emitAuth("SIGNED_IN", sessionFor("u2", "ada@example.com"));
    await authEventsSettled();
    expect(localStorage.getItem(LAST_EMAIL_KEY)).toBe("ada@example.com");
    expect(fake.commands()).toEqual(["set_current_user", "migrate_legacy_storage_to_user"]);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, isLoading: false });
    expect(AuthService.getProfile).toHaveBeenCalledWith("u2");
  });

  it("TOKEN_REFRESHED activates the same user again without reloading the profile", async () => {
    await started();
    emitAuth("TOKEN_REFRESHED", sessionFor("u2"));
    await authEventsSettled();
    expect(fake.callsOf("set_current_user")).toHaveLength(1);
    expect(AuthService.getProfile).not.toHaveBeenCalled();
    expect(localStorage.getItem(LAST_EMAIL_KEY)).toBeNull();
  });

  it("SIGNED_OUT saves first, then clears the native user, then resets the editor, then the account", async () => {
    await started();
    emitAuth("SIGNED_IN", sessionFor("u3"));
    await authEventsSettled();
    const order: string[] = [];
    let releaseFlush!: () => void;
    const offFlush = registerFlushHook(async () => {
      order.push("flush:start");
      await new Promise<void>((r) => (releaseFlush = r));
      order.push("flush:end");
    });
    const offReset = registerUserChangeReset(() => {
      order.push(`resetForUserChange(authenticated=${useAuthStore.getState().isAuthenticated})`);
    });
    fake.answer("clear_current_user", () => {
      order.push("clear_current_user");
      return null;
    });
    try {
      emitAuth("SIGNED_OUT", null);
      await vi.waitFor(() => expect(order).toEqual(["flush:start"]));
      expect(fake.callsOf("clear_current_user")).toHaveLength(0);
      releaseFlush();
      await authEventsSettled();
      expect(order).toEqual([
        "flush:start",
        "flush:end",
        "clear_current_user",
        "resetForUserChange(authenticated=true)",
      ]);
      expect(useAuthStore.getState()).toMatchObject({ user: null, session: null, isAuthenticated: false, isLoading: false });
    } finally {
      offFlush();
      offReset();
    }
  });

  it("drops a profile that arrives after another user signed in", async () => {
    let answerFirst!: (p: { display_name: string }) => void;
    vi.spyOn(AuthService, "getProfile").mockImplementation((id) =>
      id === "old" ? new Promise((r) => (answerFirst = r)) : Promise.resolve({ display_name: "New User" }),
    );
    useAuthStore.getState().setUser(sessionFor("old").user);
    const slow = loadUserData("old");
    useAuthStore.getState().setUser(sessionFor("new").user);
    await loadUserData("new");
    answerFirst({ display_name: "Old User" });
    await slow;
    expect(useAuthStore.getState().profile?.display_name).toBe("New User");
  });

  it("logs a failed profile hydration", async () => {
    vi.spyOn(AuthService, "getProfile").mockRejectedValue(new Error("boom"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await loadUserData("u");
    expect(error.mock.calls[0]![0]).toBe("Failed to hydrate user data:");
  });
});

describe("deep-link callback", () => {
  beforeEach(() => resetDeepLinkListenerForTests());

  it("exchanges each callback code without waiting, and ignores other links", () => {
    const exchange = vi.spyOn(AuthService, "exchangeCodeForSession").mockResolvedValue({ error: null });
    handleDeepLinkPayload([
      "tessaline://auth/callback?code=one",
      "tessaline://other/x?code=nope",
      "tessaline://x/auth/callback?code=two",
      "::::",
    ]);
    expect(exchange.mock.calls).toEqual([["one"], ["two"]]);
  });
});

describe("the link the application was started with", () => {
  beforeEach(() => resetDeepLinkListenerForTests());

  it("is asked for once the listener is subscribed and signs in as a link that arrives later would", async () => {
    const native = installFakeNative();
    const asked: number[] = [];
    native.answer("plugin:deep-link|get_current", () => {
      asked.push(native.listenerCount("deep-link://new-url"));
      return ["tessaline://auth/callback?code=launch"];
    });
    const exchange = vi.spyOn(AuthService, "exchangeCodeForSession").mockResolvedValue({ error: null });
    render(createElement(DeepLinkListener));
    await waitFor(() => expect(exchange.mock.calls).toEqual([["launch"]]));
    expect(asked).toEqual([1]);  // subscribed first: nothing falls between the two
    // The same link as an event too is not exchanged again; a new one is.
    native.emit("deep-link://new-url", ["tessaline://auth/callback?code=launch"]);
    native.emit("deep-link://new-url", ["tessaline://auth/callback?code=later"]);
    expect(exchange.mock.calls).toEqual([["launch"], ["later"]]);
  });

  it.each([
    ["no launch link", null],
    ["a launch link that is not the callback", ["tessaline://elsewhere?code=x"]],
  ])("%s exchanges nothing", async (_what, links) => {
    const native = installFakeNative();
    native.answer("plugin:deep-link|get_current", links);
    const exchange = vi.spyOn(AuthService, "exchangeCodeForSession").mockResolvedValue({ error: null });
    render(createElement(DeepLinkListener));
    await waitFor(() => expect(native.calls.some((c) => c.cmd === "plugin:deep-link|get_current")).toBe(true));
    await new Promise((r) => setTimeout(r, 10));
    expect(exchange).not.toHaveBeenCalled();
  });
});
