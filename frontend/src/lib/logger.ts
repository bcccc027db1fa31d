/** Console loggers with the fixed prefixes of the front-end's internal failures. */
export interface Logger {
  debug(...args: unknown[]): void;
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

export function logger(prefix: string): Logger {
  return {
    debug: (...args) => console.debug(prefix, ...args),
    info: (...args) => console.info(prefix, ...args),
    warn: (...args) => console.warn(prefix, ...args),
    error: (...args) => console.error(prefix, ...args),
  };
}

export const subtitleLog = logger("[subtitle]");
export const jobPollerLog = logger("[job-poller]");
export const autoTranslateLog = logger("[auto-translate]");
export const syncLog = logger("[sync]");
export const mpvLog = logger("[mpv]");
