#!/usr/bin/env bash
# Load on the built server's API, each figure beside its anchor in the same run:
#   login:   POST /login with valid credentials at 32 connections, HTTP/1.1 keep-alive (wrk and
#            bench/login.lua, 32 users) and h2 over TLS (h2load, one user), beside the login's two
#            statements straight through Connector/C on 32 threads (bench_LoginBench's anchor)
#   version: POST /version/check (a 3.2 kB answer) over HTTP/1.1 (wrk -t4 -c64), h2 over TLS and h2
#            without TLS on the plain ports by prior knowledge (h2load -c 64 -m 10 -t 4 on https:// and
#            http:// URLs), beside the fixed-answer route of bench_HttpFixedAnswerServer (GET "/",
#            45 bytes) with the same tool and options
# The servers run on SERVER_CORES, MariaDB is moved to DB_CORES, the load tools run on LOAD_CORES.
# Needs the local services: bash scripts/services.sh start --sample
# Usage: bench/api-load.sh [build dir]   (SERVER_CORES=0,1 DB_CORES=2,3 LOAD_CORES=4-7 ROUNDS=2
#        DURATION=10 WHAT="login version")
set -euo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
BUILD=$(realpath "${1:-$REPO/build}")
SERVER_CORES=${SERVER_CORES:-0,1}
DB_CORES=${DB_CORES:-2,3}
LOAD_CORES=${LOAD_CORES:-4-7}
ROUNDS=${ROUNDS:-2}
DURATION=${DURATION:-10}
WHAT=${WHAT:-login version}
USERS=32
eval "$(bash "$REPO/scripts/services.sh" env)"
taskset -a -cp "$DB_CORES" "$(cat "$VANTOR_TEST_STATE/mysql/mariadbd.pid")" >/dev/null

source "$REPO/bench/load-common.sh"
API_PORT=$(free_port)
TLS_PORT=$(free_port)
FIXED_PORT=$(free_port)
FIXED_TLS_PORT=$(free_port)
start_work_dir apiload

make_certificate

# The configuration scripts/run.sh writes, with the TLS end point on.
connections=""
for db in qx_user_db qx_vantor_db qx_game_db; do
  connections+="\"$db\": \"Server=$VANTOR_TEST_MYSQL_HOST;Port=$VANTOR_TEST_MYSQL_PORT;Database=$db;User ID=$VANTOR_TEST_MYSQL_USER;Password=$VANTOR_TEST_MYSQL_PASSWORD;Allow User Variables=true;Pooling=true\","
done
cat >"$DIR/config.json" <<CONF
{
  "ConnectionStrings": { $connections "redis": "$VANTOR_TEST_REDIS_HOST:$VANTOR_TEST_REDIS_PORT" },
  "LogsPath": "logs",
  "StatusServerPort": $(free_port),
  "VantorServerListenPort": $(free_port),
  "APIListenPort": $API_PORT,
  "APIUseTls": true,
  "APITlsListenPort": $TLS_PORT,
  "APITlsPFXCertificateFile": "cert.pfx",
  "APITlsPFXPassword": "bench"
}
CONF
(cd "$DIR" && exec env -u VANTOR_TEST_STATE taskset -c "$SERVER_CORES" "$BUILD/VantorServer" >"$DIR/server.out" 2>&1) &
PIDS+=($!)
taskset -c "$SERVER_CORES" "$BUILD/bench/bench_HttpFixedAnswerServer" "$FIXED_PORT" "$FIXED_TLS_PORT" \
  "$DIR/cert.pfx" bench >"$DIR/fixed.out" &
PIDS+=($!)
for _ in $(seq 50); do curl -sf -o /dev/null -X POST "http://127.0.0.1:$API_PORT/version/check" -d '{}' && break; sleep 0.2; done

