#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts a MariaDB and a Redis of the tests' own and runs
# every test (unit, integration, e2e); with --sanitize also the unit tests built with AddressSanitizer and UBSan,
# with --tsan also every test built with ThreadSanitizer (off by default: it triples the build time).
set -euo pipefail
export LC_ALL=C

usage() {
  cat <<'EOF'
Usage: scripts/test.sh [options] [-- extra ctest arguments]

  --sanitize         also build the unit tests and the server in build-asan (AddressSanitizer + UBSan) and
                     run the unit tests and the server's shutdown test there (any sanitizer report fails it)
  --tsan             also build every test in build-tsan (ThreadSanitizer) and run them there; each
                     report goes to build-tsan/tsan-reports/ and fails its test (suppressions: tests/tsan.supp)
  --no-bench         configure the main build without the benchmarks (CI: no test uses them, and on a
                     2-core machine they take minutes to build)
  --werror           fail the builds on any compiler warning (CI)
  --keep-services    leave the test MariaDB and Redis running at the end (scripts/services.sh env --state ...
                     then gives their settings)
  --build-dir DIR    build folder (default: build)
  --asan-build-dir DIR  sanitizer build folder (default: build-asan)
  --tsan-build-dir DIR  ThreadSanitizer build folder (default: build-tsan)
  --state DIR        services state folder, used as it is (default: /tmp/vantor-test-<hash of the checkout>,
                     created anew on every run, so that the tests always see exactly the schema in sql/)

Builds use $VANTOR_JOBS parallel jobs (default: nproc). ctest runs one test at a time unless CTEST_PARALLEL_LEVEL is set: the integration and end-to-end tests share
the databases. Exit status: 0 only when everything was built and every test passed.
EOF
}

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
BUILD_DIR=$REPO/build
ASAN_DIR=$REPO/build-asan
TSAN_DIR=$REPO/build-tsan
SANITIZE=0
TSAN=0
NO_BENCH=0
WERROR=OFF
KEEP=0
STATE=""
CTEST_EXTRA=()
while (($#)); do
  case $1 in
    --sanitize) SANITIZE=1; shift ;;
    --tsan) TSAN=1; shift ;;
    --no-bench) NO_BENCH=1; shift ;;
    --werror) WERROR=ON; shift ;;
    --keep-services) KEEP=1; shift ;;
    --build-dir) BUILD_DIR=$(realpath -m -- "${2:?--build-dir needs a folder}"); shift 2 ;;
    --asan-build-dir) ASAN_DIR=$(realpath -m -- "${2:?--asan-build-dir needs a folder}"); shift 2 ;;
    --tsan-build-dir) TSAN_DIR=$(realpath -m -- "${2:?--tsan-build-dir needs a folder}"); shift 2 ;;
    --state) STATE=$(realpath -m -- "${2:?--state needs a folder}"); shift 2 ;;
    --) shift; CTEST_EXTRA=("$@"); break ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; echo "test: error: unknown option: $1" >&2; exit 2 ;;
  esac
done

say() { echo; echo "== test: $*"; }
JOBS=${VANTOR_JOBS:-$(nproc)}
SERVICES=(bash "$REPO/scripts/services.sh")
FRESH_STATE=0
if [[ -z $STATE ]]; then
  hash=$(printf '%s' "$REPO" | sha1sum)
  STATE=/tmp/vantor-test-${hash:0:8}
  FRESH_STATE=1
fi

say "dependencies"
bash "$REPO/scripts/install-deps.sh"

# Ninja for a new build folder (it schedules the whole tree at once, where make goes folder by
# folder); a folder made earlier keeps the generator it was made with.
configure() {
  local dir=$1
  shift
  local generator=()
  [[ -f $dir/CMakeCache.txt ]] || generator=(-G Ninja)
  cmake "${generator[@]}" -S "$REPO" -B "$dir" "$@"
}

say "build in $BUILD_DIR (-j$JOBS)"
# Line tables only (-g1): stack traces and sanitizer reports still name files and lines, and
# the debug information of every template instance no longer costs a third of each compile.
BENCH_OPTION=()
((NO_BENCH)) && BENCH_OPTION=(-DVANTOR_BUILD_BENCH=OFF)
configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DVANTOR_WERROR="$WERROR" "${BENCH_OPTION[@]}"
cmake --build "$BUILD_DIR" -j"$JOBS"

