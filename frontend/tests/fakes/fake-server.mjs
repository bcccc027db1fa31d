// The plumbing shared by the stand-in services: a loopback HTTP server whose every
// request is logged (times, status, how many ran at once), scripted rules that answer
// errors, delays or never answer at all, and the control endpoints under /__control
// through which tests script the service and read its log. Node's standard library only.
import http from "node:http";
import { createHash, createHmac, randomUUID, timingSafeEqual } from "node:crypto";

export const LOOPBACK = "127.0.0.1";

export class HttpError extends Error {
  constructor(status, body) {
    super(typeof body === "string" ? body : JSON.stringify(body));
    this.status = status;
    this.body = body;
  }
}

export function sha256Hex(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

// ---- JSON Web Tokens (HS256), the hosted backend's access tokens ----

function base64url(data) {
  return Buffer.from(data).toString("base64url");
}

export function signJwt(claims, secret) {
  const head = base64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
  const body = base64url(JSON.stringify(claims));
  const sig = createHmac("sha256", secret).update(`${head}.${body}`).digest("base64url");
  return `${head}.${body}.${sig}`;
}

// The claims of a token signed with `secret` that has not expired, else null.
export function verifyJwt(token, secret, nowSeconds = Date.now() / 1000) {
  if (typeof token !== "string") return null;
  const parts = token.split(".");
  if (parts.length !== 3) return null;
  const expected = createHmac("sha256", secret).update(`${parts[0]}.${parts[1]}`).digest();
  const given = Buffer.from(parts[2], "base64url");
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) return null;
  let claims;
  try {
    claims = JSON.parse(Buffer.from(parts[1], "base64url").toString("utf8"));
  } catch {
    return null;
  }
  if (typeof claims.exp === "number" && claims.exp <= nowSeconds) return null;
  return claims;
}

export function bearerToken(req) {
  const h = req.headers.authorization;
  if (typeof h !== "string") return null;
  const m = /^Bearer\s+(.+)$/i.exec(h.trim());
  return m ? m[1] : null;
}

// ---- bodies ----

export function readBody(req, limit = 256 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > limit) {
        reject(new HttpError(413, { error: "Request body too large" }));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

export function parseJson(bytes) {
  if (bytes.length === 0) return null;
  try {
    return JSON.parse(bytes.toString("utf8"));
  } catch {
    throw new HttpError(400, { error: "Request body is not valid JSON" });
  }
}

// multipart/form-data: text fields and file parts (bytes kept).
export function parseMultipart(bytes, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || "");
  if (!m) throw new HttpError(400, { error: "Missing multipart boundary" });
  const boundary = Buffer.from("--" + (m[1] || m[2]).trim());
  const fields = {};
  const files = [];
  let pos = bytes.indexOf(boundary);
  if (pos < 0) throw new HttpError(400, { error: "Malformed multipart body" });
  for (;;) {
    pos += boundary.length;
    if (bytes.slice(pos, pos + 2).toString() === "--") break;
    pos += 2; // CRLF after the boundary
    const headEnd = bytes.indexOf("\r\n\r\n", pos);
    if (headEnd < 0) throw new HttpError(400, { error: "Malformed multipart body" });
    const head = bytes.slice(pos, headEnd).toString("utf8");
    const next = bytes.indexOf(boundary, headEnd + 4);
    if (next < 0) throw new HttpError(400, { error: "Malformed multipart body" });
    const content = bytes.slice(headEnd + 4, next - 2); // CRLF before the boundary
    const disposition = /content-disposition:([^\r\n]*)/i.exec(head)?.[1] ?? "";
    const name = /\bname="([^"]*)"/i.exec(disposition)?.[1];
    const fileName = /\bfilename="([^"]*)"/i.exec(disposition)?.[1];
    const type = /content-type:\s*([^\r\n]*)/i.exec(head)?.[1]?.trim() ?? null;
    if (fileName !== undefined) files.push({ field: name, fileName, contentType: type, bytes: content });
    else if (name !== undefined) fields[name] = content.toString("utf8");
    pos = next;
  }
  return { fields, files };
}

