# Shared by the benchmark scripts that run the built program in a test desktop: sourced after
# `work` (a private folder) is set and `die` is defined. The program's output goes to
# $work/out.log and its process id is kept in `zirv_pid`.

zirv_pid=

# Starts "$program" as at login (main window hidden) and waits until it listens for the hotkey and
# has its microphone.
start_program() {
  : >"$work/out.log"
  "$program" --autostart >>"$work/out.log" 2>&1 &
  zirv_pid=$!
  wait_line "[hotkey] 監視開始" 60
  wait_line "[audio] device=" 60
}

# Ends the program: SIGTERM, then SIGKILL after 5 s.
stop_program() {
  if [ -n "$zirv_pid" ] && kill -0 "$zirv_pid" 2>/dev/null; then
    kill "$zirv_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$zirv_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$zirv_pid" 2>/dev/null || true
  fi
  zirv_pid=
}

# A private home for the program with its folders for the engine and the models; exported as HOME
# and the XDG folders.
make_home() {  # make_home DIR
  home=$1
  mkdir -p "$home/.zirv/bin" "$home/.zirv/models" "$home/.config" "$home/.local/share" "$home/.cache"
  printf 'model' >"$home/.zirv/models/ggml-small.bin"
  export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
}

wait_line() {  # wait_line TEXT SECONDS: waits until the program's output holds TEXT
  local until=$((SECONDS + $2))
  until grep -qF -- "$1" "$work/out.log"; do
    [ $SECONDS -lt $until ] || die "no line \"$1\" within $2 s"
    kill -0 "$zirv_pid" 2>/dev/null || die "the program ended"
    sleep 0.05
  done
}

# The program and every process under it, one "pid comm starttime" line each.
tree() {
  local -A parent comm start
  local f s p rest_ fields
  for f in /proc/[0-9]*/stat; do
    { read -r s <"$f"; } 2>/dev/null || continue
    p=${s%% *}
    rest_=${s##*) }
    read -r -a fields <<<"$rest_"
    parent[$p]=${fields[1]}
    comm[$p]=${s#*(}
    comm[$p]=${comm[$p]%)*}
    start[$p]=${fields[19]}
  done
  local -a queue=("$zirv_pid")
  local i=0 q c
  while [ $i -lt ${#queue[@]} ]; do
    q=${queue[$i]}
    i=$((i + 1))
    [ -n "${comm[$q]:-}" ] || continue
    echo "$q ${comm[$q]// /_} ${start[$q]}"
    for c in "${!parent[@]}"; do
      if [ "${parent[$c]}" = "$q" ]; then queue+=("$c"); fi
    done
  done
  return 0
}

# The test desktop's silent keep-alive stream (the pacat that scripts/desktop-session, the bench's
# parent, started) makes its microphone deliver every 10 ms; a bench that measures a machine where
# nothing plays ends it, and plays one of its own again (`own_keepalive`) when it wants sound back.
end_desktop_keepalive() {
  local f s fields
  for f in /proc/[0-9]*/stat; do
    { read -r s <"$f"; } 2>/dev/null || continue
    read -r -a fields <<<"${s##*) }"
    if [ "${fields[1]}" = "$PPID" ] && [[ $s == *"(pacat)"* ]]; then kill "${s%% *}"; fi
  done
}
own_keepalive=
start_own_keepalive() {
  # As in the test desktop: a running sink makes the recorded timeline follow the clock.
  pacat --playback --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 /dev/zero &
  own_keepalive=$!
  sleep 1
}
stop_own_keepalive() {
  [ -n "$own_keepalive" ] || return 0
  kill "$own_keepalive"
  wait "$own_keepalive" 2>/dev/null || true
  own_keepalive=
}
