// The stand-ins must behave like the services for the clients the front-end uses:
// the hosted backend for its JavaScript client, the job service for the proxy's
// JSON and multipart calls.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { createClient, type SupportedStorage } from "@supabase/supabase-js";
import { startHostedBackend } from "./hosted-backend.mjs";
import { startJobService } from "./job-service.mjs";
import { controlClient } from "./local-services.mjs";
import { createHash } from "node:crypto";
import http from "node:http";

type Started = Awaited<ReturnType<typeof startHostedBackend>>;
let backend: Started;
let jobs: Awaited<ReturnType<typeof startJobService>>;
const ANON_KEY = "local-anon-key";

function memoryStorage(): SupportedStorage & { map: Map<string, string> } {
  const map = new Map<string, string>();
  return {
    map,
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
  };
}

class NoWebSocket {
  constructor() {
    throw new Error("no WebSocket in these tests");
  }
}

function client(storage = memoryStorage(), url = backend.url) {
  return createClient(url, ANON_KEY, {
    auth: { flowType: "pkce", autoRefreshToken: false, persistSession: true, detectSessionInUrl: false, storage },
    // Node 20 has no WebSocket; the realtime feed is exercised in the page tests.
    realtime: { transport: NoWebSocket as never },
  });
}

beforeAll(async () => {
  backend = await startHostedBackend({
    port: 0,
    quiet: true,
    users: [{ email: "ada@example.com", password: "correct-horse", displayName: "Ada Lovelace" }],
  });
  jobs = await startJobService({ port: 0, quiet: true });
});
afterAll(async () => {
  await backend?.close();
  await jobs?.close();
});
beforeEach(async () => {
  await controlClient(backend.url).reset();
  await controlClient(jobs.url).reset();
});

