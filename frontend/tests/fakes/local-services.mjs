// Starts both stand-in services on their fixed loopback ports and keeps them running
// until interrupted:
//   node frontend/tests/fakes/local-services.mjs [--user EMAIL:PASSWORD[:NAME]]... [--quiet]
// Prints one line "local services ready <backend url> <job service url>" once both
// listen. The test layers import startLocalServices() instead.
import { fileURLToPath } from "node:url";
import { startHostedBackend } from "./hosted-backend.mjs";
import { startJobService } from "./job-service.mjs";

export async function startLocalServices(options = {}) {
  const backend = await startHostedBackend(options.backend ?? {});
  let jobService;
  try {
    jobService = await startJobService(options.jobService ?? {});
  } catch (e) {
    await backend.close();
    throw e;
  }
  return {
    backend,
    jobService,
    async close() {
      await Promise.all([backend.close(), jobService.close()]);
    },
  };
}

// A small client of the control endpoints, for tests.
export function controlClient(baseUrl) {
  async function call(method, sub, body) {
    const res = await fetch(`${baseUrl}/__control/${sub}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const value = text ? JSON.parse(text) : null;
    if (!res.ok) throw new Error(`control ${sub}: ${res.status} ${text}`);
    return value;
  }
  return {
    get: (sub) => call("GET", sub),
    post: (sub, body = {}) => call("POST", sub, body),
    reset: () => call("POST", "reset", {}),
    rules: (rules) => call("POST", "rules", { rules }),
    log: async () => (await call("GET", "log")).requests,
  };
}

function parseUser(text) {
  const [email, password, ...name] = text.split(":");
  if (!email || !password) throw new Error(`--user needs EMAIL:PASSWORD[:NAME], got ${text}`);
  return { email, password, displayName: name.length ? name.join(":") : undefined };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const users = [];
  let quiet = false;
  for (let i = 0; i < args.length; i++) {
    if (args[i] === "--user") users.push(parseUser(args[++i] ?? ""));
    else if (args[i] === "--quiet") quiet = true;
    else {
      console.error(`unknown argument: ${args[i]}`);
      process.exit(2);
    }
  }
  let services;
  try {
    services = await startLocalServices({ backend: { users, quiet }, jobService: { quiet } });
  } catch (e) {
    console.error(`the local services could not start: ${e.message}`);
    process.exit(1);
  }
  console.log(`local services ready ${services.backend.url} ${services.jobService.url}`);
  for (const u of users) console.log(`[fake-backend] account ${u.email} (password as given)`);
  const stop = async () => {
    await services.close();
    process.exit(0);
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}