say "services in $STATE"
SERVICES_STARTED=0
# Also called by the EXIT trap, when a build or a start fails half-way.
finish_services() {
  if ((SERVICES_STARTED && !KEEP)); then
    "${SERVICES[@]}" stop --state "$STATE" || true
  elif ((SERVICES_STARTED)); then
    echo "test: services left running; settings: bash scripts/services.sh env --state $STATE"
  fi
  SERVICES_STARTED=0
}
trap finish_services EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if ((FRESH_STATE)); then
  "${SERVICES[@]}" stop --state "$STATE" >/dev/null
  rm -rf -- "$STATE"
fi
SERVICES_STARTED=1
"${SERVICES[@]}" start --state "$STATE"
eval "$("${SERVICES[@]}" env --state "$STATE")"

# Runs ctest in a build folder; keeps its summary line for the recap at the end.
SUMMARIES=()
FAILED=0
run_ctest() {
  local name=$1 dir=$2 log rc summary
  shift 2
  log=$(mktemp)
  set +e
  (cd "$dir" && ctest --output-on-failure --no-tests=error "$@") 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  rm -f "$log"
  SUMMARIES+=("$name: ${summary:-no test summary (ctest exit status $rc)}")
  if ((rc != 0)); then
    FAILED=1
  fi
}

say "tests (all labels) in $BUILD_DIR"
run_ctest "$(basename "$BUILD_DIR") (all)" "$BUILD_DIR" "${CTEST_EXTRA[@]}"

if ((SANITIZE)); then
  say "sanitizer build in $ASAN_DIR (-j$JOBS)"
  # -Og compiles in half the time of -O1 under the sanitizers and the unit tests still run fast.
  configure "$ASAN_DIR" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og" \
    -DVANTOR_SANITIZE=ON -DVANTOR_BUILD_BENCH=OFF -DVANTOR_WERROR="$WERROR"
  # Only what this run needs: the unit test executables, the server and its shutdown test, and
  # the libraries under them.
  cmake --build "$ASAN_DIR" -j"$JOBS" --target vantor_unit_tests VantorServer e2e_ShutdownTest
  say "unit tests under AddressSanitizer and UBSan in $ASAN_DIR"
  # The server started by the shutdown test inherits these: a report (leaks included) makes
  # it end with a failure status and write to standard error, and the test checks both.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  run_ctest "$(basename "$ASAN_DIR") (unit, sanitizers)" "$ASAN_DIR" -L unit -j"$JOBS" "${CTEST_EXTRA[@]}"
  say "the server's shutdown under AddressSanitizer and UBSan in $ASAN_DIR"
  # One at a time: it pauses the test MariaDB for a while.
  run_ctest "$(basename "$ASAN_DIR") (shutdown, sanitizers)" "$ASAN_DIR" -R '^ShutdownTest\.' "${CTEST_EXTRA[@]}"
fi

if ((TSAN)); then
  say "ThreadSanitizer build in $TSAN_DIR (-j$JOBS)"
  # -O1: what the sanitizer is made for; -O2 inlines away the frames that a report needs.
  configure "$TSAN_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DVANTOR_TSAN=ON -DVANTOR_BUILD_BENCH=OFF
  cmake --build "$TSAN_DIR" -j"$JOBS"
  say "tests (all labels) under ThreadSanitizer in $TSAN_DIR"
  rm -rf -- "$TSAN_DIR/tsan-reports"
  mkdir -p -- "$TSAN_DIR/tsan-reports"
  # Every process (the tests and the server they start) writes its reports to a file of its
  # own and carries on; a process that reported ends with status 66, which fails its test.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1 exitcode=66 suppressions=$REPO/tests/tsan.supp log_path=$TSAN_DIR/tsan-reports/report}
  # One test at a time: the sanitizer slows the timing-sensitive paths down several times.
  run_ctest "$(basename "$TSAN_DIR") (all, ThreadSanitizer)" "$TSAN_DIR" "${CTEST_EXTRA[@]}"
  reports=$(find "$TSAN_DIR/tsan-reports" -type f | wc -l)
  echo "test: $reports ThreadSanitizer report file(s) in $TSAN_DIR/tsan-reports"
fi

say "services"
finish_services

# The summary comes last, so that the closing lines are the test counts.
say "summary"
passed=0
failed=0
for line in "${SUMMARIES[@]}"; do
  echo "$line"
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
done
echo "total: $passed passed, $failed failed"
exit "$FAILED"
