#!/usr/bin/env bash
# HTTP/1.1 load: our fixed-answer server against nginx's "return 200" of the same 45-byte JSON
# body, one after the other on the same cores, wrk on cores of its own.
#   close:     wrk -t2 -c64 -H "Connection: close" (a new connection for every request)
#   keepalive: wrk -t4 -c64 (keep-alive)
# The loads of WHAT run in turn in every round, each with ours first and then nginx; at the end
# the medians of the rounds and the ratios ours/nginx.
# Usage: bench/http-load.sh [build dir]
#        (SERVER_CORES=0,1 LOAD_CORES=2-5 ROUNDS=5 DURATION=10s WHAT="close keepalive")
set -euo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
BUILD=$(realpath "${1:-$REPO/build}")
SERVER_CORES=${SERVER_CORES:-0,1}
LOAD_CORES=${LOAD_CORES:-2-5}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10s}
WHAT=${WHAT:-close keepalive}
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

load() {  # load round server port
  case $1 in
    close) wrk_run "$1" "$2" "$3" -t2 -c64 -d"$DURATION" -H "Connection: close" "http://127.0.0.1:$4/" ;;
    keepalive) wrk_run "$1" "$2" "$3" -t4 -c64 -d"$DURATION" "http://127.0.0.1:$4/" ;;
    *) echo "unknown load $1" >&2; exit 2 ;;
  esac
}
echo "server cores $SERVER_CORES ($THREADS threads / workers), load on cores $LOAD_CORES, $DURATION a run," \
  "$(uptime | sed 's/.*load/load/')"
for ((round = 1; round <= ROUNDS; round++)); do
  for what in $WHAT; do
    load "$what" "$round" ours "$OURS_PORT"
    load "$what" "$round" nginx "$NGINX_PORT"
  done
done
echo "after: $(uptime | sed 's/.*load/load/')"
summarize
