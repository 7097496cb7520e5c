#!/usr/bin/env bash
# HTTP/1.1 keep-alive load: our fixed-answer server against nginx's "return 200" of the same
# 45-byte JSON body, one after the other on the same cores, wrk on cores of its own.
# Usage: bench/http-load.sh [build dir]   (SERVER_CORES=0,1 LOAD_CORES=4-7 ROUNDS=2 DURATION=10s)
set -euo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
BUILD=$(realpath "${1:-$REPO/build}")
SERVER_CORES=${SERVER_CORES:-0,1}
LOAD_CORES=${LOAD_CORES:-4-7}
ROUNDS=${ROUNDS:-2}
DURATION=${DURATION:-10s}
BODY='{"return_code":0,"return_msg":"ok","data":12}'
THREADS=$(taskset -c "$SERVER_CORES" nproc)

source "$REPO/bench/load-common.sh"
OURS_PORT=$(free_port)
NGINX_PORT=$(free_port)
start_work_dir httpload

write_nginx_conf "$THREADS" "    listen 127.0.0.1:$NGINX_PORT;" "$BODY"
taskset -c "$SERVER_CORES" nginx -c "$DIR/nginx.conf" -p "$DIR" -g 'daemon off;' &
PIDS+=($!)
taskset -c "$SERVER_CORES" "$BUILD/bench/bench_HttpFixedAnswerServer" "$OURS_PORT" >"$DIR/ours.log" &
PIDS+=($!)
sleep 1
for port in "$OURS_PORT" "$NGINX_PORT"; do
  curl -sf "http://127.0.0.1:$port/" >/dev/null || { echo "no answer on $port" >&2; exit 1; }
done

run() {  # name port -> "rps p99"
  local out
  out=$(taskset -c "$LOAD_CORES" wrk -t4 -c64 -d"$DURATION" --latency "http://127.0.0.1:$2/")
  echo "$1 $(awk '/Requests\/sec/ {print $2}' <<<"$out") $(awk '$1=="99%" {print $2}' <<<"$out")"
}
echo "server cores $SERVER_CORES ($THREADS threads / workers), wrk -t4 -c64 -d$DURATION on cores $LOAD_CORES"
for ((round = 1; round <= ROUNDS; round++)); do
  run ours "$OURS_PORT"
  run nginx "$NGINX_PORT"
done
