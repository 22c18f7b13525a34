#!/usr/bin/env bash
# What the program costs while it sits in the tray: starts the built program hidden (as at login)
# with a private home inside the test desktop, and measures
#   1. hidden, at rest, before any dictation;
#   2. hidden, at rest, after one dictation (right Alt held through XTest while speech plays into
#      the virtual microphone; a stand-in engine answers with a fixed text);
#   3. with the main window shown (a second launch brings it up), unless ZIRV_IDLE_SHOWN_SECONDS=0;
# and what the program costs while it works: a recording of ZIRV_IDLE_RECORD_SECONDS (default 10)
# and the engine's run of ZIRV_IDLE_ENGINE_SECONDS (default 3; the stand-in engine waits that long
# without using the processor, so all that is measured is the program's own drawing and work), once
# with the main window hidden (this is the dictation before stretch 2) and once with it shown
# (after stretch 3). The recording is measured from the program's "recording started" line, the
# engine's run from the moment the stand-in engine starts.
# For each stretch it prints the CPU use of the program and of each process it started (the web
# processes of its pages, the network process), as % of one core from the utime+stime deltas in
# /proc/PID/stat, and the whole program's PSS (the sum of Pss in /proc/PID/smaps_rollup over the
# program and every process under it) at the end of the stretch, with its anonymous and
# shared-memory part (Pss_Anon + Pss_Shmem): the rest of PSS is the program's share of mapped
# libraries, which shrinks while other programs map the same files (other WebKit programs, tests),
# so compare that part between runs on a busy machine. Beside it, the whole program's USS (the sum of
# Private_Clean + Private_Dirty: what would be freed if the program ended; its library pages count
# only while no other process maps them, so it too is lower while other WebKit programs run).
# Under each process, the threads that used
# at least 0.1 % of a core or switched more than once a second, with their context switches per
# second (for a thread at rest: its wake-ups). A table for notes comes last.
#
#   bench/idle/run.sh [PROGRAM]        PROGRAM: the built zirv (default: build/zirv)
#
# Environment: ZIRV_IDLE_SECONDS (length of stretches 1 and 2, default 60), ZIRV_IDLE_SHOWN_SECONDS
# (stretch 3, default 20), ZIRV_IDLE_SETTLE (seconds left to settle before each stretch, default 5),
# ZIRV_IDLE_KEEPALIVE=0: nothing plays at rest. The test desktop keeps a silent stream playing into
# its sink, so the virtual microphone (the sink's monitor) delivers sound every 10 ms as while
# other audio plays; with 0 that stream is ended at the start and one of our own plays only
# around the dictation, so the microphone idles as on a quiet desktop.
# Needs what scripts/deps installs (Xvfb, PulseAudio, xdotool, espeak-ng). A release build and a
# build with ZIRV_TEST_HOOKS both work; nothing here talks to the program but keys and sound.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)

if [ -z "${ZIRV_IDLE_IN_DESKTOP:-}" ]; then
  program=$(realpath -e "${1:-$root/build/zirv}")
  export ZIRV_IDLE_IN_DESKTOP=1
  exec "$root/scripts/desktop-session" "$0" "$program"
fi
program=$1
rest=${ZIRV_IDLE_SECONDS:-60}
shown_rest=${ZIRV_IDLE_SHOWN_SECONDS:-20}
settle=${ZIRV_IDLE_SETTLE:-5}
record_secs=${ZIRV_IDLE_RECORD_SECONDS:-10}
engine_secs=${ZIRV_IDLE_ENGINE_SECONDS:-3}
keepalive=${ZIRV_IDLE_KEEPALIVE:-1}
hz=$(getconf CLK_TCK)
# Right Alt on the test display's keyboard map. xdotool given the keysym name presses left Alt
# with it, which hides a lone right-side key; given the keycode it sends just that key.
alt_r_keycode=108

work=$(mktemp -d /tmp/zirv-idle.XXXXXX)
chmod 700 "$work"
own_keepalive=
cleanup() {
  if [ -n "$own_keepalive" ]; then kill "$own_keepalive" 2>/dev/null || true; fi
  stop_program
  rm -rf "$work"
}
trap cleanup EXIT

die() { echo "idle bench: $*" >&2; [ -f "$work/out.log" ] && tail -n 30 "$work/out.log" >&2; exit 1; }
. "$here/../program.sh"

