#!/usr/bin/env bash
# Key press to HUD on screen, the first time after the program's start and later: starts the
# built program (as at login, main window hidden) with a private home in a test desktop of its
# own, waits until it listens for the hotkey, then runs the probe (hud_latency_probe), which
# presses right Alt through XTest and reads the screen until the pill is there, round by round.
# A stand-in engine answers at once, so each dictation ends quickly and the HUD rests again.
#
#   bench/hud/run.sh [PROGRAM [PROBE]]   defaults: build/zirv, build/bench/hud/hud_latency_probe
#
# Environment: ZIRV_HUD_ROUNDS (default 6), ZIRV_HUD_HOLD_MS (how long each key is held, default
# 700), ZIRV_HUD_SETTLE (seconds between the program's readiness and the first press, default 3),
# ZIRV_HUD_COMPOSITOR=0: the desktop runs without a compositing manager, ZIRV_HUD_COLD=1: the
# measured start is the first in the fresh home (no warm-up start before it).
# The figures follow the machine's load (printed with each round): on a busy machine, run it at a
# real-time priority (chrt -r 5 bench/hud/run.sh) to see what an idle one would show.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)

if [ -z "${ZIRV_HUD_IN_DESKTOP:-}" ]; then
  program=$(realpath -e "${1:-$root/build/zirv}")
  probe=$(realpath -e "${2:-$(dirname "$program")/bench/hud/hud_latency_probe}")
  export ZIRV_HUD_IN_DESKTOP=1
  if [ "${ZIRV_HUD_COMPOSITOR:-1}" = 0 ]; then export ZIRV_DESKTOP_COMPOSITOR=0; fi
  exec "$root/scripts/desktop-session" "$0" "$program" "$probe"
fi
program=$1
probe=$2

work=$(mktemp -d /tmp/zirv-hud-bench.XXXXXX)
chmod 700 "$work"
cleanup() {
  stop_program
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "hud bench: $*" >&2; [ -f "$work/out.log" ] && tail -n 30 "$work/out.log" >&2; exit 1; }
. "$here/../program.sh"

make_home "$work/home"
printf '#!/bin/sh\necho "今日は天気です"\n' >"$home/.zirv/bin/whisper-cli"
chmod 755 "$home/.zirv/bin/whisper-cli"

start() {
  start_program
  sleep "${ZIRV_HUD_SETTLE:-3}"
}

# A user's program starts with the per-user caches of the libraries it uses already made (sound
# plug-in registry, fonts, shaders); a fresh home makes them at the first sound or paint. One
# start with one dictation makes them, unless ZIRV_HUD_COLD=1 asks for the very first start.
if [ "${ZIRV_HUD_COLD:-0}" != 1 ]; then
  start
  "$probe" 1 "${ZIRV_HUD_HOLD_MS:-700}" >/dev/null || die "the warm-up start showed no HUD"
  stop_program
fi
start
echo "program: $program; compositor: $([ "${ZIRV_DESKTOP_COMPOSITOR:-1}" = 0 ] && echo none || echo xcompmgr);" \
  "$([ "${ZIRV_HUD_COLD:-0}" = 1 ] && echo "fresh home" || echo "caches made by an earlier start")"
"$probe" "${ZIRV_HUD_ROUNDS:-6}" "${ZIRV_HUD_HOLD_MS:-700}" || die "the probe failed"
