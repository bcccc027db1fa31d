#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs every test: the release build,
# then the address + undefined-behaviour sanitizer build, then the front-end's three
# layers on the release build (unit tests, page tests in Chromium, end to end in the
# test build under Xvfb).
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the release build only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:suppressions=$root/tests/asan.supp"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/ubsan.supp"

kinds=(release asan)
[ "${1:-}" = "--quick" ] && kinds=(release)

status=0
for kind in "${kinds[@]}"; do
  echo "== building ($kind)" >&2
  extra=()
  # The sanitizer tree embeds the front-end the release tree has just built.
  [ "$kind" = asan ] && [ -f "$root/build/release/frontend/dist-test/index.html" ] &&
    extra=(-DTESSALINE_FRONTEND_PREBUILT="$root/build/release/frontend")
  "$root/scripts/build.sh" "$kind" "${extra[@]}"
  echo "== testing ($kind)" >&2
  (cd "$root/build/$kind" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
done

fe="$root/frontend"
if [ ! -x "$fe/node_modules/.bin/vitest" ]; then
  (cd "$fe" && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "== testing the front-end (unit)" >&2
(cd "$fe" && ./node_modules/.bin/vitest run) || status=1
# The page and end-to-end layers use the stand-in services' fixed loopback ports:
# one such run at a time on this machine.
(
  flock 9
  page_dist="$root/build/release/frontend/dist-test"
  [ -f "$page_dist/index.html" ] && export TESSALINE_PAGE_DIST="$page_dist"
  echo "== testing the front-end (stand-ins and pages in Chromium)" >&2
  (cd "$fe" && ./node_modules/.bin/vitest run --config tests/vitest.config.ts) || exit 1
  echo "== testing the front-end (end to end in the test build)" >&2
  e2e() {
    (cd "$fe" && TESSALINE_TEST_APP="$root/build/release/src/shell/tessaline-test-app" \
      TESSALINE_E2E_OUTPUT="$root/build/release/tests/test-output/e2e" \
      ./node_modules/.bin/vitest run --config tests/e2e/vitest.config.ts \
        --reporter=default --reporter=json --outputFile.json="$report" "$@")
  }
  report="$root/build/release/tests/test-output/e2e-report.json"
  mkdir -p "$(dirname "$report")"
  # A file whose only failures are its page's web process crashing (a fault inside the
  # web engine, which the README names) runs again, at most twice; any other failure
  # stands.
  e2e && exit 0
  for again in 1 2; do
    mapfile -t crashed < <(node "$fe/tests/e2e/crashed-files.mjs" "$report" 2>/dev/null)
    [ ${#crashed[@]} -gt 0 ] || exit 1
    echo "== the page's web process crashed in: ${crashed[*]}; running them again ($again of 2)" >&2
    e2e "${crashed[@]}" && exit 0
  done
  exit 1
) 9>"${TMPDIR:-/tmp}/tessaline-local-services.lock" || status=1
exit $status
