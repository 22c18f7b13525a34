#!/usr/bin/env bash
# What the program costs the speech engine: dictations with the real engine (`whisper-cli` from
# scripts/build-engine) and a generated base-size model, interleaved with runs of the same engine
# alone on the same recording, with the same arguments, nice value and cores (dictation, engine
# alone, dictation, ...). The program (and with it every engine it starts) runs on
# ZIRV_ENGINE_CORES (default the first four); the test desktop, the sound server and this script
# run on the other cores, so what shares the engine's cores is the program and nothing else of the
# bench. Prints, side by side with their goals:
#   1. the engine's run inside the program against the engine alone (median of the pairs' ratios);
#   2. the dictation end to end (from the program's "recording stopped" line to the paste arriving
#      in a target window) against the engine alone;
#   3. the CPU of the program and its processes during the engine's run, and of the web process
#      while recording, with the main window hidden and shown;
#   4. the program at rest after the dictations: its CPU, and every thread that woke more than
#      once a second.
#
#   bench/engine/run.sh [PROGRAM]      PROGRAM: the built zirv (default: build/zirv)
#
# Environment: ZIRV_ENGINE_PAIRS (pairs with the main window hidden, default 8),
# ZIRV_ENGINE_SHOWN_PAIRS (then with the main window shown, default 2), ZIRV_ENGINE_RECORD_SECONDS
# (how long the hotkey is held, default 4), ZIRV_ENGINE_REST_SECONDS (the rest stretch, default 30),
# ZIRV_ENGINE_REST_KEEPALIVE=1 (the test desktop's silent stream keeps playing at rest, so the
# microphone delivers every 10 ms as while other sound plays), ZIRV_ENGINE_CORES (a taskset list,
# default 0-3), ZIRV_ENGINE (the engine; default the one scripts/build-engine builds into
# build/engine/bin), ZIRV_ENGINE_BUILD (the build folder holding the helpers below, default build).
# Every engine run, in the program or alone, goes through the same small wrapper that notes its
# start and end and the program's CPU counters at both; all figures are medians over the runs.
# Needs what scripts/deps installs, and the targets zirv, engine_bench_model, zirv_paste_target
# and zirv_test_engine.
set -euo pipefail


here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
cores=${ZIRV_ENGINE_CORES:-0-3}

if [ -z "${ZIRV_ENGINE_IN_DESKTOP:-}" ]; then
  program=$(realpath -e "${1:-$root/build/zirv}")
  export ZIRV_ENGINE_IN_DESKTOP=1
  # Everything but the program goes to the cores it does not use.
  others=$(python3 - "$cores" "$(nproc)" <<'PY'
import sys
used = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    used.update(range(int(a), int(b or a) + 1))
rest = [str(c) for c in range(int(sys.argv[2])) if c not in used]
print(",".join(rest) or sys.argv[1])
PY
)
  exec taskset -c "$others" "$root/scripts/desktop-session" "$0" "$program"
