#!/usr/bin/env bash
# The soak and fault run (not part of CI): the built server under a steady load of every kind of
# client, while MariaDB and Redis are stopped, hung and restarted on a schedule; then SIGTERM.
# Prints one table and exits 1 when one of its checks failed.
set -euo pipefail
export LC_ALL=C

usage() {
  cat <<'EOF'
Usage: scripts/soak.sh [options]

  --minutes N        length of the load (default 10, at least 1); the schedule of faults scales with it
  --state DIR        services state folder, used as it is (default: /tmp/vantor-soak-<hash of the checkout>,
                     created anew on every run)
  --mysql-port N     MariaDB port (default: as scripts/services.sh chooses)
  --redis-port N     Redis port (default: as scripts/services.sh chooses)
  --game-port N      VantorServerListenPort (default 41000)
  --status-port N    StatusServerPort (default 41001)
  --api-port N       APIListenPort (default 41080)
  --build-dir DIR    build folder (default: build); VantorServer and bench_SoakClient are built there
  --out FILE         also write the table to FILE
  --keep-services    leave MariaDB and Redis running at the end

The server runs in <state>/soak-run (config.json, logs/, server.out, server.err, the client's
report and details). Builds use $VANTOR_JOBS parallel jobs (default: nproc).
$SOAK_SERVER_WRAPPER, when set, is a command (split at blanks) put before the server's; it must
exec the server (signals and /proc readings go to the process started), e.g. to record the
server's allocations with heaptrack, whose own script does not exec:
  mkfifo /tmp/ht; /usr/lib/heaptrack/libexec/heaptrack_interpret </tmp/ht | zstd >/tmp/ht.zst &
  SOAK_SERVER_WRAPPER="env LD_PRELOAD=/usr/lib/heaptrack/libheaptrack_preload.so DUMP_HEAPTRACK_OUTPUT=/tmp/ht"
EOF
}

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
MINUTES=10
STATE=""
MYSQL_PORT=""
REDIS_PORT=""
GAME_PORT=41000
STATUS_PORT=41001
API_PORT=41080
BUILD_DIR=$REPO/build
OUT=""
KEEP=0
while (($#)); do
  case $1 in
    --minutes) MINUTES=${2:?--minutes needs a number}; shift 2 ;;
    --state) STATE=$(realpath -m -- "${2:?--state needs a folder}"); shift 2 ;;
    --mysql-port) MYSQL_PORT=${2:?--mysql-port needs a number}; shift 2 ;;
    --redis-port) REDIS_PORT=${2:?--redis-port needs a number}; shift 2 ;;
    --game-port) GAME_PORT=${2:?--game-port needs a number}; shift 2 ;;
    --status-port) STATUS_PORT=${2:?--status-port needs a number}; shift 2 ;;
    --api-port) API_PORT=${2:?--api-port needs a number}; shift 2 ;;
    --build-dir) BUILD_DIR=$(realpath -m -- "${2:?--build-dir needs a folder}"); shift 2 ;;
    --out) OUT=$(realpath -m -- "${2:?--out needs a file}"); shift 2 ;;
    --keep-services) KEEP=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; echo "soak: error: unknown option: $1" >&2; exit 2 ;;
  esac
done

say() { echo "soak: $(date +%T) $*" >&2; }
die() { echo "soak: error: $*" >&2; exit 2; }

[[ $MINUTES =~ ^[1-9][0-9]{0,3}$ ]] || die "--minutes must be a whole number from 1: $MINUTES"
for port in "$GAME_PORT" "$STATUS_PORT" "$API_PORT" $MYSQL_PORT $REDIS_PORT; do
  if ! [[ $port =~ ^[1-9][0-9]{0,4}$ ]] || ((port > 65535)); then die "not a TCP port: $port"; fi
done

SERVICES=(bash "$REPO/scripts/services.sh")
FRESH_STATE=0
if [[ -z $STATE ]]; then
  hash=$(printf '%s' "$REPO" | sha1sum)
  STATE=/tmp/vantor-soak-${hash:0:8}
  FRESH_STATE=1
