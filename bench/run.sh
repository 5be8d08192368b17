#!/usr/bin/env bash
# Runs every benchmark against the Release build in BUILD (default build/bench) and prints the
# figures with their ratios to references measured in the same run:
#   1. micro-benchmarks (Google Benchmark) against plain word and line splitting;
#   2. the library endpoints on a synthetic 20 000-video library against a bare walk of the tree,
#      and the server's resident size when idle;
#   3. streaming of random 1 MiB ranges of a 2 GiB sparse video to 8 connections (wrk) against
#      nginx serving the same file (STREAM_RUNS alternating runs, default 5), and the first-byte
#      latency of a range in the middle;
#   4. the resident size while 50 streams run;
#   5. the first scan of a new library of 3 000 and of 20 000 videos (bench/prewarm.sh);
#   6. the library index at 100 000 videos and behind a slow file system (bench/index.sh).
# Needs wrk, nginx and curl. WORK (default a fresh temporary folder) holds the library (sparse,
# so it takes little disk) and is removed at the end unless KEEP_WORK=1.
#
# With --wine EXE (a cross-built kelloma-server.exe), only steps 2 and 3 run, first against the
# Linux build and then against EXE under Wine (WINE, default /usr/lib/wine/wine64) on the same
# library, and the Wine figures are printed as ratios to the Linux ones. Wine is not Windows: those
# ratios are indicative only. The Wine prefix is build/wine-bench, whose user profile gets the
# library's data directory (Wine sets the profile folder itself, so HOME cannot move it).
set -euo pipefail
cd "$(dirname "$0")/.."
wine_exe=""
if [[ "${1:-}" == --wine ]]; then
  [[ -f "${2:-}" ]] || { echo "usage: $0 [--wine PATH/TO/kelloma-server.exe]" >&2; exit 2; }
  wine_exe=$(realpath "$2")
  WINE=${WINE:-/usr/lib/wine/wine64}
  export WINEPREFIX=$PWD/build/wine-bench WINEDEBUG=-all
fi
BUILD=${BUILD:-build/bench}
DURATION=${DURATION:-10}
WORK=${WORK:-$(mktemp -d /tmp/kelloma-bench.XXXXXX)}
mkdir -p "$WORK"
server_bin=$BUILD/kelloma-server
library_bench=$BUILD/bench/kelloma_library_bench
micro_bench=$BUILD/bench/kelloma_micro_bench