fi
program=$1
build=${ZIRV_ENGINE_BUILD:-$root/build}
pairs=${ZIRV_ENGINE_PAIRS:-8}
shown_pairs=${ZIRV_ENGINE_SHOWN_PAIRS:-2}
record_secs=${ZIRV_ENGINE_RECORD_SECONDS:-4}
rest_secs=${ZIRV_ENGINE_REST_SECONDS:-30}
engine=${ZIRV_ENGINE:-$build/engine/bin/whisper-cli}
model_maker=$build/bench/engine/engine_bench_model
target_program=$build/tests/support/zirv_paste_target
hz=$(getconf CLK_TCK)
alt_r_keycode=108
for f in "$engine" "$model_maker" "$target_program"; do
  [ -x "$f" ] || { echo "engine bench: $f is missing (build it first)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zirv-engine-bench.XXXXXX)
chmod 700 "$work"
target_pid=
cleanup() {
  [ -n "$target_pid" ] && kill "$target_pid" 2>/dev/null || true
  [ -n "${own_keepalive:-}" ] && kill "$own_keepalive" 2>/dev/null || true
  stop_program
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "engine bench: $*" >&2; [ -f "$work/out.log" ] && tail -n 30 "$work/out.log" >&2; exit 1; }
. "$here/../program.sh"

make_home "$work/home"
"$model_maker" "$home/.zirv/models/ggml-small.bin" || die "no model"
cp "$engine" "$home/.zirv/bin/whisper-cli.real"
mkdir -p "$work/runs"
# The wrapper: the run's label comes from $work/label; before and after the engine it copies the
# CPU counters of the watched processes and their threads (pids in $work/watch) into
# $work/runs/LABEL.{before,after}, and the times into LABEL.times. The program's first run also
# keeps its arguments for the runs alone.
# One snapshot of the watched processes' threads, one line each: "pid switches <the stat line>"
# (switches: voluntary and involuntary context switches; for a thread at rest its wake-ups). One
# process for the whole snapshot, so that it delays the engine's start as little as it can.
cat >"$work/snap.awk" <<'AWK'
FILENAME ~ /^\/proc\/[0-9]+\/stat$/ { split(FILENAME, p, "/"); l = $0; sub(/.*\) /, "", l)
  split(l, f, " "); print "P", p[3], f[12] + f[13]; next }
{ split(FILENAME, p, "/"); tid = p[5]; pid[tid] = p[3] }
FILENAME ~ /\/stat$/ { line[tid] = $0; next }
/ctxt_switches/ { sw[tid] += $2 }
END { for (t in line) print "T", pid[t], sw[t] + 0, line[t] }
AWK
cat >"$home/.zirv/bin/whisper-cli" <<WRAP
#!/bin/sh
read -r label <"$work/label"
snap() {
  files=
  for p in \$(cat "$work/watch"); do files="\$files /proc/\$p/stat /proc/\$p/task/*/stat /proc/\$p/task/*/status"; done
  awk -f "$work/snap.awk" \$files >"$work/runs/\$label.\$1" 2>/dev/null
}
[ -e "$work/args" ] || printf '%s\n' "\$@" >"$work/args"
snap before
start=\$(date +%s%N)
"$home/.zirv/bin/whisper-cli.real" "\$@"
rc=\$?
end=\$(date +%s%N)
snap after
echo "\$start \$end" >"$work/runs/\$label.times"
exit \$rc
WRAP
chmod 755 "$home/.zirv/bin/whisper-cli"
espeak-ng -w "$work/speech.wav" "hello, this is a test of dictation" || die "espeak-ng made no speech"

# Lines with the time they arrived (seconds, microseconds).
stamped() { while IFS= read -r l; do printf '%s %s\n' "$EPOCHREALTIME" "$l"; done; }

start_stamped_program() {
  : >"$work/out.log"
  taskset -c "$cores" "$program" --autostart > >(stamped >>"$work/out.log") 2>&1 &
  zirv_pid=$!
  wait_line "[hotkey] 監視開始" 60
  wait_line "[audio] device=" 60
}

# Everything under the program but the engine wrapper and its engine.
watch_tree() {
  local p out=()
  for p in $(tree | cut -d' ' -f1); do
    case "$(cat /proc/$p/comm 2>/dev/null)" in whisper-cli*|sh) ;; *) out+=("$p") ;; esac
  done
  echo "${out[*]}" >"$work/watch"
}

# The wait polls five times a second and starts one process per look. It runs while the engine
# works inside the program and not while it runs alone, so it must cost next to nothing: polled
# every 10 ms (a grep and a sleep started 100 times a second, on the other cores) it slowed the
# engine by 15-20 % on this virtual machine. The figures come from the stamped lines, not from
# when the wait sees them.
exec {pause_fd}<> <(:)
pause() { read -r -t "$1" -u "$pause_fd" _ || true; }
wait_for_count() {  # wait_for_count FILE TEXT N SECONDS
  local until=$((SECONDS + $4))
  until [ "$(grep -cF -- "$2" "$1")" -ge "$3" ]; do
    [ $SECONDS -lt $until ] || die "no line \"$2\" number $3 within $4 s"
    kill -0 "$zirv_pid" 2>/dev/null || die "the program ended"
    pause 0.2
  done
}

