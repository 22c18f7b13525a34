#!/usr/bin/env bash
# Memory over a long day of use, inside a private test desktop (see memory_soak.cpp):
#   bench/memory/run.sh [--dictations N] [--every N] [--dictations-only] [--settle SECONDS]
# (defaults: 1000 dictations, a reading every 100). Needs a build with -DZIRV_TEST_HOOKS=ON in
# build/ (or BUILD=folder): ninja -C build memory_soak
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd -P)
build=${BUILD:-$root/build}
[ -x "$build/bench/memory/memory_soak" ] || { echo "build memory_soak first: ninja -C $build memory_soak" >&2; exit 1; }
exec "$root/scripts/desktop-session" "$build/bench/memory/memory_soak" "$@"