# A private home holding a stand-in engine and a model file, so that a dictation runs through.
make_home "$work/home"
# The stand-in engine marks its start (the bench measures the engine's run from there), then waits
# for as long as a real engine would work on a short dictation, and a second more, so that the
# measured stretch ends before the text is pasted.
cat >"$home/.zirv/bin/whisper-cli" <<ENGINE
#!/bin/sh
: >"$work/engine-started"
sleep $engine_secs
sleep 1
echo "今日は天気です"
ENGINE
chmod 755 "$home/.zirv/bin/whisper-cli"
espeak-ng -w "$work/speech.wav" "hello, this is a test of dictation" || die "espeak-ng made no speech"



ticks() {  # ticks PID: utime + stime
  local s fields
  { read -r s <"/proc/$1/stat"; } 2>/dev/null || { echo 0; return; }
  read -r -a fields <<<"${s##*) }"
  echo $((fields[11] + fields[12]))
}

# One "tid name ticks switches" line per thread of PID (switches: context switches, voluntary and
# not; an idle thread's count is its wake-ups).
thread_ticks() {
  local f s fields name sw
  for f in /proc/"$1"/task/[0-9]*/stat; do
    { read -r s <"$f"; } 2>/dev/null || continue
    read -r -a fields <<<"${s##*) }"
    name=${s#*(}
    name=${name%)*}
    sw=$(awk '/ctxt_switches:/ { n += $2 } END { print n + 0 }' "${f%stat}status" 2>/dev/null || echo 0)
    echo "${s%% *} ${name// /_} $((fields[11] + fields[12])) $sw"
  done
}

# "PSS ANON+SHMEM USS" in kB from smaps_rollup. The anonymous and shared-memory part is the
# program's own; the rest (mapped libraries) shrinks when other programs map the same files.
pss_kb() {
  awk '/^Pss:/ { p = $2 } /^Pss_(Anon|Shmem):/ { a += $2 } /^Private_(Clean|Dirty):/ { u += $2 }
       END { print p + 0, a + 0, u + 0 }' \
    "/proc/$1/smaps_rollup" 2>/dev/null || echo 0 0 0
}

# Names the processes: the program, then its web processes in the order they started (the main
# window's page loads before the HUD's), then anything else by its own name.
label_tree() {
  tree | sort -k3,3n -k1,1n | awk -v root="$zirv_pid" '
    $1 == root { print $1, "zirv"; next }
    $2 ~ /^WebKitWebProces/ { web[++n] = $1; next }
    { print $1, $2 }
    END {
      if (n == 1) print web[1], "web(main+HUD)"
      else if (n == 2) { print web[1], "web(main)"; print web[2], "web(HUD)" }
      else for (i = 1; i <= n; i++) print web[i], "web#" i
    }'
}

calc() {  # calc EXPRESSION DECIMALS
  awk "BEGIN { printf \"%.$2f\", $1 }"
}

summary=()
dictations=0
# One dictation, measured twice: the recording (right Alt held through XTest while the speech plays
# into the virtual microphone, then silence) and the engine's run after the key is let go.
dictate() {  # dictate WHERE
  dictations=$((dictations + 1))
  rm -f "$work/engine-started"
  xdotool keydown --delay 0 "$alt_r_keycode"
  wait_for_count "[hotkey] ▶ 録音開始" "$dictations" 15
  paplay -d vsink "$work/speech.wav" &
  local player=$!
  measure "recording, $1" "$record_secs"
  wait "$player" || true
  xdotool keyup --delay 0 "$alt_r_keycode"
  local until=$((SECONDS + 30))
  until [ -e "$work/engine-started" ]; do
    [ $SECONDS -lt $until ] || die "the engine did not start within 30 s"
    sleep 0.01
  done
  measure "engine run, $1" "$engine_secs"
  wait_for_count "[transcribe] 「" "$dictations" 60
}

wait_for_count() {  # wait_for_count TEXT N SECONDS: until TEXT is on N lines
  local until=$((SECONDS + $3))
  until [ "$(grep -cF -- "$1" "$work/out.log")" -ge "$2" ]; do
    [ $SECONDS -lt $until ] || die "no line \"$1\" number $2 within $3 s"
    kill -0 "$zirv_pid" 2>/dev/null || die "the program ended"
    sleep 0.05
  done
}

