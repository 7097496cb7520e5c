#!/usr/bin/env bash
# The run command on a fresh machine: installs what is missing, builds, starts the local MariaDB and Redis
# with sample rows, writes a config.json for them and runs the server in the run folder.
#
# Arguments go to the server unchanged. Environment (read when config.json is written):
#   VANTOR_RUN_DIR       run folder holding config.json and logs/ (default: .run in the checkout)
#   VANTOR_STATUS_PORT   StatusServerPort (default 3000)
#   VANTOR_LISTEN_PORT   VantorServerListenPort (default 31000)
#   VANTOR_API_PORT      APIListenPort (default 8080)
#   VANTOR_BUILD_DIR     build folder (default: build in the checkout)
#   VANTOR_JOBS          parallel build jobs (default: nproc)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
RUN_DIR=${VANTOR_RUN_DIR:-$REPO/.run}
BUILD_DIR=${VANTOR_BUILD_DIR:-$REPO/build}
STATUS_PORT=${VANTOR_STATUS_PORT:-3000}
LISTEN_PORT=${VANTOR_LISTEN_PORT:-31000}
API_PORT=${VANTOR_API_PORT:-8080}

say() { echo "run: $*"; }
die() { echo "run: error: $*" >&2; exit 1; }

for port in "$STATUS_PORT" "$LISTEN_PORT" "$API_PORT"; do
  if ! [[ $port =~ ^(0|[1-9][0-9]{0,4})$ ]] || ((port > 65535)); then die "not a TCP port: $port"; fi
done

bash "$REPO/scripts/install-deps.sh"

say "building $BUILD_DIR"
cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target VantorServer -j"${VANTOR_JOBS:-$(nproc)}"

# The services stay up after the server ends: stop them with scripts/services.sh stop.
bash "$REPO/scripts/services.sh" start --sample
# Read as plain shell variables: the server takes every environment variable into its configuration.
services_env=$(bash "$REPO/scripts/services.sh" env)
eval "${services_env//export /}"

config_text() {
  local db connection=""
  for db in qx_user_db qx_vantor_db qx_game_db; do
    connection+="    \"$db\": \"Server=$VANTOR_TEST_MYSQL_HOST;Port=$VANTOR_TEST_MYSQL_PORT;Database=$db;User ID=$VANTOR_TEST_MYSQL_USER;Password=$VANTOR_TEST_MYSQL_PASSWORD;Allow User Variables=true;Pooling=true\","$'\n'
  done
  cat <<EOF
{
  "ConnectionStrings": {
$connection    "redis": "$VANTOR_TEST_REDIS_HOST:$VANTOR_TEST_REDIS_PORT"
  },
  "LogsPath": "logs",
  "StatusServerPort": $STATUS_PORT,
  "VantorServerListenPort": $LISTEN_PORT,
  "APIListenPort": $API_PORT
}
EOF
}

# A config.json that this script wrote and nobody edited since follows the services (their ports and
# password are new when the state folder under /tmp was wiped); an edited one is the user's and stays.
mkdir -p "$RUN_DIR"
CONFIG=$RUN_DIR/config.json
GENERATED=$RUN_DIR/.config.generated.json
if [[ ! -e $CONFIG ]] || { [[ -e $GENERATED ]] && cmp -s "$CONFIG" "$GENERATED"; }; then
  (umask 077 && config_text >"$CONFIG.tmp")
  if [[ -e $CONFIG ]] && cmp -s "$CONFIG.tmp" "$CONFIG"; then
    rm -f "$CONFIG.tmp"
    say "$CONFIG is up to date"
  else
    mv "$CONFIG.tmp" "$CONFIG"
    cp -p "$CONFIG" "$GENERATED"
    say "wrote $CONFIG"
  fi
else
  say "keeping $CONFIG (edited by hand)"
  if ! grep -qF "Password=$VANTOR_TEST_MYSQL_PASSWORD;" "$CONFIG" || ! grep -qF "Port=$VANTOR_TEST_MYSQL_PORT;" "$CONFIG"; then
    say "warning: its connection strings do not match the local MariaDB (127.0.0.1:$VANTOR_TEST_MYSQL_PORT, password in $VANTOR_TEST_STATE/mysql-password)"
  fi
fi

say "starting $BUILD_DIR/VantorServer in $RUN_DIR"
cd "$RUN_DIR"
unset "${!VANTOR_TEST_@}"
exec "$BUILD_DIR/VantorServer" "$@"
