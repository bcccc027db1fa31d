// Addresses of the remote services, fixed when the front-end is built (the build
// passes them as VITE_* settings).
export const hostedBackendUrl = (import.meta.env.VITE_HOSTED_BACKEND_URL ?? "").replace(/\/+$/, "");
export const hostedBackendAnonKey = import.meta.env.VITE_HOSTED_BACKEND_ANON_KEY ?? "";
export const jobServiceUrl = import.meta.env.VITE_JOB_SERVICE_URL ?? "";

/** The redirect of Google sign-in and of the password-reset e-mail. */
export const AUTH_REDIRECT_URL = "tessaline://auth/callback";