fi
RUN_DIR=$STATE/soak-run
DURATION=$((MINUTES * 60))

# --- the schedule --------------------------------------------------------------------------------
# Times in seconds from the start of the load. The first fault comes after a tenth of the run (one
# minute at most): the resident memory is read just before it. The four faults then start a
# quarter of the remaining time apart (less 12 s kept quiet at the end), at least 13 s apart. Each
# keeps its length whatever the duration; MariaDB's two faults and Redis's two run on tracks of
# their own, so in a short run a Redis fault may overlap a MariaDB fault (they touch different
# clients: the status server alone reads Redis), while a service's second fault waits for its
# first to end. The load goes on until the duration has passed and the last fault ended at least
# 10 s before, so that every recovery can be seen.
LEAD=$((DURATION / 10 < 60 ? DURATION / 10 : 60))
PERIOD=$(((DURATION - LEAD - 12) / 4))
((PERIOD >= 13)) || PERIOD=13
MARIADB_REFUSED_AT=$((LEAD + 1))
REDIS_HUNG_AT=$((LEAD + 1 + PERIOD))
MARIADB_HUNG_AT=$((LEAD + 1 + 2 * PERIOD))
REDIS_RESTARTED_AT=$((LEAD + 1 + 3 * PERIOD))
REFUSED_SECONDS=20
MARIADB_HUNG_SECONDS=20
REDIS_HUNG_SECONDS=10
QUIET_AFTER_LAST_FAULT=10

# --- clean-up on every exit path ----------------------------------------------------------------

SERVER_PID=""
CLIENT_PID=""
SAMPLER_PID=""
TRACK_PIDS=()
SERVICES_STARTED=0
now_ms() { date +%s%3N; }

service_pid() {
  local file=$1 comm=$2 pid=""
  [[ -r $file ]] && read -r pid <"$file" || true
  [[ $pid =~ ^[0-9]+$ ]] && [[ $(cat /proc/"$pid"/comm 2>/dev/null) == "$comm" ]] && echo "$pid"
}
mysql_pid() { service_pid "$STATE/mysql/mariadbd.pid" mariadbd; }
redis_pid() { service_pid "$STATE/redis/redis.pid" redis-server; }

# kill -0 succeeds on a zombie: read the state.
alive() {
  local state
  state=$(awk '/^State:/ {print $2}' /proc/"$1"/status 2>/dev/null) || return 1
  [[ -n $state && $state != Z && $state != X ]]
}

# Sends TERM, then KILL after `grace` seconds; waits for the end (bounded).
end_process() {
  local pid=$1 grace=$2 i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < grace * 10; i++)); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do alive "$pid" || return 0; sleep 0.1; done
}

