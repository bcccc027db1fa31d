#!/usr/bin/env bash
# Builds the front-end into a directory: scripts/build-frontend.sh <out-dir> [mode]
#   mode "production" (default) or "test" (the stand-in services' addresses).
# Installs the pinned packages with `npm ci` first when package-lock.json changed
# since the last install. Several build trees may call this at once: one at a time.
# VITE_* settings come from the environment (CMake passes its cache settings).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-frontend.sh <out-dir> [mode]}
mode=${2:-production}
fe="$root/frontend"
mkdir -p "$out"
out=$(cd "$out" && pwd)

exec 9>"$fe/.build.lock"
flock 9

lock_hash=$(sha256sum "$fe/package-lock.json" | cut -d' ' -f1)
stamp="$fe/node_modules/.tessaline-lock-sha256"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_hash" ]; then
  echo "front-end: npm ci (package-lock.json changed)" >&2
  (cd "$fe" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_hash" >"$stamp"
fi

cd "$fe"
./node_modules/.bin/tsc -b
TESSALINE_FRONTEND_OUT_DIR="$out" ./node_modules/.bin/vite build --mode "$mode" --logLevel warn
test -f "$out/index.html"
