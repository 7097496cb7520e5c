#!/usr/bin/env bash
# Connect-close load: the status server (a Redis read per answer), the accept-write-close
# server of the same stack on the same worker pool, and nginx answering "return 200" to a
# minimal request with "Connection: close"; all three on the same cores, driven in turn by
# bench_ConnectCloseLoad on cores of its own, ROUNDS interleaved rounds, then the medians.
# Usage: bench/status-load.sh [build dir]
#   (SERVER_CORES=0,1 LOAD_CORES=2-5 REDIS_CORES=6 ROUNDS=5 SECONDS_PER_RUN=5 CONCURRENCY=64)
set -euo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
BUILD=$(realpath "${1:-$REPO/build}")
SERVER_CORES=${SERVER_CORES:-0,1}
LOAD_CORES=${LOAD_CORES:-2-5}
REDIS_CORES=${REDIS_CORES:-6}
ROUNDS=${ROUNDS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
CONCURRENCY=${CONCURRENCY:-64}
THREADS=$(taskset -c "$SERVER_CORES" nproc)
LOAD_THREADS=$(taskset -c "$LOAD_CORES" nproc)

source "$REPO/bench/load-common.sh"
REDIS_PORT=$(free_port)
STATUS_PORT=$(free_port)
ANCHOR_PORT=$(free_port)
NGINX_PORT=$(free_port)
start_work_dir statusload

taskset -c "$REDIS_CORES" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$DIR" >"$DIR/redis.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && break; sleep 0.1; done
redis-cli -p "$REDIS_PORT" -n 4 set 2:WorldServer:UserCount 1234 >/dev/null

write_nginx_conf "$THREADS" "    listen 127.0.0.1:$NGINX_PORT;" '/TAVO/1234/;'
taskset -c "$SERVER_CORES" nginx -c "$DIR/nginx.conf" -p "$DIR" -g 'daemon off;' &
PIDS+=($!)
taskset -c "$SERVER_CORES" "$BUILD/bench/bench_StatusServer" "127.0.0.1:$REDIS_PORT" "$STATUS_PORT" "$ANCHOR_PORT" \
  >"$DIR/ours.log" 2>&1 &
PIDS+=($!)
SERVER_PID=$!
sleep 1
[[ $(timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$STATUS_PORT; cat <&3") == "/TAVO/1234/;" ]] ||
  { echo "no status answer on $STATUS_PORT" >&2; cat "$DIR/ours.log" >&2; exit 1; }
curl -sf "http://127.0.0.1:$NGINX_PORT/" >/dev/null || { echo "no answer from nginx" >&2; exit 1; }
# For a profile of our server during the rounds (perf record -p ...).
echo "$SERVER_PID" >"${SERVER_PID_FILE:-/dev/null}"

run() {  # name port [--http] -> "name connections/s p50-us p99-us failed"
  local name=$1 port=$2
  shift 2
  echo "$name $(taskset -c "$LOAD_CORES" "$BUILD/bench/bench_ConnectCloseLoad" --port "$port" \
    --concurrency "$CONCURRENCY" --threads "$LOAD_THREADS" --seconds "$SECONDS_PER_RUN" "$@")"
}
echo "server cores $SERVER_CORES ($THREADS threads / workers), redis on $REDIS_CORES," \
  "load: $CONCURRENCY connections on $LOAD_THREADS threads, cores $LOAD_CORES, ${SECONDS_PER_RUN}s a run; $(uptime)"
NAMES=(anchor status nginx)
for ((round = 0; round < ROUNDS; round++)); do
  for ((i = 0; i < 3; i++)); do
    case ${NAMES[(round + i) % 3]} in
      anchor) run anchor "$ANCHOR_PORT" --min-bytes 9 ;;
      status) run status "$STATUS_PORT" --min-bytes 12 ;;
      nginx) run nginx "$NGINX_PORT" --http --min-bytes 12 ;;
    esac
  done
done | tee "$DIR/runs.txt"
python3 - "$DIR/runs.txt" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, rate, p50, p99, failed = line.split()
    runs.setdefault(name, []).append((float(rate), int(p99), int(failed)))
med = {n: (statistics.median(r for r, _, _ in v), statistics.median(p for _, p, _ in v), sum(f for *_, f in v))
       for n, v in runs.items()}
for n in ("nginx", "anchor", "status"):
    r, p, f = med[n]
    print(f"median {n}: {r:.0f} connections/s, p99 {p} us, failed {f}")
print(f"anchor/nginx {med['anchor'][0] / med['nginx'][0]:.2f}  status/anchor {med['status'][0] / med['anchor'][0]:.2f}"
      f"  status/nginx {med['status'][0] / med['nginx'][0]:.2f}")
PY
echo "after: $(uptime)"
