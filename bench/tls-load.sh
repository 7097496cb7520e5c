#!/usr/bin/env bash
# TLS load: our fixed-answer server against nginx's "return 200" of the same 45-byte JSON body,
# both with one certificate (ECDSA P-256; PKCS #12 for ours, PEM for nginx), h2 by ALPN.
#   h2:        h2load -D 10 --warm-up-time 2 -c 64 -m 10 -t 4 (keep-alive, 10 streams a
#              connection; the latency figure is h2load's mean request time, it gives no
#              percentiles)
#   new13:     bench_ConnectCloseLoad --tls, 64 connections at once: a full TLS 1.3 handshake and
#              one HTTP/1.1 request with "Connection: close" on every connection, each with a
#              fresh TLS state that offers no session; the client runs one process on each load
#              core. The latency figure is the p99 of connect to close.
#   new12:     the same with --tls12 against a second pair of servers kept to TLS 1.2 (ours by
#              OpenSSL's configuration, OPENSSL_CONF with MaxProtocol = TLSv1.2; nginx by
#              ssl_protocols)
#   resumed13: wrk -t2 -c64 -H "Connection: close" over https. On each new connection wrk
#              offers the session that its connection was last given: after the first, every
#              connection is a resumed handshake (a PSK with X25519) and one request. The
#              latency figure is wrk's p99 of the request alone.
#   resumed12: the same against the TLS 1.2 pair (an abbreviated handshake).
# Both servers negotiate X25519 and the same certificate; the script shows what each pair
# negotiates before the rounds. The loads of WHAT run in turn in every round, each with ours
# first and then nginx; at the end the medians of the rounds and the ratios ours/nginx.
# Usage: bench/tls-load.sh [build dir]
#        (SERVER_CORES=0,1 LOAD_CORES=2-5 ROUNDS=5 DURATION=10 WHAT="h2 new13 new12")
set -euo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
BUILD=$(realpath "${1:-$REPO/build}")
SERVER_CORES=${SERVER_CORES:-0,1}
LOAD_CORES=${LOAD_CORES:-2-5}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10}
WHAT=${WHAT:-h2 new13 new12}
BODY='{"return_code":0,"return_msg":"ok","data":12}'
THREADS=$(taskset -c "$SERVER_CORES" nproc)

source "$REPO/bench/load-common.sh"
start_work_dir tlsload
make_certificate
cat >"$DIR/tls12.cnf" <<'CNF'
openssl_conf = init
[init]
ssl_conf = ssl_section
[ssl_section]
system_default = tls12
[tls12]
MaxProtocol = TLSv1.2
CNF

declare -A OURS_PORT NGINX_PORT
start_pair() {  # 13 | 12: our server and nginx, the second kept to TLS 1.2
  local version=$1 environment=() protocols="TLSv1.2 TLSv1.3"
  [[ $version == 12 ]] && environment=(OPENSSL_CONF="$DIR/tls12.cnf") protocols=TLSv1.2
  OURS_PORT[$version]=$(free_port)
  NGINX_PORT[$version]=$(free_port)
  mkdir -p "$DIR/nginx$version"
  write_nginx_conf "$THREADS" "    listen 127.0.0.1:${NGINX_PORT[$version]} ssl http2;
    ssl_certificate $DIR/cert.pem;
    ssl_certificate_key $DIR/key.pem;
    ssl_protocols $protocols;" "$BODY"
  mv "$DIR/nginx.conf" "$DIR/nginx$version/nginx.conf"
  env "${environment[@]}" taskset -c "$SERVER_CORES" nginx -c "$DIR/nginx$version/nginx.conf" -p "$DIR/nginx$version" \
    -g "daemon off;" 2>>"$DIR/nginx.log" &
  PIDS+=($!)
  env "${environment[@]}" taskset -c "$SERVER_CORES" "$BUILD/bench/bench_HttpFixedAnswerServer" "$(free_port)" \
    "${OURS_PORT[$version]}" "$DIR/cert.pfx" bench >"$DIR/ours$version.log" &
  PIDS+=($!)
}
NEEDED=$(for what in $WHAT; do [[ $what == *12 ]] && echo 12 || echo 13; done | sort -u)
for version in $NEEDED; do start_pair "$version"; done
sleep 1
for version in $NEEDED; do
  for port in "${OURS_PORT[$version]}" "${NGINX_PORT[$version]}"; do
    curl -skf --http2 "https://127.0.0.1:$port/" >/dev/null || { echo "no answer on $port" >&2; exit 1; }
    echo "port $port: $(openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null |
      grep -E 'Protocol *:|Peer signature type|Server Temp Key|^New,' | sed 's/^ *//' | tr '\n' ' ')"
  done
done

h2() {  # round server port
  local out rate mean
  out=$(taskset -c "$LOAD_CORES" h2load -D "$DURATION" --warm-up-time 2 -c 64 -m 10 -t 4 "https://127.0.0.1:$3/")
  grep -q "h2" <<<"$(grep 'Application protocol' <<<"$out")" || { echo "not h2: $out" >&2; exit 1; }
  rate=$(awk '/^finished in/ {print $4}' <<<"$out")
  # "time for request:  min  max  mean  sd  +/- sd"
  mean=$(to_ms "$(awk '/^time for request:/ {print $6}' <<<"$out")")
  echo "h2 $1 $2 $rate $mean" >>"$DIR/results"
  echo "h2 round $1 $2 $rate/s mean ${mean} ms $(awk '/^time for request:/ {print "max " $5}' <<<"$out")" \
    "errors $(awk '/^requests:/ {print $12}' <<<"$out")"
}
full_handshakes() {  # load round server port
  local out rate p99
  out=$(taskset -c "$LOAD_CORES" "$BUILD/bench/bench_ConnectCloseLoad" --port "$4" --"${TLS_OPTION[$1]}" \
    --concurrency 64 --threads "$LOAD_PROCESSES" --seconds "$DURATION" --min-bytes ${#BODY})
  # "rate p50-us p99-us failed"
  read -r rate _ p99 failed <<<"$out"
  p99=$(awk -v us="$p99" 'BEGIN { printf "%.3f", us / 1000 }')
  echo "$1 $2 $3 $rate $p99" >>"$DIR/results"
  echo "$1 round $2 $3 $rate/s p99 $p99 ms failed $failed"
}
declare -A TLS_OPTION=([new13]=tls [new12]=tls12)
LOAD_PROCESSES=$(taskset -c "$LOAD_CORES" nproc)

load() {  # load round server port
  case $1 in
    h2) h2 "$2" "$3" "$4" ;;
    new13 | new12) full_handshakes "$1" "$2" "$3" "$4" ;;
    resumed13 | resumed12) wrk_run "$1" "$2" "$3" -t2 -c64 -d"${DURATION}s" -H "Connection: close" "https://127.0.0.1:$4/" ;;
    *) echo "unknown load $1" >&2; exit 2 ;;
  esac
}
echo "server cores $SERVER_CORES ($THREADS threads / workers), load on cores $LOAD_CORES, ${DURATION}s a run," \
  "$(uptime | sed 's/.*load/load/')"
for ((round = 1; round <= ROUNDS; round++)); do
  for what in $WHAT; do
    version=13
    [[ $what == *12 ]] && version=12
    load "$what" "$round" ours "${OURS_PORT[$version]}"
    load "$what" "$round" nginx "${NGINX_PORT[$version]}"
  done
done
echo "after: $(uptime | sed 's/.*load/load/')"
summarize
