#!/usr/bin/env bash
# The first start on a library nobody has scanned: the server probes every video once (the
# pre-warm) and stores the results in meta.json. Runs it for each size in SIZES (default
# "3000 20000") with an instant stand-in ffprobe, so that only the server's own work is measured,
# and prints the server's CPU time and the bytes it wrote, in total and per video, and the ratio
# of the per-video figures of the largest size to those of the smallest (goal: within 1.5).
# Needs python3. BUILD as in bench/run.sh; WORK (default a fresh temporary folder) is removed at
# the end unless KEEP_WORK=1.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/bench}
SIZES=${SIZES:-"3000 20000"}
WORK=${WORK:-$(mktemp -d /tmp/kelloma-prewarm.XXXXXX)}
mkdir -p "$WORK"
server_bin=$BUILD/kelloma-server

server_pid=""
cleanup() {
  set +e
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  [[ "${KEEP_WORK:-0}" == 1 ]] || rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
cpu_seconds() {  # user + system time of process $1
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"
}
io_field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/io"; }
meta_count() {
  python3 -c 'import json,sys
try: print(len(json.load(open(sys.argv[1]))))
except Exception: print(0)' "$1"
}

mkdir -p "$WORK/bin"
cat >"$WORK/bin/ffprobe" <<'PROBE'
#!/bin/sh
printf '{"streams":[{"width":3840,"height":1920}],"format":{"duration":"3600.5"}}'
PROBE
chmod +x "$WORK/bin/ffprobe"

echo "== first scan of a new library, instant stand-in ffprobe"
declare -A cpu_per wchar_per
for n in $SIZES; do
  lib="$WORK/lib$n"
  home="$WORK/home$n"
  data="$home/.local/share/kelloma"
  mkdir -p "$data"
  # Folders of 100 videos with names of a realistic length; empty files, the stand-in reads none.
  python3 - "$lib" "$n" <<'MAKE'
import os, sys
lib, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(lib, f"Collection {i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, f"Some Film Title {i:05d} 2160p.mp4"), "w").close()
MAKE
  printf '{"hostName":"Bench","roots":[{"id":"bench","label":"Bench","dir":"%s"}]}' "$lib" \
    >"$data/config.json"
  port=$(free_port)
  HOME="$home" PATH="$WORK/bin:$PATH" "$server_bin" --no-tray --addr "127.0.0.1:$port" \
    2>"$WORK/server$n.log" &
  server_pid=$!
  start=$(date +%s.%N)
  until [[ "$(meta_count "$data/meta.json")" == "$n" ]]; do
    kill -0 "$server_pid" 2>/dev/null || { echo "server ended"; exit 1; }
    sleep 1
  done
  end=$(date +%s.%N)
  cpu=$(cpu_seconds "$server_pid")
  wchar=$(io_field "$server_pid" wchar)
  wbytes=$(io_field "$server_pid" write_bytes)
  size=$(stat -c %s "$data/meta.json")
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  cpu_per[$n]=$(awk -v c="$cpu" -v n="$n" 'BEGIN {printf "%.3f", c * 1000 / n}')
  wchar_per[$n]=$(awk -v w="$wchar" -v n="$n" 'BEGIN {printf "%.0f", w / n}')
  awk -v n="$n" -v t="$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" -v c="$cpu" \
    -v w="$wchar" -v wb="$wbytes" -v s="$size" 'BEGIN {
    printf "  %6d videos: %.0f s until meta.json held all, server CPU %.2f s (%.3f ms a video),\n",
      n, t, c, c * 1000 / n
    printf "                 written %.1f MB (%.0f bytes a video; to disk %.1f MB), meta.json %.2f MB\n",
      w / 1e6, w / n, wb / 1e6, s / 1e6 }'
  rm -rf "$lib"
done
read -r smallest largest < <(echo "$SIZES" | tr ' ' '\n' | sort -n | sed -n '1p;$p' | xargs)
awk -v c1="${cpu_per[$smallest]}" -v c2="${cpu_per[$largest]}" -v w1="${wchar_per[$smallest]}" \
  -v w2="${wchar_per[$largest]}" -v a="$smallest" -v b="$largest" 'BEGIN {
  rc = c2 / c1; rw = w2 / w1
  printf "  per video at %d against %d: CPU %.2fx, bytes written %.2fx (goal <= 1.5: %s)\n",
    b, a, rc, rw, (rc <= 1.5 && rw <= 1.5 ? "met" : "MISSED") }'