cleanup() {
  local pid
  trap - EXIT INT TERM
  # Whatever a fault track was doing: end it, and let a service it stopped run again.
  for pid in "${TRACK_PIDS[@]}" $SAMPLER_PID; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${TRACK_PIDS[@]}" $SAMPLER_PID; do wait "$pid" 2>/dev/null || true; done
  if pid=$(mysql_pid); then kill -CONT "$pid" 2>/dev/null || true; fi
  if pid=$(redis_pid); then kill -CONT "$pid" 2>/dev/null || true; fi
  [[ -n $CLIENT_PID ]] && end_process "$CLIENT_PID" 5
  [[ -n $SERVER_PID ]] && end_process "$SERVER_PID" 30
  if ((SERVICES_STARTED && !KEEP)); then
    "${SERVICES[@]}" stop --state "$STATE" >&2 || true
  elif ((SERVICES_STARTED)); then
    say "services left running: bash scripts/services.sh env --state $STATE"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- build, services, server --------------------------------------------------------------------

bash "$REPO/scripts/install-deps.sh" >&2
say "building VantorServer and bench_SoakClient in $BUILD_DIR"
generator=()
[[ -f $BUILD_DIR/CMakeCache.txt ]] || generator=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
cmake "${generator[@]}" -S "$REPO" -B "$BUILD_DIR" -DVANTOR_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j"${VANTOR_JOBS:-$(nproc)}" --target VantorServer bench_SoakClient >&2
SERVER_BIN=$BUILD_DIR/VantorServer
CLIENT_BIN=$BUILD_DIR/bench/bench_SoakClient

if ((FRESH_STATE)); then
  "${SERVICES[@]}" stop --state "$STATE" >/dev/null
  rm -rf -- "$STATE"
fi
port_options=()
[[ -n $MYSQL_PORT ]] && port_options+=(--mysql-port "$MYSQL_PORT")
[[ -n $REDIS_PORT ]] && port_options+=(--redis-port "$REDIS_PORT")
SERVICES_STARTED=1
"${SERVICES[@]}" start --sample --state "$STATE" "${port_options[@]}" >&2
# Plain shell variables: the server takes every environment variable into its configuration.
services_env=$("${SERVICES[@]}" env --state "$STATE")
eval "${services_env//export /}"
MYSQL_PORT=$VANTOR_TEST_MYSQL_PORT
REDIS_PORT=$VANTOR_TEST_REDIS_PORT
find_bin() { command -v "$1" 2>/dev/null || { [[ -x /usr/sbin/$1 ]] && echo "/usr/sbin/$1"; }; }
MARIADBD=$(find_bin mariadbd) || die "mariadbd not found"
REDIS_SERVER=$(find_bin redis-server) || die "redis-server not found"
sql() { mariadb --defaults-file="$STATE/mysql/my.cnf" --batch -N "$@"; }

rm -rf -- "$RUN_DIR"
mkdir -p "$RUN_DIR"
{
  echo '{'
  echo '  "ConnectionStrings": {'
  for db in qx_user_db qx_vantor_db qx_game_db; do
    echo "    \"$db\": \"Server=127.0.0.1;Port=$MYSQL_PORT;Database=$db;User ID=$VANTOR_TEST_MYSQL_USER;Password=$VANTOR_TEST_MYSQL_PASSWORD;Allow User Variables=true;Pooling=true\","
  done
  echo "    \"redis\": \"127.0.0.1:$REDIS_PORT\""
  echo '  },'
  echo '  "LogsPath": "logs",'
  echo '  "StatusServerIPAddress": "127.0.0.1",'
  echo "  \"StatusServerPort\": $STATUS_PORT,"
  echo '  "VantorServerIPAddress": "127.0.0.1",'
  echo "  \"VantorServerListenPort\": $GAME_PORT,"
  echo "  \"APIListenPort\": $API_PORT"
  echo '}'
} >"$RUN_DIR/config.json"
chmod 600 "$RUN_DIR/config.json"

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Whether any socket, in any state, has the port as its own: a port inside the range of ephemeral
# ports may be held by an outgoing connection (or its TIME-WAIT, 60 s) of this very load, and a
# listener cannot bind it then.
bound() {
  awk -v port=":$(printf '%04X' "$1")" 'FNR > 1 && substr($2, length($2) - 4) == port {found = 1} END {exit !found}' \
    /proc/net/tcp /proc/net/tcp6
}
for port in "$GAME_PORT" "$STATUS_PORT" "$API_PORT"; do
  ! accepts "$port" || die "port $port is taken before the server starts"
  deadline=$((SECONDS + 70))
  while bound "$port" && ((SECONDS < deadline)); do sleep 1; done
  ! bound "$port" || die "port $port is still held by a connection after 70 s"
done
say "starting the server in $RUN_DIR"
read -r -a wrapper <<<"${SOAK_SERVER_WRAPPER:-}"
(cd "$RUN_DIR" && exec "${wrapper[@]}" "$SERVER_BIN") </dev/null >"$RUN_DIR/server.out" 2>"$RUN_DIR/server.err" &
SERVER_PID=$!
for ((i = 0; ; i++)); do
  alive "$SERVER_PID" || die "the server ended during start-up; see $RUN_DIR/server.err"
  ((i < 600)) || die "the server did not listen on ports $GAME_PORT, $STATUS_PORT and $API_PORT within 60 s"
  accepts "$GAME_PORT" && accepts "$STATUS_PORT" && accepts "$API_PORT" && break
  sleep 0.1
done

# Open descriptors: all of them, and the server's connections to MariaDB (the pools keep up to
# Maximum Pool Size, 100, for each of the three connection strings) and to Redis.
descriptors() { find /proc/"$SERVER_PID"/fd -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# The server's sockets to a peer's port (MariaDB's, Redis's), by inode: each connection is one,
# though the server may hold two descriptors of it (the client library's and the copy it waits on).
peer_inodes() {
  awk -v port=":$(printf '%04X' "$1")" 'FNR > 1 && substr($3, length($3) - 4) == port {print $10}' \
    /proc/net/tcp /proc/net/tcp6
}
socket_inodes() {
  find /proc/"$SERVER_PID"/fd -mindepth 1 -maxdepth 1 -printf '%l\n' 2>/dev/null | sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p'
}
peer_connections() {
  local inodes
  inodes=$(socket_inodes | sort -u)
  [[ -n $inodes ]] || { echo 0; return; }
  peer_inodes "$1" | grep -cFx -f <(echo "$inodes") || true
}
database_connections() { peer_connections "$MYSQL_PORT"; }
redis_connections() { peer_connections "$REDIS_PORT"; }
# Descriptors that lead to MariaDB or Redis, copies included.
service_descriptors() {
  local inodes
  inodes=$( (peer_inodes "$MYSQL_PORT"; peer_inodes "$REDIS_PORT") | sort -u)
  [[ -n $inodes ]] || { echo 0; return; }
  socket_inodes | grep -cFx -f <(echo "$inodes") || true
}
# The server keeps a Redis connection for each worker thread (one per core it may run on) and one more.
redis_connection_bound() {
  awk '/^Cpus_allowed_list:/ {
    n = split($2, parts, ",")
    for (i = 1; i <= n; i++) cores += split(parts[i], range, "-") == 2 ? range[2] - range[1] + 1 : 1
    print cores + 1
  }' /proc/"$SERVER_PID"/status
}
resident_kib() { awk '/^VmRSS:/ {print $2}' /proc/"$SERVER_PID"/status 2>/dev/null || echo 0; }
# Resident anonymous KiB and resident file-backed KiB (the program's and libraries' pages).
resident_parts_kib() {
  awk '/^RssAnon:/ {a = $2} /^RssFile:/ {f = $2} END {print a + 0, f + 0}' /proc/"$SERVER_PID"/status 2>/dev/null ||
    echo "0 0"
}
sleep 2
FDS_START=$(descriptors)
DB_START=$(database_connections)
SERVICEFD_START=$(service_descriptors)
say "server pid $SERVER_PID: $FDS_START descriptors after start-up ($DB_START to MariaDB)"

# --- accounts -------------------------------------------------------------------------------------

PREFIX=soak$(date +%s)
say "registering the game clients' 500 accounts ($PREFIX)"
"$CLIENT_BIN" prepare --api-port "$API_PORT" --prefix "$PREFIX" --accounts 500 --out "$RUN_DIR/accounts.txt" \
  2>>"$RUN_DIR/client.err" || die "the game clients' accounts could not be registered; see $RUN_DIR/client.err"
# The account rows of the vantor database are the cluster's other services' work; here, by hand.
sql -e "INSERT IGNORE INTO qx_vantor_db.account_tb (AccountUID, AccountName)
        SELECT AccountUID, Username FROM qx_user_db.user_tb WHERE Username LIKE '${PREFIX}\_g%'"

# --- the load and the faults ----------------------------------------------------------------------

EVENTS=$RUN_DIR/faults.txt
: >"$EVENTS"
LOAD_START=$(now_ms)
"$CLIENT_BIN" run --api-port "$API_PORT" --game-port "$GAME_PORT" --status-port "$STATUS_PORT" --prefix "$PREFIX" \
  --accounts "$RUN_DIR/accounts.txt" --events "$EVENTS" --registrations "$RUN_DIR/registered.txt" \
  --report "$RUN_DIR/report.txt" --max-seconds $((DURATION + 600)) 2>>"$RUN_DIR/client.err" &
CLIENT_PID=$!
say "load started for $MINUTES min (client pid $CLIENT_PID); faults at +${MARIADB_REFUSED_AT}s, +${REDIS_HUNG_AT}s, +${MARIADB_HUNG_AT}s, +${REDIS_RESTARTED_AT}s"

# A sleep that a TERM to the track ends at once, leaving no sleep behind.
NAP_PID=""
nap() {
  sleep "$1" &
  NAP_PID=$!
  wait "$NAP_PID" || true
  NAP_PID=""
}
until_second() {
  local left=$((LOAD_START + $1 * 1000 - $(now_ms)))
  ((left <= 0)) || nap "$((left / 1000)).$(printf '%03d' $((left % 1000)))"
}
record() { echo "$1 $(now_ms) $2" >>"$EVENTS"; say "$1 ended"; }
# Starts a stopped service again and waits until its port accepts. Its port lies in the range of
# ephemeral ports, so an outgoing connection may have taken it meanwhile: a service that ends
# (it could not bind) is started again, for 60 s at most.
restart_service() {
  local port=$1 console=$2 pid deadline=$((SECONDS + 60))
  shift 2
  while ((SECONDS < deadline)); do
    setsid "$@" </dev/null >>"$console" 2>&1 &
    pid=$!
    while alive "$pid" && ((SECONDS < deadline)); do
      accepts "$port" && return 0
      nap 0.05
    done
    alive "$pid" || say "${1##*/} ended before accepting on port $port (see $console); starting it again"
    nap 1
  done
  say "port $port still refuses after 60 s"
  return 1
}

mariadb_track() {
  local pid
  trap '[[ -n $NAP_PID ]] && kill "$NAP_PID" 2>/dev/null; exit 143' TERM
  until_second "$MARIADB_REFUSED_AT"
  pid=$(mysql_pid) || { say "MariaDB does not run"; return 1; }
  say "MariaDB refused: stopping it"
  end_process "$pid" 60
  nap "$REFUSED_SECONDS"
  restart_service "$MYSQL_PORT" "$STATE/mysql/console.log" "$MARIADBD" --defaults-file="$STATE/mysql/my.cnf" &&
    record mariadb-refused database
  until_second "$MARIADB_HUNG_AT"
  pid=$(mysql_pid) || { say "MariaDB does not run"; return 1; }
  say "MariaDB hung: SIGSTOP"
  kill -STOP "$pid"
  nap "$MARIADB_HUNG_SECONDS"
  kill -CONT "$pid"
  record mariadb-hung database
}

redis_track() {
  local pid
  trap '[[ -n $NAP_PID ]] && kill "$NAP_PID" 2>/dev/null; exit 143' TERM
  until_second "$REDIS_HUNG_AT"
  pid=$(redis_pid) || { say "Redis does not run"; return 1; }
  say "Redis hung: SIGSTOP"
  kill -STOP "$pid"
  nap "$REDIS_HUNG_SECONDS"
  kill -CONT "$pid"
  record redis-hung redis
  until_second "$REDIS_RESTARTED_AT"
  pid=$(redis_pid) || { say "Redis does not run"; return 1; }
  say "Redis restarted"
  end_process "$pid" 30
  restart_service "$REDIS_PORT" "$STATE/redis/console.log" "$REDIS_SERVER" "$STATE/redis/redis.conf" &&
    record redis-restarted redis
}

# Every 10 s while the load runs, a line in memory.txt: seconds into the load, resident KiB,
# open descriptors, connections to MariaDB, resident anonymous KiB, resident file-backed KiB.
sampler() {
  trap '[[ -n $NAP_PID ]] && kill "$NAP_PID" 2>/dev/null; exit 0' TERM
  while alive "$SERVER_PID"; do
    echo "$((($(now_ms) - LOAD_START) / 1000)) $(resident_kib) $(descriptors) $(database_connections) $(resident_parts_kib)" >>"$RUN_DIR/memory.txt"
    nap 10
  done
}
sampler &
SAMPLER_PID=$!

until_second "$LEAD"
RSS_FIRST=$(resident_kib)
read -r ANON_FIRST FILE_FIRST < <(resident_parts_kib)
registered_in_database() { sql -e "SELECT COUNT(*) FROM qx_user_db.user_tb WHERE Username LIKE '${PREFIX}\_r%'"; }
REGISTERED_FIRST=$(registered_in_database || echo 0)
DB_FIRST=$(database_connections)
say "resident memory at +${LEAD}s: $RSS_FIRST KiB ($DB_FIRST connections to MariaDB)"
mariadb_track &
TRACK_PIDS+=($!)
redis_track &
TRACK_PIDS+=($!)
TRACKS_OK=1
for pid in "${TRACK_PIDS[@]}"; do wait "$pid" || TRACKS_OK=0; done
TRACK_PIDS=()
LAST_END=$(awk '$2 > last {last = $2} END {print last + 0}' "$EVENTS")
STOP_AT=$((LOAD_START + DURATION * 1000))
((LAST_END + QUIET_AFTER_LAST_FAULT * 1000 <= STOP_AT)) || STOP_AT=$((LAST_END + QUIET_AFTER_LAST_FAULT * 1000))
until_second $(((STOP_AT - LOAD_START + 999) / 1000))

kill -TERM "$SAMPLER_PID" 2>/dev/null || true
wait "$SAMPLER_PID" || true
SAMPLER_PID=""
say "stopping the load"
kill -USR1 "$CLIENT_PID" 2>/dev/null || true
# Each client ends after its current step, and a step after 30 s at most: a request's connect,
# send and answer are three steps. After that a second signal makes the client abandon what is
# still in flight and write its report.
CLIENT_RC=0
wait_until_gone() {
  local pid=$1 deadline=$((SECONDS + $2))
  while alive "$pid" && ((SECONDS < deadline)); do sleep 0.2; done
  ! alive "$pid"
}
if ! wait_until_gone "$CLIENT_PID" 120; then
  say "the load client has not ended 120 s after the stop: abandoning its steps in flight"
  kill -USR1 "$CLIENT_PID" 2>/dev/null || true
  wait_until_gone "$CLIENT_PID" 10 || end_process "$CLIENT_PID" 1
fi
wait "$CLIENT_PID" || CLIENT_RC=$?
CLIENT_PID=""

# With every client gone the server drops their connections; give it 15 s to settle.
deadline=$((SECONDS + 15))
while (($(descriptors) - $(service_descriptors) > FDS_START - SERVICEFD_START && SECONDS < deadline)); do sleep 0.2; done
sleep 1
SERVER_ALIVE=0
alive "$SERVER_PID" && SERVER_ALIVE=1
FDS_END=$(descriptors)
DB_END=$(database_connections)
SERVICEFD_END=$(service_descriptors)
REDIS_END=$(redis_connections)
REDIS_BOUND=$(redis_connection_bound)
RSS_END=$(resident_kib)
read -r ANON_END FILE_END < <(resident_parts_kib)

say "SIGTERM to the server"
kill -TERM "$SERVER_PID" 2>/dev/null || true
SERVER_RC=0
if ! wait_until_gone "$SERVER_PID" 30; then
  end_process "$SERVER_PID" 1
  SERVER_RC="still running 30 s later"
fi
[[ $SERVER_RC != 0 ]] || wait "$SERVER_PID" || SERVER_RC=$?
SERVER_PID=""

# --- the checks -------------------------------------------------------------------------------------

REPORT=$RUN_DIR/report.txt
[[ -s $REPORT ]] || die "the load client wrote no report (exit status $CLIENT_RC); see $RUN_DIR/client.err"
count() { awk -F'\t' -v key="$1" '$1 == key {sum += $NF} END {print sum + 0}' "$REPORT"; }
sql -e "SELECT Username, AccountUID FROM qx_user_db.user_tb WHERE Username LIKE '${PREFIX}\_r%'" >"$RUN_DIR/user_tb.txt"
REGISTERED=$(wc -l <"$RUN_DIR/registered.txt")
REGISTERED_SINCE=$(($(wc -l <"$RUN_DIR/user_tb.txt") - REGISTERED_FIRST))
MISSING=$(awk 'NR == FNR {row[$1 " " $2] = 1; next} !row[$1 " " $2]' "$RUN_DIR/user_tb.txt" "$RUN_DIR/registered.txt" | wc -l)
TWICE=$(awk 'NR == FNR {seen[$1]++; next} seen[$1] > 1' "$RUN_DIR/user_tb.txt" "$RUN_DIR/registered.txt" | wc -l)
OTHER=$(count other-account)
UNANSWERED=$(count unanswered)
UNHANDLED=$(cat "$RUN_DIR/server.out" "$RUN_DIR/server.err" | grep -c "Unhandled Exception" || true)

FAILED=0
ROWS=()
row() {  # check, value, limit, passed (1, 0, or - for a figure without a limit)
  local result=info
  case $4 in 1) result=ok ;; 0) result=FAILED; FAILED=1 ;; esac
  ROWS+=("$1"$'\t'"$2"$'\t'"$3"$'\t'"$result")
}
zero() { row "$1" "$2" 0 "$(($2 == 0))"; }
seconds() { if (($1 < 0)); then echo none; else printf '%d.%03d s' $(($1 / 1000)) $(($1 % 1000)); fi; }
under5() { (($1 >= 0 && $1 < 5000)); }

