// Serves a built front-end on loopback as the shell does: files by path, and an
// extension-less path that names no file falls back to "/index.html" so that the
// page's routes survive a reload.
import http from "node:http";
import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".ttf": "font/ttf",
  ".mp3": "audio/mpeg",
  ".wasm": "application/wasm",
};

export async function startStaticServer(root, { port = 0, host = "127.0.0.1" } = {}) {
  const base = normalize(root + sep);
  const requests = [];
  async function fileFor(pathname) {
    let decoded;
    try {
      decoded = decodeURIComponent(pathname);
    } catch {
      return null;
    }
    const full = normalize(join(base, decoded));
    if (!full.startsWith(base)) return null;
    try {
      if ((await stat(full)).isFile()) return full;
    } catch {
      // not there
    }
    return extname(decoded) === "" ? join(base, "index.html") : null;
  }
  const server = http.createServer(async (req, res) => {
    const { pathname } = new URL(req.url, `http://${host}`);
    requests.push(pathname);
    const file = req.method === "GET" || req.method === "HEAD" ? await fileFor(pathname) : null;
    if (!file) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("Not Found");
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
      res.end(req.method === "HEAD" ? undefined : body);
    } catch {
      res.writeHead(500);
      res.end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  const { port: actual } = server.address();
  return {
    url: `http://${host}:${actual}`,
    requests,
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(resolve);
    }),
  };
}
