#!/usr/bin/env bash
# Cross-check of server_load with real clients: starts a quorvel-server on
# 127.0.0.1 and K `quorvel-client --no-audio --tone --no-link` processes, and
# reports the server's processor time per player from /proc/<pid>/stat over a
# window in the middle of the run. Everything it starts ends by itself.
#
#   bench/real_client_load.sh SERVER_BIN CLIENT_BIN [players=8] [seconds=10]
set -euo pipefail

server_bin=${1:?server binary}
client_bin=${2:?client binary}
players=${3:-8}
seconds=${4:-10}
warm_up=3

log=$(mktemp)
timeout_pid=
client_pids=()
cleanup() {
  for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n $timeout_pid ]]; then kill "$timeout_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT

NO_COLOR=1 timeout $((seconds + warm_up + 20)) "$server_bin" --bind 127.0.0.1:0 \
  --max-clients "$players" >"$log" 2>&1 &
timeout_pid=$!
port=
for _ in $(seq 100); do
  port=$(grep -o 'udp://127.0.0.1:[0-9]*' "$log" | head -1 | cut -d: -f3 || true)
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "no start-up line from the server" >&2; exit 1; }
server_pid=$(pgrep -P "$timeout_pid") # the server, child of its timeout guard

for i in $(seq "$players"); do
  timeout $((seconds + warm_up + 15)) "$client_bin" "127.0.0.1:$port" --name "load$i" \
    --no-audio --tone $((220 + 10 * i)) --no-link --duration $((seconds + warm_up + 2)) \
    >/dev/null 2>&1 </dev/null &
  client_pids+=($!)
done

cpu() { # utime + stime in clock ticks
  awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$server_pid/stat"
}
sleep "$warm_up"
start_ticks=$(cpu)
start_ns=$(date +%s%N)
sleep "$seconds"
end_ticks=$(cpu)
end_ns=$(date +%s%N)
rss=$(awk '/VmRSS/ { print $2 }' "/proc/$server_pid/status")

awk -v t="$((end_ticks - start_ticks))" -v hz="$(getconf CLK_TCK)" \
  -v ns="$((end_ns - start_ns))" -v k="$players" -v rss="$rss" 'BEGIN {
  share = t / hz / (ns / 1e9)
  printf "real clients %d: server %.2f%% of a core, %.2f us per player per frame, " \
         "%.3f ms per player-second, RSS %d KiB\n",
         k, share * 100, share / k / 400 * 1e6, share / k * 1e3, rss
}'