row "load: roads (login, service auth, worlds, characters, selection)" "$(count roads) done" - -
row "load: registrations, their logins" "$(count registrations) / $(count registration-logins)" - -
row "load: vanished mid-frame, status answers" "$(count vanished) / $(count status-answers)" - -
row "load: closed, refused or failed (during faults)" \
  "$(count closed) / $(count refused) / $(count failed)" - -
zero "registrations answered success, missing from user_tb (of $REGISTERED)" "$MISSING"
zero "registrations answered success, present twice" "$TWICE"
zero "answers for another account" "$OTHER"
zero "requests without an answer or a close within 30 s" "$UNANSWERED"
zero "malformed or unexpected answers" "$(count bad-answer)"
for fault in mariadb-refused mariadb-hung redis-restarted redis-hung; do
  if ! grep -q "^$fault " "$EVENTS"; then
    row "first success after $fault" "the fault did not run" "< 5 s" 0
  elif [[ $fault == redis-* ]]; then
    status=$(awk -F'\t' -v f="$fault" '$1 == "recovery" && $2 == f {print $4}' "$REPORT")
    row "first success after $fault (status)" "$(seconds "${status:--1}")" "< 5 s" "$(under5 "${status:--1}" && echo 1 || echo 0)"
  else
    road=$(awk -F'\t' -v f="$fault" '$1 == "recovery" && $2 == f && $3 == "road" {print $4}' "$REPORT")
    reg=$(awk -F'\t' -v f="$fault" '$1 == "recovery" && $2 == f && $3 == "registration" {print $4}' "$REPORT")
    passed=0
    under5 "${road:--1}" && under5 "${reg:--1}" && passed=1
    row "first success after $fault (road / registration)" "$(seconds "${road:--1}") / $(seconds "${reg:--1}")" "< 5 s" "$passed"
  fi
