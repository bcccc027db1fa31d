#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds and starts the desktop application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
app="$root/build/release/src/shell/tessaline"
if [ -x "$app" ]; then
  "$root/packaging/install-desktop-entry.sh" "$app"
  exec "$app" "$@"
fi
echo "the desktop shell is not built yet; starting tessaline-invoke (JSON lines on stdin)" >&2
exec "$root/build/release/tools/tessaline-invoke" "$@"