// ---- scripted rules ----
//
// A rule: { method?, path, status?, body?, error?, hang?, delayMs?, times? }.
// `path` is matched against the request path without its query; "*" stands for one
// path segment's worth of characters, "**" for anything. The first rule that matches
// and still has `times` left (unlimited when absent) applies: it waits `delayMs`, then
// never answers (`hang`), or answers `status` with `body` (or {"error": error}), or,
// with neither, lets the service answer normally.

function globToRegExp(glob) {
  let out = "";
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === "*" && glob[i + 1] === "*") {
      out += ".*";
      i++;
    } else if (c === "*") out += "[^/]*";
    else out += c.replace(/[.+?^${}()|[\]\\]/g, "\\$&");
  }
  return new RegExp(`^${out}$`);
}

export function normaliseRules(rules) {
  if (rules === undefined || rules === null) return [];
  if (!Array.isArray(rules)) throw new HttpError(400, { error: "rules must be an array" });
  return rules.map((r) => {
    if (!r || typeof r.path !== "string") throw new HttpError(400, { error: "every rule needs a path" });
    return { ...r, method: r.method ? String(r.method).toUpperCase() : null, re: globToRegExp(r.path), used: 0 };
  });
}

function findRule(rules, method, path) {
  for (const r of rules) {
    if (r.method && r.method !== method) continue;
    if (!r.re.test(path)) continue;
    if (typeof r.times === "number" && r.used >= r.times) continue;
    r.used++;
    return r;
  }
  return null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- the server ----

// Starts a fake service. `handle(req, ctx)` answers {status, body, headers} (body: an
// object for JSON, a Buffer for bytes, null for none) or throws HttpError; `control`
// answers the service's own control endpoints (path after "/__control/").
// `routeOf(method, path)` names the route for the concurrency counts.
export async function startFakeServer({ name, port, host = LOOPBACK, handle, control, routeOf, cors, onUpgrade, quiet, waitForPortMs = 0 }) {
  const started = performance.now();
  const state = {
    rules: [],
    log: [],
    seq: 0,
    inFlight: 0,
    inFlightByRoute: new Map(),
    maxInFlightByRoute: new Map(),
    hanging: new Set(),
  };
  const now = () => Math.round((performance.now() - started) * 1000) / 1000;

  function headersFor(req, extra) {
    const h = { ...(cors ? cors(req) : {}), ...extra };
    return h;
  }

  function send(req, res, status, body, extra = {}) {
    if (res.writableEnded || res.destroyed) return;
    let payload = null;
    const headers = headersFor(req, extra);
    if (Buffer.isBuffer(body)) {
      payload = body;
      headers["Content-Type"] ??= "application/octet-stream";
    } else if (body !== null && body !== undefined) {
      payload = Buffer.from(JSON.stringify(body));
      headers["Content-Type"] ??= "application/json";
    }
    if (payload) headers["Content-Length"] = payload.length;
    res.writeHead(status, headers);
    res.end(payload ?? undefined);
  }

  async function onControl(req, res, sub) {
    const body = parseJson(await readBody(req)) ?? {};
    if (req.method === "GET" && sub === "log") {
      return send(req, res, 200, {
        requests: state.log,
        maxInFlightByRoute: Object.fromEntries(state.maxInFlightByRoute),
      });
    }
    if (req.method === "POST" && sub === "log/clear") {
      state.log = [];
      state.maxInFlightByRoute.clear();
      return send(req, res, 200, {});
    }
    if (req.method === "POST" && sub === "rules") {
      state.rules = normaliseRules(body.rules);
      return send(req, res, 200, {});
    }
    if (req.method === "POST" && sub === "reset") {
      state.rules = [];
      state.log = [];
      state.maxInFlightByRoute.clear();
      releaseHanging();
      await control?.("reset", body);
      return send(req, res, 200, {});
    }
    if (control) {
      const answer = await control(sub, body, req);
      if (answer !== undefined) return send(req, res, 200, answer);
    }
    throw new HttpError(404, { error: `unknown control endpoint ${req.method} ${sub}` });
  }

  function releaseHanging() {
    for (const res of state.hanging) res.destroy();
    state.hanging.clear();
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, `http://${host}`);
    const path = url.pathname;
    if (path.startsWith("/__control/")) {
      try {
        await onControl(req, res, path.slice("/__control/".length));
      } catch (e) {
        send(req, res, e instanceof HttpError ? e.status : 500, e instanceof HttpError ? e.body : { error: String(e) });
      }
      return;
    }

    const route = routeOf ? routeOf(req.method, path) : `${req.method} ${path}`;
    state.inFlight++;
    const routeCount = (state.inFlightByRoute.get(route) ?? 0) + 1;
    state.inFlightByRoute.set(route, routeCount);
    state.maxInFlightByRoute.set(route, Math.max(state.maxInFlightByRoute.get(route) ?? 0, routeCount));
    const entry = {
      seq: ++state.seq,
      method: req.method,
      path,
      query: Object.fromEntries(url.searchParams),
      route,
      time: new Date().toISOString(),
      startMs: now(),
      endMs: null,
      status: null,
      concurrent: routeCount,
      inFlight: state.inFlight,
      origin: req.headers.origin ?? null,
    };
    state.log.push(entry);
    let done = false;
    const finish = (status) => {
      if (done) return;
      done = true;
      entry.endMs = now();
      if (entry.status === null) entry.status = status;
      state.inFlight--;
      state.inFlightByRoute.set(route, state.inFlightByRoute.get(route) - 1);
    };
    res.on("close", () => finish(res.writableEnded ? res.statusCode : "aborted"));

    try {
      if (req.method === "OPTIONS") return send(req, res, 204, null);
      const rule = findRule(state.rules, req.method, path);
      if (rule?.delayMs) await sleep(rule.delayMs);
      if (rule?.hang) {
        entry.hung = true;
        state.hanging.add(res);
        res.on("close", () => state.hanging.delete(res));
        req.resume();
        return;
      }
      if (rule && (rule.status !== undefined || rule.body !== undefined || rule.error !== undefined)) {
        req.resume();
        entry.scripted = true;
        const body = rule.body !== undefined ? rule.body : rule.error !== undefined ? { error: rule.error } : null;
        return send(req, res, rule.status ?? 500, body);
      }
      const answer = await handle(req, { url, path, entry, send: (s, b, h) => send(req, res, s, b, h) });
      if (answer) send(req, res, answer.status ?? 200, answer.body ?? null, answer.headers ?? {});
    } catch (e) {
      if (!(e instanceof HttpError) && !quiet) console.error(`[${name}]`, e);
      send(req, res, e instanceof HttpError ? e.status : 500, e instanceof HttpError ? e.body : { error: String(e) });
    }
  });
  server.keepAliveTimeout = 2000;
  if (onUpgrade) {
    server.on("upgrade", (req, socket) => {
      const url = new URL(req.url, `http://${host}`);
      state.log.push({
        seq: ++state.seq,
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        route: "upgrade",
        time: new Date().toISOString(),
        startMs: now(),
        endMs: now(),
        status: 503,
        concurrent: 1,
        inFlight: state.inFlight,
        upgrade: true,
      });
      onUpgrade(req, socket);
    });
  }

  // A fixed port held by another run (tests of another checkout on this machine)
  // is waited for, up to `waitForPortMs`.
  const deadline = Date.now() + waitForPortMs;
  let told = false;
  for (;;) {
    try {
      await new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(port ?? 0, host, () => {
          server.off("error", reject);
          resolve();
        });
      });
      break;
    } catch (e) {
      if (e.code !== "EADDRINUSE" || Date.now() > deadline) {
        if (e.code === "EADDRINUSE") e.message = `${name}: port ${port} on ${host} is in use (${e.message})`;
        throw e;
      }
      if (!told) console.error(`[${name}] port ${port} is in use; waiting for it to be free`);
      told = true;
      await sleep(250);
    }
  }
  const address = server.address();
  const url = `http://${host}:${address.port}`;
  return {
    name,
    url,
    port: address.port,
    state,
    async close() {
      releaseHanging();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

export { randomUUID };
