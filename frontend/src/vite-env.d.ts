/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_HOSTED_BACKEND_URL?: string;
  readonly VITE_HOSTED_BACKEND_ANON_KEY?: string;
  readonly VITE_JOB_SERVICE_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
