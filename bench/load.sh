#!/usr/bin/env bash
# The load test: 200 clients on loopback mixing ping, folder listings, thumbnails, playback
# position posts and 1 MiB ranges of a video (bench/load.lua) for LOAD_SECONDS (default 60)
# against the server of BUILD (default build/bench). Fails on any error reply or broken
# connection, and when the server's threads or resident size have grown once the clients are
# gone (threads back to where they were; resident size within LOAD_RSS_SLACK_MIB, default 32,
# of a first warm-up round). Needs wrk, curl and ffmpeg.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/bench}
seconds=${LOAD_SECONDS:-60}
slack_mib=${LOAD_RSS_SLACK_MIB:-32}
work=$(mktemp -d /tmp/kelloma-load.XXXXXX)
server_pid=""
cleanup() {
  set +e  # the server's exit status on the signal must not cut the clean-up short
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
status_field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

lib="$work/lib"
mkdir -p "$lib"
clips=4
for i in $(seq "$clips"); do
  ffmpeg -v error -f lavfi -i "testsrc=duration=3:size=640x360:rate=25" -pix_fmt yuv420p \
    "$lib/clip$i.mp4"
done
big_size=$((64 * 1024 * 1024))
truncate -s "$big_size" "$lib/big.mp4"

port=$(free_port)
HOME="$work/home" "$BUILD/kelloma-server" --no-tray --addr "127.0.0.1:$port" 2>"$work/server.log" &
server_pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -fs "$base/api/ping" >/dev/null && break; sleep 0.1; done
curl -fs -X POST -H 'Content-Type: application/json' \
  -d "{\"label\":\"Load\",\"dir\":\"$lib\"}" "$base/api/admin/roots" >/dev/null
root=$(curl -fs "$base/api/ping" | python3 -c \
  'import json,sys; print([r["id"] for r in json.load(sys.stdin)["roots"] if r["label"]=="Load"][0])')

round() {  # $1 seconds; prints wrk's summary and fails on errors
  LOAD_ROOT=$root LOAD_CLIPS=$clips LOAD_BIG_SIZE=$big_size \
    wrk -t2 -c200 -d"${1}s" --timeout 30s -s bench/load.lua "$base" >"$work/wrk.txt"
  sed 's/^/    /' "$work/wrk.txt"
  if grep -Eq 'Non-2xx|Socket errors' "$work/wrk.txt"; then
    echo "load: error replies or broken connections (above)" >&2
    return 1
  fi
}
settle() { sleep 3; }  # lets the sessions of closed connections end

threads_before=$(status_field "$server_pid" Threads)
echo "== warm-up: 200 clients for 10s"
round 10
settle
rss_warm=$(status_field "$server_pid" VmRSS)
echo "== load: 200 clients for ${seconds}s"
round "$seconds"
settle
threads_after=$(status_field "$server_pid" Threads)
rss_after=$(status_field "$server_pid" VmRSS)
curl -fs "$base/api/ping" >/dev/null
echo "  threads: $threads_before before, $threads_after after"
echo "  resident size: $((rss_warm / 1024)) MiB after the warm-up, $((rss_after / 1024)) MiB after the load"
failed=0
if ((threads_after > threads_before)); then
  echo "load: the server kept $((threads_after - threads_before)) more threads" >&2
  failed=1
fi
if ((rss_after - rss_warm > slack_mib * 1024)); then
  echo "load: the resident size grew by more than ${slack_mib} MiB" >&2
  failed=1
fi
((failed == 0)) && echo "load: no errors, no growth"
exit "$failed"
