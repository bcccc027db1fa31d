#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [release|asan] [cmake settings...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
case "$kind" in
  release) dir="$root/build/release"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    dir="$root/build/asan";    flags=(-DCMAKE_BUILD_TYPE=Debug -DTESSALINE_SANITIZE=ON -DTESSALINE_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
# CMake keeps settings in the tree's cache; this one is reset on every call, so a tree
# embeds its own front-end unless the call names another (TESSALINE_FRONTEND_PREBUILT).
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" -DTESSALINE_FRONTEND_PREBUILT= "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
