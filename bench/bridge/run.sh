#!/usr/bin/env bash
# Runs the page bridge soak inside a private test desktop:
#   bench/bridge/run.sh [--rate CALLS_PER_SECOND] [--seconds N]     (defaults: 1000 calls/s, 60 s)
# Needs a build with -DZIRV_TEST_HOOKS=ON in build/ (or BUILD=folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd -P)
build=${BUILD:-$root/build}
[ -x "$build/bench/bridge/bridge_soak" ] || { echo "build bridge_soak first: ninja -C $build bridge_soak" >&2; exit 1; }
exec "$root/scripts/desktop-session" "$build/bench/bridge/bridge_soak" "$@"