# CPU ticks per process of a snapshot: "pid ticks" (its threads, ended ones included).
process_ticks() { awk '$1 == "P" { print $2, $3 }' "$1"; }
# Per thread: "pid tid name ticks switches".
thread_rows() {
  awk '$1 != "T" { next } { pid = $2; sw = $3; tid = $4; name = $0; sub(/^[^(]*\(/, "", name); sub(/\) .*/, "", name);
         gsub(/ /, "_", name); line = $0; sub(/.*\) /, "", line); split(line, f, " ");
         print pid, tid, name, f[12] + f[13], sw }' "$1"
}
# The threads that used at least 0.1 % of a core or woke more than once a second between two
# snapshots over SECONDS.
busy_threads() {  # busy_threads BEFORE AFTER SECONDS
  awk -v hz="$hz" -v s="$3" '
    FILENAME == ARGV[1] { label[$1] = $2; next }
    FILENAME == ARGV[2] { t0[$2] = $4; w0[$2] = $5; next }
    { cpu = 100 * ($4 - t0[$2]) / hz / s; w = ($5 - w0[$2]) / s
      if (cpu >= 0.1 || w > 1) printf "    %-10s %-18s tid %-8s %6.2f %%  %7.1f wake-ups/s\n", label[$1], $3, $2, cpu, w }' \
    <(names) <(thread_rows "$1") <(thread_rows "$2")
}

# Names of the watched processes: the program, then web processes by start order.
names() {
  local p n=0 comm
  for p in $(cat "$work/watch"); do
    comm=$(cat /proc/$p/comm 2>/dev/null || echo gone)
    if [ "$p" = "$zirv_pid" ]; then echo "$p zirv"
    elif [[ $comm == WebKitWebProces* ]]; then n=$((n + 1)); echo "$p web#$n"
    else echo "$p $comm"; fi
  done
}

# CPU % of one core per watched process and in all between two snapshots over SECONDS:
# "whole P zirv P web#1 P ..." on one line.
cpu_between() {  # cpu_between BEFORE AFTER SECONDS
  LC_ALL=C join <(process_ticks "$1" | LC_ALL=C sort) <(process_ticks "$2" | LC_ALL=C sort) |
    LC_ALL=C join - <(names | LC_ALL=C sort) |
    awk -v hz="$hz" -v s="$3" '{ d = $3 - $2; all += d; row = row sprintf(" %s %.2f", $4, 100 * d / hz / s) }
      END { printf "whole %.2f%s\n", 100 * all / hz / s, row }'
}

snap_now() {  # snap_now FILE: as the wrapper does
  local p files=()
  for p in $(cat "$work/watch"); do files+=(/proc/"$p"/stat /proc/"$p"/task/*/stat /proc/"$p"/task/*/status); done
  awk -f "$work/snap.awk" "${files[@]}" >"$1" 2>/dev/null || true
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
secs_of() { awk '{ printf "%.3f", ($2 - $1) / 1e9 }' "$1"; }

dictations=0
# One dictation: the hotkey held for record_secs while the speech plays; CPU of the processes
# measured over the recording; then the engine's run (by the wrapper) and the paste.
dictate() {  # dictate LABEL
  local label=$1
  dictations=$((dictations + 1))
  echo "$label" >"$work/label"
  xdotool keydown --delay 0 "$alt_r_keycode"
  wait_for_count "$work/out.log" "[hotkey] ▶ 録音開始" "$dictations" 15
  snap_now "$work/runs/$label.rec-before"
  local t0=$EPOCHREALTIME
  paplay -d vsink "$work/speech.wav" &
  local player=$!
  sleep "$record_secs"
  snap_now "$work/runs/$label.rec-after"
  local t1=$EPOCHREALTIME
  wait "$player" || true
  echo "$t0 $t1" >"$work/runs/$label.rec-times"
  xdotool keyup --delay 0 "$alt_r_keycode"
  wait_for_count "$work/target.log" "paste " "$dictations" 300
  # The stop line and the paste, in seconds.
  local stop paste
  stop=$(grep -F "[hotkey] ⏹ 録音停止" "$work/out.log" | sed -n "${dictations}p" | cut -d' ' -f1)
  paste=$(grep -F " paste " "$work/target.log" | sed -n "${dictations}p" | cut -d' ' -f1)
  echo "$stop $paste" >"$work/runs/$label.e2e"
}

alone() {  # alone LABEL: the same engine, arguments, nice value and cores, started from here
  echo "$1" >"$work/label"
  local -a args
  mapfile -t args <"$work/args"
  (cd "$home/.zirv/bin" && nice -n 5 taskset -c "$cores" "$home/.zirv/bin/whisper-cli" "${args[@]}" >/dev/null 2>&1) ||
    die "the engine alone failed"
}

# The paste target takes the keyboard focus; its lines are stamped like the program's.
"$target_program" /dev/stdout bench-target > >(stamped >"$work/target.log") 2>&1 &
target_pid=$!
until grep -q " ready" "$work/target.log" 2>/dev/null; do sleep 0.05; done

start_stamped_program
sleep 5
watch_tree
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); program and engine on cores $cores"