server_pid=""
nginx_conf=""
stop_server() {
  # SIGINT: Wine hands it to the Windows server as Ctrl+C, the Linux server quits on it too.
  kill -INT "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
}
cleanup() {
  set +e  # the server's exit status on the signal must not cut the clean-up short
  [[ -n "$server_pid" ]] && stop_server
  [[ -n "$nginx_conf" ]] && nginx -c "$nginx_conf" -s stop 2>/dev/null
  [[ "${KEEP_WORK:-0}" == 1 ]] || rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
wait_idle() {  # until the CPU time of process $1 has not moved for 3 s (at most 2 minutes)
  local last=-1 still=0 now
  for _ in $(seq 120); do
    now=$(awk '{print $14 + $15}' "/proc/$1/stat")
    if [[ "$now" == "$last" ]]; then
      still=$((still + 1))
      ((still >= 3)) && return 0
    else
      still=0
    fi
    last=$now
    sleep 1
  done
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "== machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== $(lscpu | awk -F: '/Model name/ {gsub(/^ +/,"",$2); print $2; exit}')"

if [[ -z "$wine_exe" ]]; then
  echo
  echo "== micro-benchmarks"
  "$micro_bench" --benchmark_min_time=0.5 --benchmark_out="$WORK/micro.json" \
    --benchmark_out_format=json
  bench/micro_ratios.py "$WORK/micro.json"
fi

echo
echo "== synthetic library"
"$library_bench" make "$WORK"
video_dir="$WORK/lib/Category 00/Film 0000 8K"
media_query="root=bench&path=Category+00%2FFilm+0000+8K%2FF0000_8K_60fps.mp4"

# Starts the server named by $1 ("linux" or "wine") on the synthetic library and a fresh port, and
# waits until its start-up work is over; sets port and server_pid.
start_server() {
  port=$(free_port)
  if [[ "$1" == linux ]]; then
    HOME="$WORK/home" "$server_bin" --no-tray --addr "127.0.0.1:$port" 2>"$WORK/server.log" &
  else
    # The same data directory in the prefix's user profile, its root named as Windows names it.
    local data
    data="$WINEPREFIX/drive_c/users/$(id -un)/.local/share/kelloma"
    [[ -d "$WINEPREFIX/drive_c" ]] || "$WINE" wineboot --init >/dev/null 2>&1
    rm -rf "$data"
    mkdir -p "$(dirname "$data")"
    cp -a "$WORK/home/.local/share/kelloma" "$data"
    python3 - "$data/config.json" <<'ROOT'
import json, sys
cfg = json.load(open(sys.argv[1]))
for r in cfg["roots"]:
    r["dir"] = "Z:" + r["dir"]
json.dump(cfg, open(sys.argv[1], "w"), indent=2)
ROOT
    "$WINE" "$wine_exe" -no-tray -addr "127.0.0.1:$port" 2>"$WORK/server-wine.log" &
  fi
  server_pid=$!
  # A first start under Wine sets up its prefix, which takes a while.
  for _ in $(seq 1200); do
    curl -fs "http://127.0.0.1:$port/api/ping" >/dev/null && break
    sleep 0.1
  done
  # The start-up work (the pre-warm, and 8 s in, the first count of what pre-generation has left)
  # must be over before anything is timed: wait past it until the server's CPU time stands still.
  sleep 9
  wait_idle "$server_pid"
}

# Times the library endpoints of the running server; its output also goes to $WORK/library-$1.txt.
measure_library() {
  "$library_bench" measure "$port" "$WORK" "$server_pid" "${RUNS:-5}" | tee "$WORK/library-$1.txt" ||
    true
}

start_server linux
measure_library linux
idle_rss=$(rss_kib "$server_pid")
echo "  resident size idle: $((idle_rss / 1024)) MiB (goal < 64 MiB)"

echo
echo "== streaming: random 1 MiB ranges of a 2 GiB sparse video, 8 connections, ${DURATION}s"
kelloma_url="http://127.0.0.1:$port/api/media?$media_query"
nginx_port=$(free_port)
mkdir -p "$WORK/nginx"
nginx_conf="$WORK/nginx/nginx.conf"
cat >"$nginx_conf" <<CONF
worker_processes auto;
user $(id -un) $(id -gn);
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root "$video_dir";
  }
}
CONF
nginx -c "$nginx_conf"
nginx_url="http://127.0.0.1:$nginx_port/F0000_8K_60fps.mp4"
for _ in $(seq 50); do curl -fs -r 0-0 -o /dev/null "$nginx_url" && break; sleep 0.1; done

run_wrk() {  # prints "requests/s MiB/s"
  wrk -t2 -c8 -d"${DURATION}s" -s bench/ranges.lua "$1" >"$WORK/wrk.txt"
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$WORK/wrk.txt")
  [[ -z "$non2xx" ]] || echo "  WARNING: $non2xx non-2xx replies from $1" >&2
  awk '/^Requests\/sec/ {r=$2} /^Transfer\/sec/ {t=$2} END {
    if (t ~ /GB$/) t = t * 1024; else if (t ~ /KB$/) t = t / 1024; else t = t + 0;
    printf "%.1f %.1f\n", r, t }' "$WORK/wrk.txt"
}
# Alternating runs, so that a machine whose load changes moves both servers alike; the ratio is
# the median of the runs' ratios.
ratios=()
for _ in $(seq "${STREAM_RUNS:-5}"); do
  read -r k_rps k_mibs < <(run_wrk "$kelloma_url")
  read -r n_rps n_mibs < <(run_wrk "$nginx_url")
  echo "  kelloma: $k_rps requests/s, $k_mibs MiB/s; nginx: $n_rps requests/s, $n_mibs MiB/s"
  ratios+=("$(awk -v k="$k_rps" -v n="$n_rps" 'BEGIN { printf "%.3f", k / n }')")
