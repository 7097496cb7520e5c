#!/usr/bin/env bash
# Starts, stops and describes the private MariaDB and Redis that the tests and the local run use.
# Everything they keep (data, sockets, logs, ports, the application user's password) lives in one state folder.
set -euo pipefail
export LC_ALL=C

usage() {
  cat <<'EOF'
Usage: scripts/services.sh COMMAND [options]

Commands:
  start     start MariaDB and Redis (does nothing for a server that already runs),
            then create the application user and apply sql/*.sql in lexical order
  stop      stop both servers and wait until they have ended
  status    tell whether each server runs (exit 0 only when both run)
  env       print shell exports for the tests: eval "$(scripts/services.sh env)"
  sample    apply sql/sample/*.sql (sample rows for the local run); each file once per state

Options:
  --state DIR       state folder (default: /tmp/vantor-<8 hex of the checkout path's SHA-1>,
                    kept short because a unix socket path has at most 107 bytes;
                    the checkout gets a .state link to the default folder)
  --mysql-port N    MariaDB TCP port (default: the one remembered in the state folder,
                    else the first free port from 23306, below the ephemeral range)
  --redis-port N    Redis TCP port (default: remembered, else the first free port from 26379)
  --sample          with start: also apply the sample rows
EOF
}

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)

say() { echo "services: $*"; }
die() { echo "services: error: $*" >&2; exit 1; }

default_state() {
  local hash
  hash=$(printf '%s' "$REPO" | sha1sum)
  echo "/tmp/vantor-${hash:0:8}"
}

COMMAND=${1:-}
[[ -n $COMMAND ]] || { usage >&2; exit 2; }
shift
STATE=""
OPT_MYSQL_PORT=""
OPT_REDIS_PORT=""
WITH_SAMPLE=0
while (($#)); do
  case $1 in
    --state) STATE=${2:?--state needs a folder}; shift 2 ;;
    --state=*) STATE=${1#*=}; shift ;;
    --mysql-port) OPT_MYSQL_PORT=${2:?--mysql-port needs a number}; shift 2 ;;
    --mysql-port=*) OPT_MYSQL_PORT=${1#*=}; shift ;;
    --redis-port) OPT_REDIS_PORT=${2:?--redis-port needs a number}; shift 2 ;;
    --redis-port=*) OPT_REDIS_PORT=${1#*=}; shift ;;
    --sample) WITH_SAMPLE=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done
for port in "$OPT_MYSQL_PORT" "$OPT_REDIS_PORT"; do
  if [[ -n $port ]] && { ! [[ $port =~ ^[1-9][0-9]{0,4}$ ]] || ((port > 65535)); }; then
    die "not a TCP port: $port"
  fi
done

DEFAULT_STATE=$(default_state)
if [[ -z $STATE ]]; then
  STATE=$DEFAULT_STATE
fi
STATE=$(realpath -m -- "$STATE")

MYSQL_DIR=$STATE/mysql
MYSQL_CNF=$MYSQL_DIR/my.cnf
MYSQL_DATA=$MYSQL_DIR/data
MYSQL_SOCKET=$MYSQL_DIR/mysql.sock
MYSQL_PIDFILE=$MYSQL_DIR/mariadbd.pid
MYSQL_LOG=$MYSQL_DIR/error.log
MYSQL_INSTALLED=$MYSQL_DIR/installed
REDIS_DIR=$STATE/redis
REDIS_CONF=$REDIS_DIR/redis.conf
REDIS_PIDFILE=$REDIS_DIR/redis.pid
REDIS_LOG=$REDIS_DIR/redis.log
PORTS_FILE=$STATE/ports
PASSWORD_FILE=$STATE/mysql-password
SAMPLE_MARKER=$STATE/sample-applied

# The socket path is the longest path that a server must bind to.
if ((${#MYSQL_SOCKET} > 107)); then
  die "state folder too long for a unix socket (${#MYSQL_SOCKET} > 107 bytes): $MYSQL_SOCKET; use a shorter --state"
fi

find_bin() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    if [[ -x /usr/sbin/$name ]]; then echo "/usr/sbin/$name"; return 0; fi
  done
  return 1
}

need_bins() {
  MARIADBD=$(find_bin mariadbd) || die "mariadbd not found: run scripts/install-deps.sh"
  MARIADB=$(find_bin mariadb) || die "mariadb (client) not found: run scripts/install-deps.sh"
  MARIADB_ADMIN=$(find_bin mariadb-admin) || die "mariadb-admin not found: run scripts/install-deps.sh"
  MARIADB_INSTALL_DB=$(find_bin mariadb-install-db) || die "mariadb-install-db not found: run scripts/install-deps.sh"
  REDIS_SERVER=$(find_bin redis-server) || die "redis-server not found: run scripts/install-deps.sh"
  REDIS_CLI=$(find_bin redis-cli) || die "redis-cli not found: run scripts/install-deps.sh"
}

# --- processes --------------------------------------------------------------------------------

# kill -0 succeeds on a zombie, and zombies here are reaped only every few seconds: read the state.
proc_alive() {
  local pid=$1 key value
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  while read -r key value _; do
    if [[ $key == State: ]]; then
      [[ $value != Z && $value != X ]]
      return
    fi
  done 2>/dev/null </proc/"$pid"/status || return 1
  return 1
}

proc_comm() {
  local comm=""
  read -r comm 2>/dev/null </proc/"$1"/comm || true
  echo "$comm"
}

# The pid from a pid file, when that process is alive and is the expected program (pids get reused).
running_pid() {
  local pidfile=$1 comm=$2 pid=""
  [[ -r $pidfile ]] || return 1
  read -r pid <"$pidfile" || true
  proc_alive "$pid" || return 1
  [[ $(proc_comm "$pid") == "$comm" ]] || return 1
  echo "$pid"
}

mysql_pid() { running_pid "$MYSQL_PIDFILE" mariadbd; }
redis_pid() { running_pid "$REDIS_PIDFILE" redis-server; }

# --- ports ------------------------------------------------------------------------------------

# Socket inodes listening on a TCP port, read from /proc so that no extra tool is needed.
port_inodes() {
  local hex file local_addr st inode
  hex=$(printf '%04X' "$1")
  for file in /proc/net/tcp /proc/net/tcp6; do
    [[ -r $file ]] || continue
    # Fields: sl local_address rem_address st tx:rx tr:tm retrnsmt uid timeout inode ...
    while read -r _ local_addr _ st _ _ _ _ _ inode _; do
      if [[ $st == 0A && ${local_addr##*:} == "$hex" ]]; then echo "$inode"; fi
    done < <(tail -n +2 "$file")
  done
}

# Any socket whose local port it is, in any state: an outgoing connection that the system gave
# this port (it lies in the ephemeral range) keeps a server from binding it just as a listener does.
port_taken() {
  local hex file local_addr
  hex=$(printf '%04X' "$1")
  for file in /proc/net/tcp /proc/net/tcp6; do
    [[ -r $file ]] || continue
    while read -r _ local_addr _; do
      [[ ${local_addr##*:} == "$hex" ]] && return 0
    done < <(tail -n +2 "$file")
  done
  return 1
}

port_in_use() { [[ -n $(port_inodes "$1") ]]; }

port_holders() {
  local port=$1 inodes inode fd link pid found=0 cmdline
  inodes=$(port_inodes "$port")
  [[ -n $inodes ]] || { echo "  (nobody listens on port $port now)"; return; }
  for fd in /proc/[0-9]*/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    [[ $link == socket:\[*\] ]] || continue
    inode=${link#socket:[}
    inode=${inode%]}
    if grep -qx -- "$inode" <<<"$inodes"; then
      pid=${fd#/proc/}
      pid=${pid%%/*}
      cmdline=$(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null || true)
      echo "  port $port is held by pid $pid ($(proc_comm "$pid")): $cmdline"
      found=1
    fi
  done 2>/dev/null
  ((found)) || echo "  port $port is in use by a process this user cannot see"
}

pick_port() {
  local base=$1 exclude=$2 port
  for ((port = base; port < base + 200; port++)); do
    [[ $port == "$exclude" ]] && continue
    port_taken "$port" || { echo "$port"; return 0; }
  done
  die "no free port in $base..$((base + 199))"
}

REMEMBERED_MYSQL_PORT=""
REMEMBERED_REDIS_PORT=""
load_ports() {
  local key value
  [[ -r $PORTS_FILE ]] || return 0
  while IFS='=' read -r key value; do
    case $key in
      MYSQL_PORT) REMEMBERED_MYSQL_PORT=$value ;;
      REDIS_PORT) REMEMBERED_REDIS_PORT=$value ;;
    esac
  done <"$PORTS_FILE"
}

# Chooses the port of one server: the caller's, else the remembered one, else a free one.
choose_port() {
  local what=$1 given=$2 remembered=$3 running=$4 base=$5 exclude=$6
  if [[ -n $running ]]; then
    if [[ -n $given && $given != "$remembered" ]]; then
      die "$what of $STATE already runs on port $remembered; stop it first to move it to port $given"
    fi
    echo "$remembered"
  elif [[ -n $given ]]; then
    if port_in_use "$given"; then
      port_holders "$given" >&2
      die "$what cannot use port $given: it is taken"
    fi
    echo "$given"
  elif [[ -n $remembered ]] && ! port_in_use "$remembered"; then
    echo "$remembered"
  else
    if [[ -n $remembered ]]; then
      echo "services: $what's remembered port $remembered is taken now; choosing another" >&2
      port_holders "$remembered" >&2
    fi
    pick_port "$base" "$exclude"
  fi
}

# --- configuration files ----------------------------------------------------------------------

write_mysql_cnf() {
  local port=$1 user_line=""
  ((EUID == 0)) && user_line="user=root"
  cat >"$MYSQL_CNF" <<EOF
# Written by scripts/services.sh on every start.
[client]
user=root
socket=$MYSQL_SOCKET
port=$port
default-character-set=utf8mb4

[mariadbd]
$user_line
datadir=$MYSQL_DATA
socket=$MYSQL_SOCKET
port=$port
pid-file=$MYSQL_PIDFILE
log-error=$MYSQL_LOG
bind-address=127.0.0.1
skip-name-resolve
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
max_connections=500
# A few threads serve all connections instead of one thread each: the server's pools keep
# many connections open, and waking a thread per statement costs more than the statement.
thread_handling=pool-of-threads
innodb_buffer_pool_size=128M
# A scratch server: durability per transaction is not worth the fsyncs.
innodb_flush_log_at_trx_commit=2
EOF
}

write_redis_conf() {
  local port=$1
  mkdir -p "$REDIS_DIR/data"
  cat >"$REDIS_CONF" <<EOF
# Written by scripts/services.sh on every start.
bind 127.0.0.1
port $port
protected-mode yes
daemonize no
pidfile "$REDIS_PIDFILE"
logfile "$REDIS_LOG"
dir "$REDIS_DIR/data"
save ""
appendonly no
EOF
}

ensure_password() {
  if [[ ! -s $PASSWORD_FILE ]]; then
    (umask 077 && head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$PASSWORD_FILE")
  fi
  chmod 600 "$PASSWORD_FILE"
  MYSQL_PASSWORD=$(<"$PASSWORD_FILE")
  [[ $MYSQL_PASSWORD =~ ^[0-9a-f]{16,}$ ]] || die "bad password file $PASSWORD_FILE: remove it and start again"
}

# --- starting ---------------------------------------------------------------------------------

fail_start() {
  local what=$1 log=$2 port=$3 file
  echo "services: error: $what did not start." >&2
  # Configuration errors go to the console output, the rest to the server's log.
  for file in "$log" "${log%/*}/console.log"; do
    [[ -s $file ]] || continue
    echo "Last lines of $file:" >&2
    tail -n 25 "$file" | sed 's/^/  | /' >&2
  done
  if port_in_use "$port"; then
    port_holders "$port" >&2
  fi
  exit 1
}

# Starts a server in its own session, so that a Ctrl+C meant for the caller does not reach it.
# Runs it with the state lock closed, or the server would hold the lock for its whole life.
launch() {
  local console=$1
  shift
  setsid "$@" </dev/null >>"$console" 2>&1 9>&- &
  LAUNCHED_PID=$!
}

install_mysql() {
  say "initialising MariaDB data in $MYSQL_DATA"
  rm -rf "$MYSQL_DATA" "$MYSQL_INSTALLED" "$SAMPLE_MARKER"
  mkdir -p "$MYSQL_DATA"
  # --force: the installer would otherwise insist on resolving the host name (fails without /etc/hosts).
  if ! "$MARIADB_INSTALL_DB" --defaults-file="$MYSQL_CNF" --auth-root-authentication-method=normal \
      --skip-test-db --skip-name-resolve --force >"$MYSQL_DIR/install.log" 2>&1; then
    # The installer's own output is mostly advice; a failing server's reason is in its error log.
    echo "services: error: mariadb-install-db failed." >&2
    if [[ -s $MYSQL_LOG ]]; then
      echo "Last lines of $MYSQL_LOG:" >&2
      tail -n 25 "$MYSQL_LOG" | sed 's/^/  | /' >&2
    fi
    echo "First lines of $MYSQL_DIR/install.log:" >&2
    head -n 12 "$MYSQL_DIR/install.log" | sed 's/^/  | /' >&2
    exit 1
  fi
  touch "$MYSQL_INSTALLED"
  FRESH_INSTALL=1
}

start_mysql() {
  local port=$1 pid deadline
  if pid=$(mysql_pid); then
    say "MariaDB already runs (pid $pid, port $port)"
    return
  fi
  write_mysql_cnf "$port"
  [[ -e $MYSQL_INSTALLED ]] || install_mysql
  rm -f "$MYSQL_PIDFILE"
  launch "$MYSQL_DIR/console.log" "$MARIADBD" --defaults-file="$MYSQL_CNF"
  pid=$LAUNCHED_PID
  deadline=$((SECONDS + 60))
  until "$MARIADB_ADMIN" --defaults-file="$MYSQL_CNF" --connect-timeout=2 ping >/dev/null 2>&1; do
    proc_alive "$pid" || fail_start MariaDB "$MYSQL_LOG" "$port"
    ((SECONDS < deadline)) || { kill "$pid" 2>/dev/null || true; fail_start "MariaDB (no answer in 60 s)" "$MYSQL_LOG" "$port"; }
    sleep 0.2
  done
  say "MariaDB started (pid $pid, 127.0.0.1:$port, socket $MYSQL_SOCKET)"
}

start_redis() {
  local port=$1 pid deadline
  if pid=$(redis_pid); then
    say "Redis already runs (pid $pid, port $port)"
    return
  fi
  write_redis_conf "$port"
  rm -f "$REDIS_PIDFILE"
  launch "$REDIS_DIR/console.log" "$REDIS_SERVER" "$REDIS_CONF"
  pid=$LAUNCHED_PID
  deadline=$((SECONDS + 30))
  until [[ $("$REDIS_CLI" -h 127.0.0.1 -p "$port" ping 2>/dev/null) == PONG ]]; do
    proc_alive "$pid" || fail_start Redis "$REDIS_LOG" "$port"
    ((SECONDS < deadline)) || { kill "$pid" 2>/dev/null || true; fail_start "Redis (no answer in 30 s)" "$REDIS_LOG" "$port"; }
    sleep 0.1
  done
  # Redis writes its pid file a moment after it answers; status and stop need it.
  [[ -s $REDIS_PIDFILE ]] || echo "$pid" >"$REDIS_PIDFILE"
  say "Redis started (pid $pid, 127.0.0.1:$port)"
}

mysql_root() {
  "$MARIADB" --defaults-file="$MYSQL_CNF" --batch "$@"
}

setup_user() {
  # The password is hex, so it needs no quoting inside the SQL text; it travels on stdin, not argv.
  mysql_root <<EOF
CREATE USER IF NOT EXISTS 'vantor'@'127.0.0.1' IDENTIFIED BY '$MYSQL_PASSWORD';
ALTER USER 'vantor'@'127.0.0.1' IDENTIFIED BY '$MYSQL_PASSWORD';
CREATE USER IF NOT EXISTS 'vantor'@'localhost' IDENTIFIED BY '$MYSQL_PASSWORD';
ALTER USER 'vantor'@'localhost' IDENTIFIED BY '$MYSQL_PASSWORD';
GRANT ALL PRIVILEGES ON \`qx\\_%\`.* TO 'vantor'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`qx\\_%\`.* TO 'vantor'@'localhost';
EOF
  if ((FRESH_INSTALL)); then
    # Root keeps only its socket login (the state folder is private); no password-less root over TCP.
    mysql_root -N -e "SELECT CONCAT(QUOTE(User), '@', QUOTE(Host)) FROM mysql.user WHERE (User = 'root' AND Host <> 'localhost') OR User = ''" |
      while read -r account; do mysql_root -e "DROP USER $account"; done
  fi
}

apply_sql_dir() {
  local dir=$1 what=$2 file count=0 skipped=0
  shopt -s nullglob
  local files=("$dir"/*.sql)
  shopt -u nullglob
  if ((${#files[@]} == 0)); then
    say "no $what files in ${dir#"$REPO"/}/: nothing to apply"
    return
  fi
  for file in "${files[@]}"; do
    if [[ $what == sample ]]; then
      local stamp
      stamp="$(sha1sum <"$file" | cut -c1-40) ${file##*/}"
      if [[ -r $SAMPLE_MARKER ]] && grep -qxF -- "$stamp" "$SAMPLE_MARKER"; then
        skipped=$((skipped + 1))
        continue
      fi
    fi
    if ! mysql_root <"$file" >/dev/null 2>"$STATE/sql-error.log"; then
      echo "services: error: applying ${file#"$REPO"/} failed:" >&2
      sed 's/^/  | /' "$STATE/sql-error.log" >&2
      exit 1
    fi
    [[ $what == sample ]] && echo "$stamp" >>"$SAMPLE_MARKER"
    count=$((count + 1))
  done
  if ((skipped)); then
    say "applied $count $what file(s) from ${dir#"$REPO"/}/ ($skipped applied before, unchanged)"
  else
    say "applied $count $what file(s) from ${dir#"$REPO"/}/"
  fi
}

lock_state() {
  exec 9>"$STATE/lock"
  flock -w 300 9 || die "another services.sh holds $STATE/lock"
}

cmd_start() {
  local mysql_running="" redis_running="" mysql_port redis_port
  need_bins
  mkdir -p "$STATE" "$MYSQL_DIR" "$REDIS_DIR"
  chmod 700 "$STATE"
  lock_state
  if [[ $STATE == "$DEFAULT_STATE" ]]; then
    ln -sfn "$STATE" "$REPO/.state" 2>/dev/null || true
  fi
  load_ports
  mysql_running=$(mysql_pid || true)
  redis_running=$(redis_pid || true)
  mysql_port=$(choose_port MariaDB "$OPT_MYSQL_PORT" "$REMEMBERED_MYSQL_PORT" "$mysql_running" 23306 "")
  redis_port=$(choose_port Redis "$OPT_REDIS_PORT" "$REMEMBERED_REDIS_PORT" "$redis_running" 26379 "$mysql_port")
  [[ $mysql_port != "$redis_port" ]] || die "MariaDB and Redis cannot share port $mysql_port"
  printf 'MYSQL_PORT=%s\nREDIS_PORT=%s\n' "$mysql_port" "$redis_port" >"$PORTS_FILE"
  ensure_password
  FRESH_INSTALL=0
  say "state folder $STATE"
  start_mysql "$mysql_port"
  start_redis "$redis_port"
  setup_user
  apply_sql_dir "$REPO/sql" schema
  if ((WITH_SAMPLE)); then
    apply_sql_dir "$REPO/sql/sample" sample
  fi
}

cmd_sample() {
  need_bins
  [[ -d $STATE ]] || die "no state folder $STATE: run start first"
  lock_state
  mysql_pid >/dev/null || die "MariaDB of $STATE does not run: run start first"
  apply_sql_dir "$REPO/sql/sample" sample
}

stop_one() {
  local what=$1 pid=$2 pidfile=$3 deadline
  kill -TERM "$pid" 2>/dev/null || true
  deadline=$((SECONDS + 60))
  while proc_alive "$pid"; do
    if ((SECONDS >= deadline)); then
      say "$what (pid $pid) did not end in 60 s: killing it"
      kill -KILL "$pid" 2>/dev/null || true
      deadline=$((SECONDS + 10))
    fi
    sleep 0.1
  done
  rm -f "$pidfile"
  say "$what stopped (pid $pid)"
}

cmd_stop() {
  local pid
  [[ -d $STATE ]] || { say "no state folder $STATE: nothing runs"; return; }
  lock_state
  if pid=$(redis_pid); then stop_one Redis "$pid" "$REDIS_PIDFILE"; else say "Redis does not run"; fi
  if pid=$(mysql_pid); then stop_one MariaDB "$pid" "$MYSQL_PIDFILE"; else say "MariaDB does not run"; fi
}

cmd_status() {
  local pid rc=0
  load_ports
  echo "state folder: $STATE"
  if pid=$(mysql_pid); then
    echo "MariaDB: running (pid $pid, 127.0.0.1:$REMEMBERED_MYSQL_PORT, socket $MYSQL_SOCKET)"
  else
    echo "MariaDB: stopped"
    rc=3
  fi
  if pid=$(redis_pid); then
    echo "Redis: running (pid $pid, 127.0.0.1:$REMEMBERED_REDIS_PORT)"
  else
    echo "Redis: stopped"
    rc=3
  fi
  return "$rc"
}

cmd_env() {
  local redis_server
  load_ports
  [[ -n $REMEMBERED_MYSQL_PORT && -n $REMEMBERED_REDIS_PORT && -r $PASSWORD_FILE ]] ||
    die "no services were started in $STATE: run start first"
  redis_server=$(find_bin redis-server || echo redis-server)
  printf 'export %s=%q\n' \
    VANTOR_TEST_STATE "$STATE" \
    VANTOR_TEST_MYSQL_HOST 127.0.0.1 \
    VANTOR_TEST_MYSQL_PORT "$REMEMBERED_MYSQL_PORT" \
    VANTOR_TEST_MYSQL_USER vantor \
    VANTOR_TEST_MYSQL_PASSWORD "$(<"$PASSWORD_FILE")" \
    VANTOR_TEST_MYSQL_SOCKET "$MYSQL_SOCKET" \
    VANTOR_TEST_REDIS_HOST 127.0.0.1 \
    VANTOR_TEST_REDIS_PORT "$REMEMBERED_REDIS_PORT" \
    VANTOR_TEST_REDIS_SERVER_BIN "$redis_server" \
    VANTOR_TEST_REDIS_CONF "$REDIS_CONF" \
    VANTOR_TEST_REDIS_PIDFILE "$REDIS_PIDFILE"
}

case $COMMAND in
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  env) cmd_env ;;
  sample) cmd_sample ;;
  -h|--help|help) usage ;;
  *) usage >&2; die "unknown command: $COMMAND" ;;
esac
