// Stand-in for the hosted backend on loopback, close enough to the real service for
// its JavaScript client: accounts under /auth/v1 (password sign-in, sign-up with
// confirmation, password recovery, the current user, sign-out, token refresh, the
// PKCE code exchange and the Google authorize redirect), the "profiles" table under
// /rest/v1, a refused realtime feed, and the update manifest and packages in public
// storage. E-mails are not sent: their links land in an outbox that tests read
// (GET /__control/outbox) and that is printed to the console.
//
// Control endpoints (besides log, log/clear, rules and reset of fake-server.mjs):
//   POST /__control/users     {email, password, displayName?, avatarUrl?, confirmed?} -> {id}
//   GET  /__control/outbox    -> {messages: [{to, kind, link, code}]}
//   POST /__control/manifest  {manifest} (null removes it)
//   POST /__control/packages  {name, base64}
//   POST /__control/settings  {tokenLifetimeSeconds?, googleUser?: {email, displayName}}
//   GET  /__control/sessions  -> {sessions: [{userId, email, active}]}
import { createHash, randomBytes } from "node:crypto";
import { fileURLToPath } from "node:url";
import {
  HttpError,
  bearerToken,
  parseJson,
  randomUUID,
  readBody,
  signJwt,
  startFakeServer,
  verifyJwt,
} from "./fake-server.mjs";
import { FAKE_HOST, backendPort, tokenSecret } from "./settings.mjs";

const API_VERSION = "2024-01-01";
const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const UPDATE_PREFIX = "/storage/v1/object/public/app-updates/";