describe("hosted backend stand-in", () => {
  test("password sign-in: a wrong password answers the service's text, the right one a session and the profile", async () => {
    const sb = client();
    const wrong = await sb.auth.signInWithPassword({ email: "ada@example.com", password: "nope" });
    expect(wrong.error?.message).toBe("Invalid login credentials");
    expect(wrong.data.session).toBeNull();

    const ok = await sb.auth.signInWithPassword({ email: "Ada@Example.com", password: "correct-horse" });
    expect(ok.error).toBeNull();
    const user = ok.data.user!;
    expect(user.email).toBe("ada@example.com");
    const { data: session } = await sb.auth.getSession();
    expect(session.session?.access_token).toBeTruthy();

    const profile = await sb.from("profiles").select("*").eq("id", user.id).single();
    expect(profile.error).toBeNull();
    expect(profile.data).toMatchObject({ id: user.id, display_name: "Ada Lovelace", avatar_url: null });
    expect((await sb.auth.getUser()).data.user?.id).toBe(user.id);

    // Another user's row is not visible; single() then reports an error.
    const other = await sb.from("profiles").select("*").eq("id", "someone-else").single();
    expect(other.data).toBeNull();
    expect(other.error?.code).toBe("PGRST116");

    expect((await sb.auth.signOut()).error).toBeNull();
    expect((await sb.auth.getSession()).data.session).toBeNull();
  });

  test("requests without the public key are refused, as the service does", async () => {
    const res = await fetch(`${backend.url}/auth/v1/token?grant_type=password`, {
      method: "POST",
      body: JSON.stringify({ email: "ada@example.com", password: "correct-horse" }),
    });
    expect(res.status).toBe(401);
  });

  test("sign-up sends a confirmation link whose code signs the new user in; sign-in before it is refused", async () => {
    const storage = memoryStorage();
    const sb = client(storage);
    const up = await sb.auth.signUp({
      email: "new@example.com",
      password: "long-enough",
      options: { data: { full_name: "New Person" }, emailRedirectTo: "tessaline://auth/callback" },
    });
    expect(up.error).toBeNull();
    expect(up.data.session).toBeNull();
    expect((await sb.auth.signInWithPassword({ email: "new@example.com", password: "long-enough" })).error?.message).toBe(
      "Email not confirmed",
    );
    const again = await client().auth.signUp({ email: "new@example.com", password: "long-enough" });
    expect(again.error?.message).toBe("User already registered");

    const { messages } = await controlClient(backend.url).get("outbox");
    expect(messages).toHaveLength(1);
    const link = new URL(messages[0].link);
    expect(`${link.protocol}//${link.host}${link.pathname}`).toBe("tessaline://auth/callback");
    const exchanged = await sb.auth.exchangeCodeForSession(link.searchParams.get("code")!);
    expect(exchanged.error).toBeNull();
    expect(exchanged.data.user?.email).toBe("new@example.com");
    expect(exchanged.data.user?.user_metadata).toEqual({ full_name: "New Person" });
  });

  test("an account keeps its id across restarts: seeded, signed up or added, the same address gets the same id", async () => {
    const ids = async (url: string) => {
      const ada = await client(memoryStorage(), url).auth.signInWithPassword({ email: "ada@example.com", password: "correct-horse" });
      const signedUp = await client(memoryStorage(), url).auth.signUp({ email: "Bea@Example.com", password: "long-enough" });
      const added = await controlClient(url).post("users", { email: "cy@example.com", password: "x" });
      const { sessions } = await controlClient(url).get("sessions");
      return { ada: ada.data.user?.id, signedUp: signedUp.data.user?.id, added: added.id, sessions: sessions.map((x: { userId: string }) => x.userId) };
    };
    const before = await ids(backend.url);
    const restarted = await startHostedBackend({
      port: 0,
      quiet: true,
      users: [{ email: "ada@example.com", password: "correct-horse", displayName: "Ada Lovelace" }],
    });
    try {
      expect(await ids(restarted.url)).toEqual(before);
    } finally {
      await restarted.close();
    }
    expect(before.ada).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    expect(before.signedUp).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    expect(new Set([before.ada, before.signedUp, before.added]).size).toBe(3);
    expect(before.sessions).toEqual([before.ada]);
  });

  test("password reset mails a callback link only for a known address; its code needs the same client's verifier", async () => {
    const sb = client();
    expect((await sb.auth.resetPasswordForEmail("nobody@example.com", { redirectTo: "tessaline://auth/callback" })).error).toBeNull();
    expect((await sb.auth.resetPasswordForEmail("ada@example.com", { redirectTo: "tessaline://auth/callback" })).error).toBeNull();
    const { messages } = await controlClient(backend.url).get("outbox");
    expect(messages.map((m: { to: string }) => m.to)).toEqual(["ada@example.com"]);
    const code = new URL(messages[0].link).searchParams.get("code")!;

    // A client without the verifier cannot use the code; the one that asked can.
    const stranger = await client().auth.exchangeCodeForSession(code);
    expect(stranger.error).not.toBeNull();
    const own = await sb.auth.exchangeCodeForSession(code);
    expect(own.error).toBeNull();
    expect(own.data.user?.email).toBe("ada@example.com");
    // A code is used once.
    expect((await sb.auth.exchangeCodeForSession(code)).error).not.toBeNull();
  });

  test("Google sign-in: the authorize address redirects to the app's callback with a code", async () => {
    const sb = client();
    const start = await sb.auth.signInWithOAuth({
      provider: "google",
      options: { redirectTo: "tessaline://auth/callback", skipBrowserRedirect: true },
    });
    expect(start.error).toBeNull();
    const res = await fetch(start.data.url!, { redirect: "manual" });
    expect(res.status).toBe(302);
    const location = new URL(res.headers.get("location")!);
    expect(location.protocol).toBe("tessaline:");
    const signedIn = await sb.auth.exchangeCodeForSession(location.searchParams.get("code")!);
    expect(signedIn.error).toBeNull();
    expect(signedIn.data.user?.email).toBe("grace@example.com");
  });

  test("a refresh token gives a new session once; an expired access token is refused", async () => {
    const post = (grant: string, body: object) =>
      fetch(`${backend.url}/auth/v1/token?grant_type=${grant}`, {
        method: "POST",
        headers: { apikey: ANON_KEY, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
    await controlClient(backend.url).post("settings", { tokenLifetimeSeconds: -10 });
    const session = await (await post("password", { email: "ada@example.com", password: "correct-horse" })).json();
    const res = await fetch(`${backend.url}/auth/v1/user`, {
      headers: { apikey: ANON_KEY, Authorization: `Bearer ${session.access_token}` },
    });
    expect(res.status).toBe(401);
    await controlClient(backend.url).post("settings", { tokenLifetimeSeconds: 3600 });
    const refreshed = await post("refresh_token", { refresh_token: session.refresh_token });
    expect(refreshed.status).toBe(200);
    expect((await refreshed.json()).user.email).toBe("ada@example.com");
    const reused = await post("refresh_token", { refresh_token: session.refresh_token });
    expect(reused.status).toBe(400);
  });

  test("CORS preflight, the realtime refusal and the update manifest", async () => {
    const pre = await fetch(`${backend.url}/auth/v1/token?grant_type=password`, {
      method: "OPTIONS",
      headers: { Origin: "tessaline-app://localhost", "Access-Control-Request-Headers": "apikey,content-type,x-client-info" },
    });
    expect(pre.status).toBe(204);
    expect(pre.headers.get("access-control-allow-origin")).toBe("tessaline-app://localhost");
    expect(pre.headers.get("access-control-allow-headers")).toBe("apikey,content-type,x-client-info");

    const upgrade = await new Promise<string>((resolve, reject) => {
      const req = http.request(`${backend.url}/realtime/v1/websocket?apikey=k&vsn=1.0.0`, {
        headers: { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" },
      });
      req.on("upgrade", () => resolve("upgraded"));
      req.on("response", (res) => resolve(String(res.statusCode)));
      req.on("error", reject);
      req.end();
    });
    expect(upgrade).toBe("503");

    const manifestUrl = `${backend.url}/storage/v1/object/public/app-updates/latest.json`;
    expect((await fetch(manifestUrl)).status).toBe(404);
    const manifest = { version: "9.0.0", notes: "n", pub_date: "2026-01-01T00:00:00Z", platforms: {} };
    await controlClient(backend.url).post("manifest", { manifest });
    await controlClient(backend.url).post("packages", { name: "tessaline.tar.gz", base64: Buffer.from("pkg").toString("base64") });
    expect(await (await fetch(manifestUrl)).json()).toEqual(manifest);
    const pkg = await fetch(`${backend.url}/storage/v1/object/public/app-updates/tessaline.tar.gz`);
    expect(Buffer.from(await pkg.arrayBuffer()).toString()).toBe("pkg");
  }, 15000);

  test("a scripted hang holds the request until reset; a scripted error answers at once", async () => {
    const control = controlClient(backend.url);
    await control.rules([
      { path: "/auth/v1/token", hang: true, times: 1 },
      { method: "GET", path: "/rest/v1/*", status: 503, body: { message: "down" } },
    ]);
    const hung = fetch(`${backend.url}/auth/v1/token?grant_type=password`, { method: "POST", headers: { apikey: "k" } }).then(
      () => "answered",
      () => "dropped",
    );
    const down = await fetch(`${backend.url}/rest/v1/profiles`, { headers: { apikey: "k" } });
    expect(down.status).toBe(503);
    expect(await Promise.race([hung, new Promise((r) => setTimeout(() => r("waiting"), 200))])).toBe("waiting");
    await control.reset();
    expect(await hung).toBe("dropped");
  });
});

describe("job service stand-in", () => {
  async function token() {
    const { data } = await client().auth.signInWithPassword({ email: "ada@example.com", password: "correct-horse" });
    return data.session!.access_token;
  }
  const hex = (s: string) => createHash("sha256").update(s).digest("hex");

  async function call(path: string, init: RequestInit & { token?: string } = {}) {
    const res = await fetch(`${jobs.url}${path}`, {
      ...init,
      headers: { ...(init.token ? { Authorization: `Bearer ${init.token}` } : {}), ...(init.headers ?? {}) },
    });
    return { status: res.status, body: await res.json().catch(() => null) };
  }

  test("a job needs the backend's token, walks the scripted states after its chunks arrive, and serves the scripted words", async () => {
    expect((await call("/subtitles/jobs", { method: "POST", body: "{}" })).status).toBe(401);
    const t = await token();
    await controlClient(jobs.url).post("script", { states: ["processing", { state: "failed_retryable", retryCount: 1 }, "completed"] });
    const create = { projectId: "p1", mediaFingerprint: hex("media"), sourceLanguage: "auto", subtitleOptionsHash: hex("opts") };
    const created = await call("/subtitles/jobs", { method: "POST", token: t, body: JSON.stringify(create) });
    expect(created.body).toMatchObject({ existing: false, state: "awaiting_upload" });
    const { jobId, jobIdentityHash } = created.body;
    const again = await call("/subtitles/jobs", { method: "POST", token: t, body: JSON.stringify(create) });
    expect(again.body).toMatchObject({ jobId, existing: true });

    const chunks = ["chunk zero", "chunk one", "chunk two"];
    const manifest = {
      jobId,
      jobIdentityHash,
      chunks: chunks.map((c, index) => ({ index, key: `${jobId}/chunk_${index}.wav`, sha256: hex(c), sizeBytes: c.length })),
    };
    const posted = await call(`/subtitles/jobs/${jobId}/upload-manifest`, {
      method: "POST",
      token: t,
      body: JSON.stringify({ manifest: JSON.stringify(manifest) }),
    });
    expect(posted.status).toBe(200);
    const upload = (index: number, bytes: string) => {
      const form = new FormData();
      form.append("audio", new Blob([bytes], { type: "audio/wav" }), `chunk_${index}.wav`);
      return call(`/subtitles/jobs/${jobId}/chunks/${index}`, { method: "POST", token: t, body: form });
    };
    expect((await upload(1, "not the chunk")).body).toEqual({ error: "Chunk 1 checksum mismatch" });
    expect((await call(`/subtitles/jobs/${jobId}`, { token: t })).body.state).toBe("awaiting_upload");
    await Promise.all(chunks.map((c, i) => upload(i, c)));

    const states = [];
    for (let i = 0; i < 4; i++) states.push((await call(`/subtitles/jobs/${jobId}`, { token: t })).body);
    expect(states.map((s) => s.state)).toEqual(["processing", "failed_retryable", "completed", "completed"]);
    expect(states[1]).toMatchObject({ retryCount: 1, maxRetryCount: 3, errorCode: "PROCESSING_FAILED" });
    expect(states[2].completedAt).toEqual(expect.any(String));

    const words = await call(`/subtitles/jobs/${jobId}/words`, { token: t });
    expect(words.body).toMatchObject({ version: 1, jobId, sourceLanguage: "auto" });
    const text = words.body.tokens.map((x: { token: string }) => x.token).join("");
    expect(text).toBe("Hello from the stand-in service. This transcript is scripted, not recognised.");
    expect((await call(`/subtitles/jobs/${jobId}/result/download`, { token: t })).body).toMatchObject({
      mediaFingerprint: hex("media"),
      wordTimingRef: expect.any(String),
    });

    const log = await controlClient(jobs.url).log();
    const chunkCalls = log.filter((r: { route: string }) => r.route === "POST /subtitles/jobs/:jobId/chunks/:index");
    expect(chunkCalls).toHaveLength(4);
    expect(chunkCalls[1].body.files[0]).toMatchObject({ field: "audio", fileName: "chunk_0.wav", contentType: "audio/wav" });
    for (const r of log) expect(r.endMs).toBeGreaterThanOrEqual(r.startMs);
    // Another user cannot see the job.
    await controlClient(backend.url).post("users", { email: "eve@example.com", password: "long-enough" });
    const eve = await client().auth.signInWithPassword({ email: "eve@example.com", password: "long-enough" });
    expect((await call(`/subtitles/jobs/${jobId}`, { token: eve.data.session!.access_token })).status).toBe(404);
  });

  test("translation answers the target language in brackets, lists scripted failures, and the log counts requests in flight", async () => {
    const t = await token();
    const control = controlClient(jobs.url);
    await control.post("script", { failGroups: [1], failCode: "RATE_LIMITED" });
    await control.rules([{ path: "/translation/translate", delayMs: 150 }]);
    const body = (groups: string[]) =>
      JSON.stringify({ groups: groups.map((text, groupIndex) => ({ text, groupIndex })), targetLanguage: "fr", sourceLanguage: "en" });
    const answers = await Promise.all([0, 1, 2].map(() => call("/translation/translate", { method: "POST", token: t, body: body(["Hello", "World"]) })));
    expect(answers[0].body).toEqual({
      translations: [{ groupIndex: 0, text: "[fr] Hello" }],
      failedGroups: [{ groupIndex: 1, code: "RATE_LIMITED" }],
    });
    const { maxInFlightByRoute, requests } = await control.get("log");
    expect(maxInFlightByRoute["POST /translation/translate"]).toBe(3);
    expect(requests.map((r: { concurrent: number }) => r.concurrent).sort()).toEqual([1, 2, 3]);

    await control.rules([{ path: "/translation/translate", status: 502, error: "Upstream translator unavailable", times: 1 }]);
    expect((await call("/translation/translate", { method: "POST", token: t, body: body(["x"]) })).body).toEqual({
      error: "Upstream translator unavailable",
    });
    expect((await call("/translation/translate", { method: "POST", token: t, body: body(["x"]) })).status).toBe(200);
  });
});
