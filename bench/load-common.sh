# Shared by the load scripts (sourced, not run): free ports, a work folder whose processes are
# stopped on exit, one certificate for both servers, and nginx's configuration.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Sets DIR (a fresh folder under /tmp named after $1) and PIDS; both go at exit.
start_work_dir() {
  DIR=$(mktemp -d "/tmp/vantor-$1.XXXXXX")
  PIDS=()
  # A server that does not end on SIGTERM must not outlive the run: it would keep the ports and
  # the caller's lock (an inherited descriptor).
  trap 'for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done; sleep 1
        for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done; rm -rf "$DIR"' EXIT
}

# One ECDSA P-256 certificate in $DIR: key.pem and cert.pem for nginx, cert.pfx (password
# "bench") for ours.
make_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -keyout "$DIR/key.pem" -out "$DIR/cert.pem" 2>/dev/null
  openssl pkcs12 -export -inkey "$DIR/key.pem" -in "$DIR/cert.pem" -out "$DIR/cert.pfx" -passout pass:bench
}

# Writes $DIR/nginx.conf: $1 worker processes, one server with the lines of $2 answering every
# path with "return 200" of $3 as application/json, no access log.
write_nginx_conf() {
  cat >"$DIR/nginx.conf" <<CONF
worker_processes $1;
pid $DIR/nginx.pid;
error_log $DIR/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  server {
$2
    location / { return 200 '$3'; }
  }
}
CONF
}

# A wrk latency figure ("812.00us", "5.21ms", "1.02s") in milliseconds.
to_ms() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[0-9]s$/ && t !~ /ms$/) v *= 1000; printf "%.3f", v }'; }

# Runs wrk with its arguments after $4 on LOAD_CORES and appends "load round server rate p99-ms"
# for the run to $DIR/results ($1 load, $2 round, $3 server), echoing the line with wrk's
# error counts, if any.
wrk_run() {
  local load=$1 round=$2 server=$3 out rate p99
  shift 3
  out=$(taskset -c "$LOAD_CORES" wrk --latency "$@")
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")")
  echo "$load $round $server $rate $p99" >>"$DIR/results"
  echo "$load round $round $server $rate/s p99 ${p99} ms $(grep -o 'Non-2xx.*\|Socket errors.*' <<<"$out" | tr '\n' ' ')"
}

# From $DIR/results: for each load, the medians of ours and nginx (rate, p99, or for h2 the
# mean latency) and the ratios ours/nginx of each round with their median.
summarize() {
  echo "--- medians over the rounds; ratios ours/nginx per round"
  awk '
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { rate[$1, $3, $2] = $4; lat[$1, $3, $2] = $5; if (!($1 in seen)) { seen[$1] = 1; loads[++nl] = $1 } if ($2 > rounds) rounds = $2 }
    END {
      for (l = 1; l <= nl; l++) {
        L = loads[l]; ro = rn = lo = ln = rr = lr = ""
        for (r = 1; r <= rounds; r++) {
          if (!((L, "ours", r) in rate) || !((L, "nginx", r) in rate)) continue
          ro = ro " " rate[L, "ours", r]; rn = rn " " rate[L, "nginx", r]
          lo = lo " " lat[L, "ours", r]; ln = ln " " lat[L, "nginx", r]
          rr = rr " " sprintf("%.2f", rate[L, "nginx", r] > 0 ? rate[L, "ours", r] / rate[L, "nginx", r] : 0)
          lr = lr " " sprintf("%.2f", lat[L, "nginx", r] > 0 ? lat[L, "ours", r] / lat[L, "nginx", r] : 0)
        }
        if (ro == "") continue
        printf "%-10s ours %9.0f/s nginx %9.0f/s rate ratio %.2f (%s)\n", L, median(ro), median(rn), median(rr), substr(rr, 2)
        printf "%-10s ours %9.3f ms nginx %9.3f ms latency ratio %.2f (%s)\n", L, median(lo), median(ln), median(lr), substr(lr, 2)
      }
    }' "$DIR/results"
}