// An account's id follows from its address (a name-based UUID, version 5 form), so an
// account seeded or signed up again after a restart is the same user, with the same
// projects.
const ACCOUNT_NAMESPACE = Buffer.from("6f1d2b7a8c3e4f5a9b0c1d2e3f405162", "hex");
function accountId(email) {
  const h = createHash("sha1").update(ACCOUNT_NAMESPACE).update(email).digest();
  h[6] = (h[6] & 0x0f) | 0x50;
  h[8] = (h[8] & 0x3f) | 0x80;
  const x = h.subarray(0, 16).toString("hex");
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

function authError(status, errorCode, msg) {
  return new HttpError(status, { code: status, error_code: errorCode, msg });
}

export async function startHostedBackend({ port = backendPort(), host = FAKE_HOST, secret = tokenSecret(), users = [], quiet = false, waitForPortMs = 0 } = {}) {
  const log = (...a) => quiet || console.log("[fake-backend]", ...a);
  let s;
  const fresh = () => ({
    users: new Map(), // email -> user record
    refresh: new Map(), // refresh token -> {userId, sessionId, revoked}
    sessions: new Map(), // session id -> {userId, active}
    flows: new Map(), // auth code -> {userId, challenge, method, kind}
    outbox: [],
    manifest: null,
    packages: new Map(),
    tokenLifetimeSeconds: 3600,
    googleUser: { email: "grace@example.com", displayName: "Grace Hopper" },
  });
  s = fresh();

  function addUser({ email, password, displayName, avatarUrl, confirmed = true, provider = "email" }) {
    if (typeof email !== "string" || !EMAIL_RE.test(email)) throw new HttpError(400, { error: "a valid email is needed" });
    const key = email.toLowerCase();
    const now = new Date().toISOString();
    const user = {
      id: accountId(key),
      email: key,
      password: password ?? null,
      confirmedAt: confirmed ? now : null,
      createdAt: now,
      provider,
      metadata: displayName ? { full_name: displayName } : {},
      profile: { display_name: displayName ?? null, avatar_url: avatarUrl ?? null },
    };
    s.users.set(key, user);
    return user;
  }
  const seed = () => users.forEach(addUser);
  seed();

  const userById = (id) => [...s.users.values()].find((u) => u.id === id) ?? null;

  function userJson(u) {
    return {
      id: u.id,
      aud: "authenticated",
      role: "authenticated",
      email: u.email,
      email_confirmed_at: u.confirmedAt,
      confirmed_at: u.confirmedAt,
      phone: "",
      last_sign_in_at: u.lastSignInAt ?? null,
      app_metadata: { provider: u.provider, providers: [u.provider] },
      user_metadata: u.metadata,
      identities: [],
      created_at: u.createdAt,
      updated_at: u.createdAt,
      is_anonymous: false,
    };
  }

  function issueSession(u, sessionId = randomUUID()) {
    const iat = Math.floor(Date.now() / 1000);
    const exp = iat + s.tokenLifetimeSeconds;
    u.lastSignInAt = new Date().toISOString();
    const access_token = signJwt(
      { aud: "authenticated", exp, iat, iss: `${server.url}/auth/v1`, sub: u.id, email: u.email, role: "authenticated", session_id: sessionId },
      secret,
    );
    const refresh_token = randomBytes(16).toString("hex");
    s.refresh.set(refresh_token, { userId: u.id, sessionId, revoked: false });
    s.sessions.set(sessionId, { userId: u.id, active: true });
    return { access_token, token_type: "bearer", expires_in: s.tokenLifetimeSeconds, expires_at: exp, refresh_token, user: userJson(u) };
  }

  // The user of a valid access token whose session is still active.
  function userOfRequest(req) {
    const claims = verifyJwt(bearerToken(req), secret);
    if (!claims || claims.role !== "authenticated") return null;
    const session = s.sessions.get(claims.session_id);
    if (!session?.active) return null;
    const u = userById(claims.sub);
    return u ? { user: u, claims } : null;
  }

  function newFlow(u, kind, challenge, method) {
    const code = randomUUID();
    s.flows.set(code, { userId: u.id, challenge: challenge ?? null, method: (method ?? "").toLowerCase(), kind });
    return code;
  }

  function mail(to, kind, redirectTo, code) {
    const target = new URL(redirectTo || "tessaline://auth/callback");
    target.searchParams.set("code", code);
    const link = target.toString();
    s.outbox.push({ to, kind, link, code, time: new Date().toISOString() });
    log(`${kind} e-mail to ${to}: ${link}`);
  }

  function needApiKey(req) {
    if (!req.headers.apikey) throw new HttpError(401, { message: "No API key found in request", hint: "No `apikey` request header or url param was found." });
  }

  async function handleAuth(req, { path, url, entry }) {
    const sub = path.slice("/auth/v1".length);
    if (req.method === "GET" && sub === "/authorize") return authorize(url);
    needApiKey(req);
    const body = req.method === "GET" ? null : parseJson(await readBody(req));
    if (body) entry.body = { ...body, ...(body.password ? { password: "***" } : {}) };

    if (req.method === "GET" && sub === "/settings")
      return { body: { external: { email: true, google: true }, disable_signup: false, mailer_autoconfirm: false } };

    if (req.method === "POST" && sub === "/signup") {
      const email = String(body?.email ?? "").toLowerCase();
      if (!EMAIL_RE.test(email)) throw authError(400, "validation_failed", "Unable to validate email address: invalid format");
      if (typeof body.password !== "string" || body.password.length < 6)
        throw authError(422, "weak_password", "Password should be at least 6 characters.");
      if (s.users.has(email)) throw authError(422, "user_already_exists", "User already registered");
      const u = addUser({ email, password: body.password, displayName: body.data?.full_name, confirmed: false });
      u.metadata = body.data ?? {};
      const code = newFlow(u, "signup", body.code_challenge, body.code_challenge_method);
      mail(email, "signup", url.searchParams.get("redirect_to"), code);
      return { body: userJson(u) };
    }

    if (req.method === "POST" && sub === "/token") {
      const grant = url.searchParams.get("grant_type");
      if (grant === "password") {
        const u = s.users.get(String(body?.email ?? "").toLowerCase());
        if (!u || u.password === null || u.password !== body?.password)
          throw authError(400, "invalid_credentials", "Invalid login credentials");
        if (!u.confirmedAt) throw authError(400, "email_not_confirmed", "Email not confirmed");
        entry.user = u.id;
        return { body: issueSession(u) };
      }
      if (grant === "refresh_token") {
        const r = s.refresh.get(body?.refresh_token);
        if (!r) throw authError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        if (r.revoked || !s.sessions.get(r.sessionId)?.active)
          throw authError(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        r.revoked = true;
        const u = userById(r.userId);
        entry.user = u.id;
        return { body: issueSession(u, r.sessionId) };
      }
      if (grant === "pkce") {
        const flow = s.flows.get(body?.auth_code);
        if (!flow) throw authError(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
        const verifier = String(body?.code_verifier ?? "");
        const expected =
          flow.method === "s256" ? createHash("sha256").update(verifier).digest("base64url") : verifier;
        if (!flow.challenge || expected !== flow.challenge)
          throw authError(403, "bad_code_verifier", "code challenge does not match previously saved code verifier");
        s.flows.delete(body.auth_code);
        const u = userById(flow.userId);
        if (!u.confirmedAt) u.confirmedAt = new Date().toISOString();
        entry.user = u.id;
        return { body: issueSession(u) };
      }
      throw authError(400, "validation_failed", "Unsupported grant type");
    }

    if (req.method === "POST" && sub === "/recover") {
      const email = String(body?.email ?? "").toLowerCase();
      if (!EMAIL_RE.test(email)) throw authError(400, "validation_failed", "Unable to validate email address: invalid format");
      const u = s.users.get(email);
      if (u) mail(email, "recovery", url.searchParams.get("redirect_to"), newFlow(u, "recovery", body.code_challenge, body.code_challenge_method));
      return { body: {} };
    }

    if (req.method === "GET" && sub === "/user") {
      const who = userOfRequest(req);
      if (!who) throw authError(401, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired");
      return { body: userJson(who.user) };
    }

    if (req.method === "POST" && sub === "/logout") {
      const who = userOfRequest(req);
      if (!who) throw authError(401, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired");
      const scope = url.searchParams.get("scope") ?? "global";
      for (const [id, sess] of s.sessions)
        if (sess.userId === who.user.id && (scope === "global" || id === who.claims.session_id)) sess.active = false;
      entry.user = who.user.id;
      return { status: 204 };
    }

    throw new HttpError(404, { code: 404, error_code: "not_found", msg: `${req.method} ${path} is not served here` });
  }

  // Google sign-in: the browser comes here and is sent straight back to the app's
  // redirect with a code, as if the user had signed in at the provider.
  function authorize(url) {
    if (url.searchParams.get("provider") !== "google")
      throw authError(400, "validation_failed", "Unsupported provider: provider is not enabled");
    const redirectTo = url.searchParams.get("redirect_to");
    const challenge = url.searchParams.get("code_challenge");
    if (!redirectTo || !challenge) throw authError(400, "validation_failed", "PKCE flow requires code_challenge and redirect_to");
    const g = s.googleUser;
    const u = s.users.get(g.email.toLowerCase()) ?? addUser({ email: g.email, displayName: g.displayName, provider: "google" });
    const target = new URL(redirectTo);
    target.searchParams.set("code", newFlow(u, "oauth", challenge, url.searchParams.get("code_challenge_method")));
    return { status: 302, headers: { Location: target.toString() } };
  }

  function handleRest(req, { path, url }) {
    needApiKey(req);
    if (path !== "/rest/v1/profiles")
      throw new HttpError(404, { code: "42P01", message: `relation "public.${path.slice(9)}" does not exist`, details: null, hint: null });
    if (req.method !== "GET") throw new HttpError(405, { code: "42501", message: "permission denied for table profiles", details: null, hint: null });
    const who = userOfRequest(req);
    const idFilter = url.searchParams.get("id");
    let rows = [...s.users.values()];
    // Row-level security: a user sees only their own row.
    rows = rows.filter((u) => who && u.id === who.user.id);
    if (idFilter) {
      const m = /^eq\.(.*)$/.exec(idFilter);
      if (!m) throw new HttpError(400, { code: "PGRST100", message: `failed to parse filter (${idFilter})`, details: null, hint: null });
      rows = rows.filter((u) => u.id === m[1]);
    }
    const out = rows.map((u) => ({ id: u.id, ...u.profile, updated_at: u.createdAt }));
    const single = /application\/vnd\.pgrst\.object\+json/.test(req.headers.accept ?? "");
    if (single) {
      if (out.length !== 1)
        throw new HttpError(406, {
          code: "PGRST116",
          details: `The result contains ${out.length} rows`,
          hint: null,
          message: "JSON object requested, multiple (or no) rows returned",
        });
      return { body: out[0] };
    }
    return { body: out };
  }

  function handleStorage(req, { path }) {
    const name = decodeURIComponent(path.slice(UPDATE_PREFIX.length));
    if (name === "latest.json" && s.manifest) return { body: s.manifest };
    if (s.packages.has(name)) return { body: s.packages.get(name) };
    throw new HttpError(404, { statusCode: "404", error: "not_found", message: "Object not found" });
  }

  async function handle(req, ctx) {
    const { path } = ctx;
    if (path.startsWith("/auth/v1/")) return handleAuth(req, ctx);
    if (path.startsWith("/rest/v1/")) return handleRest(req, ctx);
    if (path.startsWith(UPDATE_PREFIX) && req.method === "GET") return handleStorage(req, ctx);
    if (path.startsWith("/realtime/")) throw new HttpError(503, { message: "Realtime is not available on the local stand-in" });
    throw new HttpError(404, { message: `${req.method} ${path} is not served here` });
  }

  async function control(sub, body) {
    switch (sub) {
      case "reset":
        s = fresh();
        seed();
        return {};
      case "users":
        return { id: addUser(body).id };
      case "outbox":
        return { messages: s.outbox };
      case "manifest":
        s.manifest = body.manifest ?? null;
        return {};
      case "packages":
        if (typeof body.name !== "string" || typeof body.base64 !== "string") throw new HttpError(400, { error: "name and base64 are needed" });
        s.packages.set(body.name, Buffer.from(body.base64, "base64"));
        return {};
      case "settings":
        if (body.tokenLifetimeSeconds !== undefined) s.tokenLifetimeSeconds = Number(body.tokenLifetimeSeconds);
        if (body.googleUser) s.googleUser = body.googleUser;
        return {};
      case "sessions":
        return { sessions: [...s.sessions.values()].map((x) => ({ userId: x.userId, email: userById(x.userId)?.email, active: x.active })) };
      default:
        return undefined;
    }
  }

  const cors = (req) => ({
    "Access-Control-Allow-Origin": req.headers.origin ?? "*",
    "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
    "Access-Control-Allow-Headers": req.headers["access-control-request-headers"] ?? "*",
    "Access-Control-Expose-Headers": "x-supabase-api-version, content-range",
    "Access-Control-Max-Age": "600",
    Vary: "Origin",
    "x-supabase-api-version": API_VERSION,
  });

  const server = await startFakeServer({
    name: "fake-backend",
    port,
    host,
    handle,
    control,
    cors,
    quiet,
    waitForPortMs,
    routeOf: (method, path) => `${method} ${path}`,
    onUpgrade: (req, socket) => {
      socket.end("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    },
  });
  return { ...server, addUser, get outbox() { return s.outbox; } };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const b = await startHostedBackend();
  console.log(`[fake-backend] listening on ${b.url}`);
}