run_pairs() {  # run_pairs PREFIX COUNT
  local i
  for i in $(seq "$2"); do
    dictate "$1d$i"
    sleep 1
    alone "$1a$i"
    sleep 1
    printf '  pair %s%s: engine in the program %s s, alone %s s, end to end %s s (load %s)\n' "$1" "$i" \
      "$(secs_of "$work/runs/$1d$i.times")" "$(secs_of "$work/runs/$1a$i.times")" \
      "$(awk '{ printf "%.3f", $2 - $1 }' "$work/runs/$1d$i.e2e")" "$(cut -d' ' -f1 /proc/loadavg)"
  done
}

echo "main window hidden:"
run_pairs h "$pairs"
load_pairs=$(cut -d' ' -f1-3 /proc/loadavg)

# At rest after the dictations. On a quiet machine nothing plays: the test desktop's keep-alive
# stream (which makes its microphone deliver every 10 ms) is ended for this stretch unless
# ZIRV_ENGINE_REST_KEEPALIVE=1, and a stream of our own plays again for the dictations after it.
if [ "${ZIRV_ENGINE_REST_KEEPALIVE:-0}" = 0 ]; then
  end_desktop_keepalive
fi
sleep 5
snap_now "$work/rest.before"
r0=$EPOCHREALTIME
sleep "$rest_secs"
snap_now "$work/rest.after"
r1=$EPOCHREALTIME
rest_len=$(awk -v a="$r0" -v b="$r1" 'BEGIN { printf "%.2f", b - a }')
load_rest=$(cut -d' ' -f1-3 /proc/loadavg)
if [ "${ZIRV_ENGINE_REST_KEEPALIVE:-0}" = 0 ]; then
  start_own_keepalive
fi

if [ "$shown_pairs" != 0 ]; then
  "$program" >>"$work/second.log" 2>&1 || true
  sleep 5
  # The main window took the focus: the paste goes to the target again, the window stays shown.
  xdotool search --name "zirv paste target" windowfocus --sync >/dev/null 2>&1 || die "could not focus the target"
  watch_tree
  echo "main window shown:"
  run_pairs s "$shown_pairs"
fi

# Figures per run.
ratio_rows() {  # ratio_rows PREFIX COUNT: "inside/alone e2e/alone"
  local i
  for i in $(seq "$2"); do
    local d a e
    d=$(secs_of "$work/runs/$1d$i.times")
    a=$(secs_of "$work/runs/$1a$i.times")
    e=$(awk '{ print $2 - $1 }' "$work/runs/$1d$i.e2e")
    echo "$d $a $e"
  done
}
engine_cpu() {  # engine_cpu LABEL: the watched processes' CPU over that engine run
  cpu_between "$work/runs/$1.before" "$work/runs/$1.after" "$(secs_of "$work/runs/$1.times")"
}
rec_cpu() {
  cpu_between "$work/runs/$1.rec-before" "$work/runs/$1.rec-after" \
    "$(awk '{ print $2 - $1 }' "$work/runs/$1.rec-times")"
}
field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }

rows=$(ratio_rows h "$pairs")
inside=$(awk '{ print $1 }' <<<"$rows" | median)
alone_m=$(awk '{ print $2 }' <<<"$rows" | median)
e2e=$(awk '{ print $3 }' <<<"$rows" | median)
r_inside=$(awk '{ print $1 / $2 }' <<<"$rows" | median)
r_e2e=$(awk '{ print $3 / $2 }' <<<"$rows" | median)
own=$(awk '{ print 1000 * ($3 - $1) }' <<<"$rows" | median)

