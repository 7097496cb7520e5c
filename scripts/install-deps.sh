#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the run command need (and, with --bench,
# the load tools of the benchmarks). Does nothing, not even apt-get update, when all are installed.
set -euo pipefail
export LC_ALL=C

PACKAGES=(
  # build
  cmake ninja-build g++ make pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev libprotobuf-dev protobuf-compiler
  libmariadb-dev libhiredis-dev rapidjson-dev uuid-dev libspdlog-dev
  # tests and micro-benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev curl openssl
  # the local servers of the tests and the run command (scripts/services.sh)
  mariadb-server mariadb-client redis-server redis-tools
)
BENCH_PACKAGES=(wrk nghttp2-client nginx-light)

usage() {
  echo "Usage: scripts/install-deps.sh [--bench]"
  echo "  --bench   also install the load tools of the benchmarks: ${BENCH_PACKAGES[*]}"
}

while (($#)); do
  case $1 in
    --bench) PACKAGES+=("${BENCH_PACKAGES[@]}"); shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

missing=()
for package in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#PACKAGES[@]} packages are installed"
  exit 0
fi

echo "install-deps: missing: ${missing[*]}"
SUDO=()
if ((EUID != 0)); then
  command -v sudo >/dev/null 2>&1 || { echo "install-deps: error: run as root (or install sudo)" >&2; exit 1; }
  SUDO=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
APT_OPTIONS=(-o Acquire::Retries=3 -o DPkg::Lock::Timeout=300 -o Dpkg::Use-Pty=0)
echo "install-deps: apt-get update"
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${APT_OPTIONS[@]}" update
echo "install-deps: apt-get install ${missing[*]}"
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${APT_OPTIONS[@]}" install -y --no-install-recommends \
  "${missing[@]}"
echo "install-deps: done"