done
((SERVER_ALIVE)) || row "server running until the SIGTERM" no yes 0
# The server keeps the last login of every account that logged in (its key, expiry and address), for
# the game port to hand out: each account registered since the first reading adds one such record
# by design, about LOGIN_RECORD_BYTES of heap (the map's node, the key's text and the node's share of
# the table, measured with mallinfo2 over 16,000 inserts). That is not growth the load or the faults
# left behind, so it is taken off before the growth is judged.
LOGIN_RECORD_BYTES=144
RECORDS_KIB=$(((REGISTERED_SINCE > 0 ? REGISTERED_SINCE : 0) * LOGIN_RECORD_BYTES / 1024))
growth() { awk -v a="$1" -v b="$2" 'BEGIN {if (a > 0) printf "%+.1f%%", (b - a) * 100 / a; else print "?"}'; }
row "resident memory at +${LEAD}s / at the end, clients gone" \
  "$((RSS_FIRST / 1024)) / $((RSS_END / 1024)) MiB ($(growth "$RSS_FIRST" "$RSS_END"); MariaDB connections $DB_FIRST / $DB_END)" \
  - -
row "  of it anonymous / file-backed (program and library pages)" \
  "$((ANON_FIRST / 1024)) / $((ANON_END / 1024)) MiB; $((FILE_FIRST / 1024)) / $((FILE_END / 1024)) MiB" - -
