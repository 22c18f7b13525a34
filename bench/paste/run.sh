#!/usr/bin/env bash
# The program's own overhead of a dictation: key release to paste keys sent, with a stand-in
# engine that answers at once. Starts the built program (main window hidden) with a private home
# in a test desktop of its own, then runs paste_latency_probe, which holds and lets go of right
# Alt and times the paste chord in its own focused window, round by round.
#
#   bench/paste/run.sh [PROGRAM [PROBE]]   defaults: build/zirv, build/bench/paste/paste_latency_probe
#
# Environment: ZIRV_PASTE_ROUNDS (default 20), ZIRV_PASTE_HOLD_MS (default 600).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)

if [ -z "${ZIRV_PASTE_IN_DESKTOP:-}" ]; then
  program=$(realpath -e "${1:-$root/build/zirv}")
  probe=$(realpath -e "${2:-$(dirname "$program")/bench/paste/paste_latency_probe}")
  export ZIRV_PASTE_IN_DESKTOP=1
  exec "$root/scripts/desktop-session" "$0" "$program" "$probe"
fi
program=$1
probe=$2

work=$(mktemp -d /tmp/zirv-paste-bench.XXXXXX)
chmod 700 "$work"
cleanup() {
  stop_program
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "paste bench: $*" >&2; [ -f "$work/out.log" ] && tail -n 30 "$work/out.log" >&2; exit 1; }
. "$here/../program.sh"

make_home "$work/home"
printf '#!/bin/sh\necho "今日は天気です"\n' >"$home/.zirv/bin/whisper-cli"
chmod 755 "$home/.zirv/bin/whisper-cli"

start_program
sleep 3
echo "program: $program"
"$probe" "${ZIRV_PASTE_ROUNDS:-20}" "${ZIRV_PASTE_HOLD_MS:-600}" "今日は天気です" || die "the probe failed"
