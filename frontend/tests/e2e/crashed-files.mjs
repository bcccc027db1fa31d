// Reads an end-to-end run's JSON report and prints the test files that failed only
// because their page's web process crashed (a fault inside the web engine during
// playback, see the README), one per line, so that scripts/test.sh runs them once
// more. Prints nothing when any failure has another cause: then nothing is re-run.
import { readFileSync } from "node:fs";

const CRASHED = /\[the page's web process crashed\]|session deleted because of page crash/;
const report = JSON.parse(readFileSync(process.argv[2], "utf8"));
const failed = report.testResults.filter((f) => f.status !== "passed");
const messages = (f) => [f.message ?? "", ...f.assertionResults.filter((a) => a.status === "failed").flatMap((a) => a.failureMessages)].filter(Boolean);
const crashedOnly = failed.every((f) => {
  const m = messages(f);
  return m.length > 0 && m.every((text) => CRASHED.test(text));
});
if (failed.length > 0 && crashedOnly) for (const f of failed) console.log(f.name);
