#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds and starts the desktop application.
#   scripts/run.sh                   the application against the configured services;
#                                    when the build has none (no hosted-backend key,
#                                    the default), as with --local-services
#   scripts/run.sh --local-services  the stand-in hosted backend and job service on
#                                    127.0.0.1, and the test build made against them
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
local_services=0
if [ "${1:-}" = "--local-services" ]; then
  local_services=1
  shift
fi
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release

# The remote services this build was configured with (CMake cache settings).
setting() { sed -n "s/^$1:[A-Z]*=//p" "$root/build/release/CMakeCache.txt"; }
if [ "$local_services" = 0 ] && [ -z "$(setting TESSALINE_BACKEND_ANON_KEY)" ]; then
  echo "No hosted backend is configured (TESSALINE_BACKEND_ANON_KEY is not set): running against the local" >&2
  echo "stand-in services instead. The README's \"Settings\" says how to build against real ones." >&2
  local_services=1
fi

if [ "$local_services" = 1 ]; then
  app="$root/build/release/src/shell/tessaline-test-app"
  [ -x "$app" ] || { echo "the test build is missing: $app" >&2; exit 1; }
  # The test build is the one that handles "tessaline://" links for now.
  "$root/packaging/install-desktop-entry.sh" "$app"
  log=$(mktemp)
  # A local account to sign in with; sign-up works too (its confirmation link is
  # printed below: open it with xdg-open, or "$app 'tessaline://…'", while the app runs).
  node "$root/frontend/tests/fakes/local-services.mjs" --user "demo@tessaline.test:local-demo:Demo User" >"$log" 2>&1 &
  services=$!
  trap 'kill "$services" 2>/dev/null || true; wait "$services" 2>/dev/null || true; rm -f "$log"' EXIT
  for _ in $(seq 100); do
    grep -q '^local services ready' "$log" && break
    kill -0 "$services" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '^local services ready' "$log" || { cat "$log" >&2; echo "the local services did not start" >&2; exit 1; }
  backend=$(awk '/^local services ready/ { print $4 }' "$log")
  echo "local services: $(grep '^local services ready' "$log" | cut -d' ' -f4-) (sign in as demo@tessaline.test / local-demo)" >&2
  tail -f "$log" >&2 &
  tailer=$!
  trap 'kill "$tailer" "$services" 2>/dev/null || true; wait "$services" 2>/dev/null || true; rm -f "$log"' EXIT
  TESSALINE_TEST_UPDATER_ENDPOINT="$backend/storage/v1/object/public/app-updates/latest.json" "$app" "$@"
  exit $?
fi

app="$root/build/release/src/shell/tessaline"
if [ -x "$app" ]; then
  "$root/packaging/install-desktop-entry.sh" "$app"
  exec "$app" "$@"
fi
echo "the desktop shell is not built yet; starting tessaline-invoke (JSON lines on stdin)" >&2
exec "$root/build/release/tools/tessaline-invoke" "$@"