row "  at the end less the login records of $REGISTERED_SINCE accounts registered since" \
  "$(((RSS_END - RECORDS_KIB) / 1024)) MiB ($(growth "$RSS_FIRST" $((RSS_END - RECORDS_KIB))); records $((RECORDS_KIB / 1024)) MiB)" \
  "within 10%" "$(awk -v a="$RSS_FIRST" -v b=$((RSS_END - RECORDS_KIB)) 'BEGIN {print (a > 0 && b > 0 && b <= a * 1.1) ? 1 : 0}')"
row "open descriptors after start-up / at the end, besides MariaDB's and Redis's" \
  "$((FDS_START - SERVICEFD_START)) / $((FDS_END - SERVICEFD_END))" "equal" \
  "$(((FDS_END - SERVICEFD_END) == (FDS_START - SERVICEFD_START)))"
row "server connections to MariaDB at the end" "$DB_END" "<= 300" "$((DB_END <= 300))"
row "server connections to Redis at the end" "$REDIS_END" "<= $REDIS_BOUND" "$((REDIS_END <= REDIS_BOUND))"
row "server exit status after SIGTERM" "$SERVER_RC" 0 "$([[ $SERVER_RC == 0 ]] && echo 1 || echo 0)"
zero "\"Unhandled Exception\" in the server's output" "$UNHANDLED"
((TRACKS_OK)) || row "fault schedule" "a fault could not be made; see above" - 0
((CLIENT_RC == 0)) || row "load client exit status" "$CLIENT_RC" 0 0
(($(count abandoned) == 0)) || row "load client's steps abandoned 120 s after the stop" yes no 0
(($(count client-failure) == 0)) || row "load client failures (see client.err)" "$(count client-failure)" 0 0

TABLE=$(
  echo "Soak of $MINUTES min on $(date -u +%F) ($(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')): $RUN_DIR"
  printf '%s\n' "${ROWS[@]}" | awk -F'\t' '
    {for (i = 1; i <= 4; i++) {cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i)}}
    END {
      for (r = 1; r <= NR; r++) printf "%-" width[1] "s  %-" width[2] "s  %-" width[3] "s  %s\n", cell[r, 1], cell[r, 2], cell[r, 3], cell[r, 4]
    }'
)
echo "$TABLE"
[[ -z $OUT ]] || echo "$TABLE" >"$OUT"
exit "$FAILED"