eng_whole=$(for i in $(seq "$pairs"); do engine_cpu "hd$i"; done | field whole | median)
eng_zirv=$(for i in $(seq "$pairs"); do engine_cpu "hd$i"; done | field zirv | median)
eng_web=$(for i in $(seq "$pairs"); do engine_cpu "hd$i"; done | field "web#1" | median)
alone_whole=$(for i in $(seq "$pairs"); do engine_cpu "ha$i"; done | field whole | median)
rec_hidden=$(for i in $(seq "$pairs"); do rec_cpu "hd$i"; done | field "web#1" | median)
rec_hidden_whole=$(for i in $(seq "$pairs"); do rec_cpu "hd$i"; done | field whole | median)
rest=$(cpu_between "$work/rest.before" "$work/rest.after" "$rest_len")
rest_whole=$(field whole <<<"$rest")

echo
echo "Engine runs in the program and alone, main window hidden ($pairs pairs, load average $load_pairs):"
echo "  engine in the program: median $inside s; alone: median $alone_m s; end to end: median $e2e s"
echo "  own steps (end to end minus the engine's run in the program): median $(printf %.0f "$own") ms"
echo "  during the engine's run in the program: $(for i in $(seq "$pairs"); do engine_cpu "hd$i"; done | sed -n 1p) (first run; % of one core)"
echo "  threads during that run:"
busy_threads "$work/runs/hd1.before" "$work/runs/hd1.after" "$(secs_of "$work/runs/hd1.times")"
echo "  during the engine's run alone, the program at rest: whole median $alone_whole %"
echo "Recording ($record_secs s), main window hidden: $(rec_cpu hd1) (first; % of one core)"
echo "At rest after the dictations ($rest_len s, load average $load_rest; $([ "${ZIRV_ENGINE_REST_KEEPALIVE:-0}" = 0 ] && echo "nothing plays" || echo "the keep-alive stream plays")): $rest"
echo "  threads that woke more than once a second or used 0.1 % of a core:"
busy_threads "$work/rest.before" "$work/rest.after" "$rest_len"

if [ "$shown_pairs" != 0 ]; then
  srows=$(ratio_rows s "$shown_pairs")
  rec_shown=$(for i in $(seq "$shown_pairs"); do rec_cpu "sd$i"; done | field "web#1" | median)
  rec_shown_whole=$(for i in $(seq "$shown_pairs"); do rec_cpu "sd$i"; done | field whole | median)
  s_eng_whole=$(for i in $(seq "$shown_pairs"); do engine_cpu "sd$i"; done | field whole | median)
  s_inside=$(awk '{ print $1 / $2 }' <<<"$srows" | median)
  echo "Main window shown ($shown_pairs pairs): engine in the program / alone median $(printf %.3f "$s_inside");" \
    "whole program during the engine's run median $s_eng_whole %"
  echo "Recording ($record_secs s), main window shown: $(rec_cpu sd1) (first; % of one core)"
fi

echo
echo "| figure | measured | goal |"
echo "|---|---|---|"
printf '| engine in the program / engine alone (median of %s pairs) | %.3f | <= 1.05 |\n' "$pairs" "$r_inside"
printf '| end to end / engine alone (median of %s pairs) | %.3f | <= 1.10 |\n' "$pairs" "$r_e2e"
printf '| program + web processes during the engine run (median) | %s %% (zirv %s %%, web %s %%) | <= 10 %% |\n' \
  "$eng_whole" "$eng_zirv" "$eng_web"
printf '| web process while recording, main window hidden (median) | %s %% (whole %s %%) | <= 10 %% |\n' \
  "$rec_hidden" "$rec_hidden_whole"
if [ "$shown_pairs" != 0 ]; then
  printf '| web process while recording, main window shown (median) | %s %% (whole %s %%) | <= 10 %% |\n' \
    "$rec_shown" "$rec_shown_whole"
fi
printf '| whole program at rest after a dictation | %s %% | <= 0.5 %% |\n' "$rest_whole"
echo "load average: during the pairs $load_pairs; at rest $load_rest; now $(cut -d' ' -f1-3 /proc/loadavg)"
