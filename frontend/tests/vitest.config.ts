// The front-end's test layers that run in Node: the stand-in services' own tests
// and the page tests in Chromium. The page tests use the stand-ins' fixed ports, so
// test files run one after another.
import { defineConfig } from "vitest/config";
import { fileURLToPath } from "node:url";

export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  resolve: {
    alias: { "@": fileURLToPath(new URL("../src", import.meta.url)) },
  },
  test: {
    environment: "node",
    include: ["tests/fakes/**/*.test.ts", "tests/page/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 30_000,
    // Long enough to wait for the stand-ins' ports while another run holds them.
    hookTimeout: 360_000,
    globalSetup: ["tests/support/page-global-setup.ts"],
  },
});
