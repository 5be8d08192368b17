#!/usr/bin/env bash
# The library index, in two parts:
#   1. a synthetic library of about 100 000 videos (SCALE, default 5, times the listing
#      benchmark's): how soon the index is complete after the server starts, the indexed answers
#      beside a bare walk of the tree, the resident size after listing everything, and how soon
#      changes on disk show (kelloma_library_bench index);
#   2. the 20 000-video library behind a slow file system (bench/slowfs.py: a FUSE pass-through
#      adding SLOW_MS, default 1, to every directory read and file-information call, as a network
#      drive does): ping and the admin status against the same library read directly.
# Needs python3, curl and, for part 2, FUSE with python3-fusepy (scripts/setup --tools); part 2 is
# left out with a note when FUSE cannot mount here, and with SLOW=0. BUILD as in bench/run.sh; WORK
# (default a fresh temporary folder) is removed at the end unless KEEP_WORK=1.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/bench}
SCALE=${SCALE:-5}
SLOW_MS=${SLOW_MS:-1}
WORK=${WORK:-$(mktemp -d /tmp/kelloma-index.XXXXXX)}
mkdir -p "$WORK"
server_bin=$BUILD/kelloma-server
library_bench=$BUILD/bench/kelloma_library_bench

server_pid=""
mounted=""
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  # A server in the middle of a slow read may take its time; the mount cannot go while it runs.
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
cleanup() {
  set +e
  [[ -n "$server_pid" ]] && stop_server
  [[ -n "$mounted" ]] && fusermount -uz "$mounted"  # lazily: the last reader may still be ending
  [[ "${KEEP_WORK:-0}" == 1 ]] || rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The files the benchmark adds are no videos: an instant stand-in ffprobe keeps their probes from
# loading the machine while the changes are timed.
mkdir -p "$WORK/bin"
cat >"$WORK/bin/ffprobe" <<'PROBE'
#!/bin/sh
printf '{"streams":[{"width":3840,"height":1920}],"format":{"duration":"3600.5"}}'
PROBE
chmod +x "$WORK/bin/ffprobe"

# Starts the server with HOME $1 on a fresh port; sets port, server_pid.
launch_server() {
  port=$(free_port)
  HOME="$1" PATH="$WORK/bin:$PATH" "$server_bin" --no-tray --addr "127.0.0.1:$port" \
    2>"$1/server.log" &
  server_pid=$!
}
# Until the log of the server with HOME $1 holds the line of its first index.
wait_index_logged() {
  until grep -q "library index of" "$1/server.log"; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "bench: the server ended; its log:" >&2
      cat "$1/server.log" >&2
      exit 1
    fi
    sleep 0.02
  done
}
# launch_server, then waits until it answers.
start_server() {
  launch_server "$1"
  for _ in $(seq 600); do
    curl -fs "http://127.0.0.1:$port/api/ping" >/dev/null && return 0
    sleep 0.1
  done
  echo "bench: the server did not start; its log:" >&2
  cat "$1/server.log" >&2
  exit 1
}
index_state() {
  curl -fs "http://127.0.0.1:$port/api/admin/status" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["roots"][0]["index"])'
}
wait_index() {  # until the first root's index is in state $1
  until [[ "$(index_state)" == "$1" ]]; do sleep 0.2; done
}
# The median time of 21 requests of $1 in milliseconds.
request_ms() {
  for _ in $(seq 21); do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port$1"
  done | median | awk '{printf "%.2f", $1 * 1000}'
}

echo "== the index of a library of about $((SCALE * 20)) 000 videos"
"$library_bench" make "$WORK/big" "$SCALE"
# Written back first: a library still being flushed to the disk would time the disk, not the walk.
sync
# Timed by the server's log line: until the index is complete, every ping or status poll is a
# walk of its own beside the index's.
started=$(date +%s.%N)
launch_server "$WORK/big/home"
wait_index_logged "$WORK/big/home"
built=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f", e - s}')
until curl -fs "http://127.0.0.1:$port/api/ping" >/dev/null; do sleep 0.1; done
wait_index watching
walk_s=$( { TIMEFORMAT=%R; time find "$WORK/big/lib" -printf '%s\n' >/dev/null; } 2>&1)
awk -v b="$built" -v w="$walk_s" 'BEGIN {
  printf "index complete %.2f s after the server started; one find of the tree, ", b
  printf "with a stat of every entry, %.2f s (%.2fx)\n", w, b / w }'
"$library_bench" index "$port" "$WORK/big" "$server_pid" "${RUNS:-5}" || true
stop_server

[[ "${SLOW:-1}" == 0 ]] && exit 0
echo
echo "== behind a slow file system (${SLOW_MS} ms a directory read or file look-up)"
"$library_bench" make "$WORK/slow" 1 >/dev/null
mkdir -p "$WORK/slow/mnt"
bench/slowfs.py "$WORK/slow/lib" "$WORK/slow/mnt" "$SLOW_MS" 2>"$WORK/slowfs.log" &
for _ in $(seq 50); do
  mountpoint -q "$WORK/slow/mnt" && break
  sleep 0.1
done
if ! mountpoint -q "$WORK/slow/mnt"; then
  echo "  left out: FUSE cannot mount here ($(tail -1 "$WORK/slowfs.log"))"
  exit 0
fi
mounted="$WORK/slow/mnt"
start_server "$WORK/slow/home"
wait_index watching
direct_ping=$(request_ms /api/ping)
direct_status=$(request_ms /api/admin/status)
stop_server
config="$WORK/slow/home/.local/share/kelloma/config.json"
python3 - "$config" "$mounted" <<'ROOT'
import json, sys
cfg = json.load(open(sys.argv[1]))
cfg["roots"][0]["dir"] = sys.argv[2]
json.dump(cfg, open(sys.argv[1], "w"), indent=2)
ROOT
started=$(date +%s.%N)
launch_server "$WORK/slow/home"
wait_index_logged "$WORK/slow/home"
built=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - s}')
until curl -fs "http://127.0.0.1:$port/api/ping" >/dev/null; do sleep 0.1; done
wait_index "polling: network drive"
slow_ping=$(request_ms /api/ping)
slow_status=$(request_ms /api/admin/status)
walk_s=$( { TIMEFORMAT=%R; time find "$mounted" -printf '%s\n' >/dev/null; } 2>&1)
echo "  index of the slow root complete ${built} s after start; one find of it takes ${walk_s} s"
awk -v d="$direct_ping" -v s="$slow_ping" 'BEGIN {
  printf "  /api/ping:         %6.2f ms slow, %6.2f ms direct (%.2fx)\n", s, d, s / d }'
awk -v d="$direct_status" -v s="$slow_status" 'BEGIN {
  printf "  /api/admin/status: %6.2f ms slow, %6.2f ms direct (%.2fx)\n", s, d, s / d }'
