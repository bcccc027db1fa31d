import { describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";

// A build made without the hosted backend's key (the default build).
vi.mock("@/remote/config", async (importOriginal) => {
  const real = await importOriginal<typeof import("@/remote/config")>();
  return {
    ...real,
    hostedBackendUrl: "https://backend.example",
    hostedBackendAnonKey: "",
    missingServiceSettings: () => ["TESSALINE_BACKEND_ANON_KEY"],
  };
});

import AuthPage from "./AuthPage";
import { ThemeProvider } from "@/features/shell/theme";
import { AuthService } from "@/services/AuthService";
import { setSupabaseForTests } from "@/remote/supabase";
import { installFakeNative } from "@/test/fakeNative";

describe("the sign-in page of a build without the remote services' settings", () => {
  it("says which settings are missing, and signing in answers that instead of the client library's message", async () => {
    installFakeNative();
    setSupabaseForTests(null);
    // jsdom has no ResizeObserver; the checkbox primitive measures itself with one.
    vi.stubGlobal("ResizeObserver", class { observe() {} unobserve() {} disconnect() {} });
    render(
      <MemoryRouter initialEntries={["/auth"]}>
        <ThemeProvider>
          <AuthPage />
        </ThemeProvider>
      </MemoryRouter>,
    );
    const notice = await screen.findByTestId("missing-services");
    expect(notice.textContent).toContain("TESSALINE_BACKEND_ANON_KEY is not set");
    const { error } = await AuthService.signIn("ada@example.com", "correct-horse");
    expect(error).toContain("TESSALINE_BACKEND_ANON_KEY is not set");
    expect(error).not.toContain("supabaseKey");
  });
});