done
printf '%s\n' "${ratios[@]}" | median | awk '{
  printf "  throughput ratio to nginx, median of the runs: %.2f (goal >= 1.0: %s)\n", $1,
    ($1 >= 1.0 ? "met" : "MISSED") }'

first_byte() {  # median time to the first byte of 1 MiB in the middle, 21 fresh connections
  for _ in $(seq 21); do
    curl -s -o /dev/null -r 1073741824-1074790399 -w '%{time_starttransfer}\n' "$1"
  done | median
}
k_fb=$(first_byte "$kelloma_url")
n_fb=$(first_byte "$nginx_url")
awk -v k="$k_fb" -v n="$n_fb" 'BEGIN {
  printf "  first byte of a mid-file range: kelloma %.2f ms, nginx %.2f ms (%.2fx)\n",
    k * 1000, n * 1000, k / n }'

if [[ -n "$wine_exe" ]]; then
  stop_server
  echo
  echo "== the same under Wine ($(basename "$wine_exe"), Wine $("$WINE" --version 2>/dev/null))"
  start_server wine
  measure_library wine
  if grep -q '(status [^2]' "$WORK/library-wine.txt"; then
    echo "bench: the server under Wine failed listing requests; its log:" >&2
    cat "$WORK/server-wine.log" >&2
    exit 1
  fi
  wine_url="http://127.0.0.1:$port/api/media?$media_query"
  read -r w_rps w_mibs < <(run_wrk "$wine_url")
  if grep -q Non-2xx "$WORK/wrk.txt"; then
    echo "bench: the server under Wine failed range requests" >&2
    exit 1
  fi
  echo "  kelloma under Wine: $w_rps requests/s, $w_mibs MiB/s"
  w_fb=$(first_byte "$wine_url")
  awk -v w="$w_fb" 'BEGIN { printf "  first byte of a mid-file range under Wine: %.2f ms\n", w * 1000 }'

  echo
  echo "== Wine / Linux (indicative only: Wine is not Windows)"
  awk -v w="$w_rps" -v l="$k_rps" 'BEGIN { printf "  streaming throughput: %.2f\n", w / l }'
  awk -v w="$w_fb" -v l="$k_fb" 'BEGIN { printf "  first byte of a mid-file range: %.2f\n", w / l }'
  # The endpoint lines of the library bench: a label padded to 32 characters, then the median.
  paste -d'\t' <(grep ' ms  walk of' "$WORK/library-wine.txt") \
    <(grep ' ms  walk of' "$WORK/library-linux.txt") |
    awk -F'\t' '{ label = substr($1, 3, 32); split(substr($1, 35), w, " ");
      split(substr($2, 35), l, " "); sub(/ +$/, "", label);
      printf "  %s: %.2f (%.1f ms against %.1f ms)\n", label, w[1] / l[1], w[1], l[1] }'
  exit 0
fi

echo
echo "== resident size while 50 streams run (whole file, 4 MiB/s each, ${DURATION}s)"
stream_pids=()
for _ in $(seq 50); do
  curl -s -o /dev/null --limit-rate 4M -m "$DURATION" "$kelloma_url" &
  stream_pids+=($!)
done
peak=0
for _ in $(seq $((DURATION * 2 - 2))); do
  sleep 0.5
  now=$(rss_kib "$server_pid")
  ((now > peak)) && peak=$now
done
wait "${stream_pids[@]}" 2>/dev/null || true
echo "  resident size with 50 streams: peak $((peak / 1024)) MiB (goal < 128 MiB); idle was $((idle_rss / 1024)) MiB"
echo "  threads after the streams: $(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")"

echo
BUILD="$BUILD" bench/prewarm.sh
echo
BUILD="$BUILD" bench/index.sh
