// The sign-in form that index.html shows before any script has loaded: the sign-in
// page itself, rendered to markup at build time (and by the dev server; see
// vite.config.ts). It is rendered as a first start shows it: nothing stored, nobody
// signed in, the account not loading (so its fields take typing), the light theme.
// index.html's inline script then sets what the stored values change (the logo of
// a dark theme, the last e-mail, Remember me) before the first frame.
import { renderToStaticMarkup } from "react-dom/server";
import { MemoryRouter } from "react-router";
import { ThemeProvider } from "@/features/shell/theme";
import { useAuthStore } from "@/stores/authStore";
import AuthPage from "./AuthPage";

/** An empty local storage, as on a first start. */
const nothingStored: Storage = {
  length: 0,
  clear: () => {},
  getItem: () => null,
  key: () => null,
  removeItem: () => {},
  setItem: () => {},
};

/** The empty place in index.html that the form goes into. */
export const SIGN_IN_SLOT = '<div id="boot-sign-in" style="position: fixed; inset: 0"></div>';

/** index.html with the sign-in form rendered into its place. */
export function withSignInForm(html: string): string {
  if (!html.includes(SIGN_IN_SLOT)) throw new Error(`index.html has no ${SIGN_IN_SLOT}`);
  const markup = renderSignInMarkup();
  return html.replace(SIGN_IN_SLOT, () => SIGN_IN_SLOT.replace("></div>", `>${markup}</div>`));
}

export function renderSignInMarkup(): string {
  const global = globalThis as { localStorage?: Storage };
  const storage = Object.getOwnPropertyDescriptor(global, "localStorage");
  // The server renderer reads a store's initial state, not its current one: for this
  // one synchronous render that state is an account that is not loading.
  const account = useAuthStore.getInitialState();
  const loading = account.isLoading;
  account.isLoading = false;
  Object.defineProperty(global, "localStorage", { value: nothingStored, configurable: true });
  try {
    const markup = renderToStaticMarkup(
      <MemoryRouter initialEntries={["/auth"]}>
        <ThemeProvider>
          <AuthPage />
        </ThemeProvider>
      </MemoryRouter>,
    );
    // React puts a preload of the logo first; which logo to load is the inline
    // script's choice (it depends on the theme).
    return markup.replace(/^(<link rel="preload"[^>]*>)+/, "");
  } finally {
    account.isLoading = loading;
    if (storage) Object.defineProperty(global, "localStorage", storage);
    else delete global.localStorage;
  }
}
