// End-to-end tests of the desktop application's test build under Xvfb, driven by
// WebKitWebDriver, against the stand-in services on their fixed ports. The test
// build is TESSALINE_TEST_APP (scripts/test.sh passes the release tree's).
import { defineConfig } from "vitest/config";
import { fileURLToPath } from "node:url";

export default defineConfig({
  root: fileURLToPath(new URL("../..", import.meta.url)),
  test: {
    environment: "node",
    include: ["tests/e2e/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    // Long enough to wait for the stand-ins' ports while another run holds them.
    hookTimeout: 360_000,
  },
});