FORM=(-H "Content-Type: application/x-www-form-urlencoded")
for ((i = 0; i < USERS; i++)); do  # a user that exists already is refused and logs in all the same
  curl -sf -o /dev/null "${FORM[@]}" -d "username=bench_http_$i&password=bench-pass-$i&email=bench$i@example.com" \
    "http://127.0.0.1:$API_PORT/register"
done
curl -sf "${FORM[@]}" -d "account=bench_http_0&password=bench-pass-0" "http://127.0.0.1:$API_PORT/login" |
  grep -q '"token"' || { echo "login refused" >&2; exit 1; }
printf 'account=bench_http_0&password=bench-pass-0' >"$DIR/login.form"
printf '{"StoreType":1,"Version":"1.0.0"}' >"$DIR/version.json"

wrk_run() {  # name url [wrk options] -> "name rps p99"
  local name=$1 url=$2 out
  shift 2
  out=$(taskset -c "$LOAD_CORES" wrk -t4 -d"${DURATION}s" --latency "$@" "$url")
  echo "$name $(awk '/Requests\/sec/ {print $2}' <<<"$out") p99 $(awk '$1=="99%" {print $2}' <<<"$out") $(grep -o 'Non-2xx.*\|Socket errors.*' <<<"$out" | tr '\n' ' ')"
}
h2_run() {  # name url [h2load options] -> "name rps mean max"
  local name=$1 url=$2 out
  shift 2
  out=$(taskset -c "$LOAD_CORES" h2load -D "$DURATION" --warm-up-time 2 -t 4 "$@" "$url")
  echo "$name $(awk '/^finished in/ {print $4}' <<<"$out") $(awk '/^time for request:/ {print "mean " $6 " max " $5}' <<<"$out") $(awk '/^requests:/ {print "errors " $12}' <<<"$out") $(awk '/^status codes:/ {print "2xx " $3}' <<<"$out")"
}
anchor() {  # the two statements through Connector/C on 32 threads, on the server's cores
  taskset -c "$SERVER_CORES" "$BUILD/bench/bench_LoginBench" --benchmark_filter=LoginStatementsDirect 2>/dev/null |
    awk '/BM_LoginStatementsDirect/ {for (i = 1; i <= NF; i++) if ($i ~ /items_per_second=/) {
      sub(/items_per_second=/, "", $i); sub(/\/s/, "", $i); m = $i ~ /k$/ ? 1000 : 1; sub(/k$/, "", $i); print "login-anchor " $i * m}}'
}

echo "servers on cores $SERVER_CORES, MariaDB on $DB_CORES, load on $LOAD_CORES, $(uptime | sed 's/.*load/load/')"
for ((round = 1; round <= ROUNDS; round++)); do
  if [[ " $WHAT " == *" login "* ]]; then
    wrk_run login-h1 "http://127.0.0.1:$API_PORT/login" -c32 -s "$REPO/bench/login.lua"
    anchor
    h2_run login-h2 "https://127.0.0.1:$TLS_PORT/login" -c 32 -m 1 -d "$DIR/login.form" \
      -H "Content-Type: application/x-www-form-urlencoded"
  fi
  if [[ " $WHAT " == *" version "* ]]; then
    wrk_run version-h1 "http://127.0.0.1:$API_PORT/version/check" -c64 -s "$REPO/bench/version.lua"
    wrk_run fixed-h1 "http://127.0.0.1:$FIXED_PORT/" -c64
    h2_run version-h2 "https://127.0.0.1:$TLS_PORT/version/check" -c 64 -m 10 -d "$DIR/version.json" \
      -H "Content-Type: application/json"
    h2_run fixed-h2 "https://127.0.0.1:$FIXED_TLS_PORT/" -c 64 -m 10
    h2_run version-h2c "http://127.0.0.1:$API_PORT/version/check" -c 64 -m 10 -d "$DIR/version.json" \
      -H "Content-Type: application/json"
    h2_run fixed-h2c "http://127.0.0.1:$FIXED_PORT/" -c 64 -m 10
  fi
done
