// Addresses of the remote services, fixed when the front-end is built (the build
// passes them as VITE_* settings).
export const hostedBackendUrl = (import.meta.env.VITE_HOSTED_BACKEND_URL ?? "").replace(/\/+$/, "");
export const hostedBackendAnonKey = import.meta.env.VITE_HOSTED_BACKEND_ANON_KEY ?? "";
export const jobServiceUrl = import.meta.env.VITE_JOB_SERVICE_URL ?? "";

/** The redirect of Google sign-in and of the password-reset e-mail. */
export const AUTH_REDIRECT_URL = "tessaline://auth/callback";

/** The build settings (CMake cache names) behind the page's VITE_* values. */
const SETTINGS = [
  ["VITE_HOSTED_BACKEND_URL", "TESSALINE_BACKEND_URL"],
  ["VITE_HOSTED_BACKEND_ANON_KEY", "TESSALINE_BACKEND_ANON_KEY"],
  ["VITE_JOB_SERVICE_URL", "TESSALINE_JOB_SERVICE_URL"],
] as const;

/** The build settings of the remote services that this build was made without. */
export function missingServiceSettings(env: Record<string, string | undefined> = import.meta.env): string[] {
  return SETTINGS.filter(([page]) => !(env[page] ?? "").trim()).map(([, build]) => build);
}

/** What the sign-in page says when the build has no remote services to talk to. */
export function missingServicesMessage(missing: string[]): string {
  return (
    `This build has no remote services configured: ${missing.join(", ")} ${missing.length === 1 ? "is" : "are"} not set. ` +
    "Build with them set (README, Settings), or start the application with `bash scripts/run.sh`, " +
    "which runs it against the local stand-in services."
  );
}
