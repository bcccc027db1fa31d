// Fixed loopback addresses of the stand-in services. The front-end's test build is
// made with these addresses; each can be moved with its environment variable.
export const FAKE_HOST = "127.0.0.1";
export const DEFAULT_BACKEND_PORT = 54321;
export const DEFAULT_JOB_SERVICE_PORT = 54322;

function portFrom(value, fallback) {
  if (value === undefined || value === "") return fallback;
  const n = Number(value);
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`not a port number: ${value}`);
  return n;
}

export const backendPort = () => portFrom(process.env.TESSALINE_FAKE_BACKEND_PORT, DEFAULT_BACKEND_PORT);
export const jobServicePort = () => portFrom(process.env.TESSALINE_FAKE_JOB_SERVICE_PORT, DEFAULT_JOB_SERVICE_PORT);

// The key both stand-ins use for access tokens: the hosted backend signs them and the
// job service checks them, as the real job service checks the backend's tokens.
// Only ever used on loopback.
export const tokenSecret = () => process.env.TESSALINE_FAKE_TOKEN_SECRET || "tessaline-local-services-token-key";
