#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs every test: the release build,
# then the address + undefined-behaviour sanitizer build.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the release build only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:suppressions=$root/tests/asan.supp"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

kinds=(release asan)
[ "${1:-}" = "--quick" ] && kinds=(release)

status=0
for kind in "${kinds[@]}"; do
  echo "== building ($kind)" >&2
  "$root/scripts/build.sh" "$kind"
  echo "== testing ($kind)" >&2
  (cd "$root/build/$kind" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
done
exit $status