measure() {  # measure NAME SECONDS
  local name=$1 secs=$2
  local -A before label thread_before switches_before
  local pid lab tid tname tt tsw
  while read -r pid lab; do
    label[$pid]=$lab
    before[$pid]=$(ticks "$pid")
    while read -r tid tname tt tsw; do
      thread_before[$tid]=$tt
      switches_before[$tid]=$tsw
    done < <(thread_ticks "$pid")
  done < <(label_tree)
  local t0 t1
  t0=$(date +%s%N)
  sleep "$secs"
  t1=$(date +%s%N)
  local elapsed total_ticks=0 pss=0 own=0 uss=0 line="" t d kb kb_own kb_uss pct wakes
  elapsed=$(calc "($t1 - $t0) / 1e9" 1)
  printf '\n%s (%s s; load average %s)\n' "$name" "$elapsed" "$(cut -d' ' -f1-3 /proc/loadavg)"
  while read -r pid lab; do
    [ -n "${label[$pid]:-}" ] || lab="$lab(new)"
    t=$(ticks "$pid")
    d=$((t - ${before[$pid]:-0}))
    read -r kb kb_own kb_uss < <(pss_kb "$pid")
    total_ticks=$((total_ticks + d))
    pss=$((pss + kb))
    own=$((own + kb_own))
    uss=$((uss + kb_uss))
    pct=$(calc "100 * $d / $hz / $elapsed" 2)
    printf '  %-22s pid %-8s CPU %6s %%   PSS %6s MB (anon+shm %6s MB)   USS %6s MB\n' "$lab" "$pid" "$pct" \
      "$(calc "$kb / 1024" 1)" "$(calc "$kb_own / 1024" 1)" "$(calc "$kb_uss / 1024" 1)"
    line+=" | $lab $pct %"
    # The threads that used at least 0.1 % of a core or woke more than once a second (new
    # threads count from their start).
    while read -r tid tname tt tsw; do
      d=$((tt - ${thread_before[$tid]:-0}))
      pct=$(calc "100 * $d / $hz / $elapsed" 2)
      wakes=$(calc "($tsw - ${switches_before[$tid]:-0}) / $elapsed" 1)
      if awk "BEGIN { exit !($pct >= 0.1 || $wakes > 1) }"; then
        printf '      thread %-16s tid %-8s %6s %%  %6s switches/s\n' "$tname" "$tid" "$pct" "$wakes"
      fi
    done < <(thread_ticks "$pid")
  done < <(label_tree)
  local total_pct pss_mb own_mb uss_mb
  total_pct=$(calc "100 * $total_ticks / $hz / $elapsed" 2)
  pss_mb=$(calc "$pss / 1024" 0)
  own_mb=$(calc "$own / 1024" 0)
  uss_mb=$(calc "$uss / 1024" 0)
  printf '  %-35s CPU %6s %%   PSS %6s MB (anon+shm %6s MB)   USS %6s MB\n' "whole program" "$total_pct" \
    "$pss_mb" "$own_mb" "$uss_mb"
  summary+=("| $name$line | whole $total_pct % | PSS $pss_mb MB (anon+shm $own_mb MB) | USS $uss_mb MB |")
}

# The test desktop's keep-alive stream: the pacat that scripts/desktop-session, our parent, started.
if [ "$keepalive" = 0 ]; then
  end_desktop_keepalive
  echo "sound at rest: nothing plays (the test desktop's keep-alive stream is ended)"
else
  echo "sound at rest: the test desktop's silent keep-alive stream plays (the microphone delivers every 10 ms)"
fi

start_program
sleep "$settle"
measure "hidden, no dictation yet" "$rest"

if [ "$keepalive" = 0 ]; then
  start_own_keepalive
fi
dictate "main window hidden"
stop_own_keepalive
sleep "$settle"
measure "hidden, after one dictation" "$rest"

if [ "$shown_rest" != 0 ]; then
  "$program" >>"$work/second.log" 2>&1 || true
  sleep "$settle"
  measure "main window shown" "$shown_rest"
  if [ "$keepalive" = 0 ]; then
    start_own_keepalive
  fi
  dictate "main window shown"
fi

echo
echo "program: $program; sound at rest: $([ "$keepalive" = 0 ] && echo nothing plays || echo keep-alive stream)"
for row in "${summary[@]}"; do echo "$row"; done
