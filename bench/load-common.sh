# Shared by the load scripts (sourced, not run): free ports, a work folder whose processes are
# stopped on exit, one certificate for both servers, and nginx's configuration.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Sets DIR (a fresh folder under /tmp named after $1) and PIDS; both go at exit.
start_work_dir() {
  DIR=$(mktemp -d "/tmp/vantor-$1.XXXXXX")
  PIDS=()
  trap 'for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done; sleep 0.5; rm -rf "$DIR"' EXIT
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
