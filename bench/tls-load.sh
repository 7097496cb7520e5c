#!/usr/bin/env bash
# TLS load: our fixed-answer server against nginx's "return 200" of the same 45-byte JSON body,
# both with one certificate (PKCS #12 for ours, PEM for nginx), TLS 1.2 and 1.3, h2 by ALPN.
#   h2:   h2load -D 10 --warm-up-time 2 -c 64 -m 10 -t 4 (keep-alive, 10 streams a connection)
#   new:  wrk -t4 -c64 --latency -H "Connection: close" over https (a full handshake and one
#         HTTP/1.1 request on every connection: wrk resumes no sessions)
# Servers on SERVER_CORES, the load tool on LOAD_CORES, the two servers alternating, ROUNDS times.
# Usage: bench/tls-load.sh [build dir]   (SERVER_CORES=0,1 LOAD_CORES=4-7 ROUNDS=2 DURATION=10)
set -euo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
BUILD=$(realpath "${1:-$REPO/build}")
SERVER_CORES=${SERVER_CORES:-0,1}
LOAD_CORES=${LOAD_CORES:-4-7}
ROUNDS=${ROUNDS:-2}
DURATION=${DURATION:-10}
BODY='{"return_code":0,"return_msg":"ok","data":12}'
THREADS=$(taskset -c "$SERVER_CORES" nproc)

source "$REPO/bench/load-common.sh"
OURS_PORT=$(free_port)
OURS_TLS_PORT=$(free_port)
NGINX_TLS_PORT=$(free_port)
start_work_dir tlsload

# One ECDSA P-256 certificate for both servers.
make_certificate

write_nginx_conf "$THREADS" "    listen 127.0.0.1:$NGINX_TLS_PORT ssl http2;
    ssl_certificate $DIR/cert.pem;
    ssl_certificate_key $DIR/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;" "$BODY"
taskset -c "$SERVER_CORES" nginx -c "$DIR/nginx.conf" -p "$DIR" -g 'daemon off;' &
PIDS+=($!)
taskset -c "$SERVER_CORES" "$BUILD/bench/bench_HttpFixedAnswerServer" "$OURS_PORT" "$OURS_TLS_PORT" \
  "$DIR/cert.pfx" bench >"$DIR/ours.log" &
PIDS+=($!)
sleep 1
for port in "$OURS_TLS_PORT" "$NGINX_TLS_PORT"; do
  curl -skf --http2 "https://127.0.0.1:$port/" >/dev/null || { echo "no answer on $port" >&2; exit 1; }
done

h2() {  # name port -> "h2 name rps mean-ms max-ms"
  local out
  out=$(taskset -c "$LOAD_CORES" h2load -D "$DURATION" --warm-up-time 2 -c 64 -m 10 -t 4 "https://127.0.0.1:$2/")
  grep -q "h2" <<<"$(grep 'Application protocol' <<<"$out")" || { echo "not h2: $out" >&2; exit 1; }
  # "time for request:  min  max  mean  sd  +/- sd"
  echo "h2 $1 $(awk '/^finished in/ {print $4}' <<<"$out") $(awk '/^time for request:/ {print "mean " $6 " max " $5}' <<<"$out") errors $(awk '/^requests:/ {print $12}' <<<"$out")"
}
fresh() {  # name port -> "new name connections/s p99"
  local out
  out=$(taskset -c "$LOAD_CORES" wrk -t4 -c64 -d"${DURATION}s" --latency -H "Connection: close" "https://127.0.0.1:$2/")
  echo "new $1 $(awk '/Requests\/sec/ {print $2}' <<<"$out") p99 $(awk '$1=="99%" {print $2}' <<<"$out") $(grep -o 'Non-2xx.*\|Socket errors.*' <<<"$out" | tr '\n' ' ')"
}
echo "server cores $SERVER_CORES ($THREADS threads / workers), load on cores $LOAD_CORES, $(uptime | sed 's/.*load/load/')"
for ((round = 1; round <= ROUNDS; round++)); do
  h2 ours "$OURS_TLS_PORT"
  h2 nginx "$NGINX_TLS_PORT"
done
for ((round = 1; round <= ROUNDS; round++)); do
  fresh ours "$OURS_TLS_PORT"
  fresh nginx "$NGINX_TLS_PORT"
done
