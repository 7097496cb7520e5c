#!/usr/bin/env bash
# Runs one fuzz target for a while on two cores, with the seed corpus of fuzz/corpus/ and a
# working corpus and findings kept outside the checkout.
#   fuzz/run.sh <target> [seconds] [build folder]
# e.g. fuzz/run.sh form_reader 600 build-fuzz
# Environment: VANTOR_FUZZ_CORES (default "0,1"), VANTOR_FUZZ_WORK (default /tmp/vantor-fuzz).
set -euo pipefail
target=${1:?target name, e.g. form_reader}
seconds=${2:-600}
build=${3:-build-fuzz}
root=$(cd "$(dirname "$0")/.." && pwd)
work=${VANTOR_FUZZ_WORK:-/tmp/vantor-fuzz}
cores=${VANTOR_FUZZ_CORES:-0,1}
# A relative build folder is taken from the checkout's root, wherever the script is called from.
[[ $build == /* ]] || build=$root/$build

# The longest input worth trying: about what each parser reads at once.
case "$target" in
  request_body_text | packet_payload | http_path) max_len=1024 ;;
  http2_session) max_len=16384 ;;
  *) max_len=4096 ;;
esac

mkdir -p "$work/corpus/$target" "$work/findings/$target"
exec taskset -c "$cores" "$build/fuzz/fuzz_$target" \
  -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$work/findings/$target/" -print_final_stats=1 \
  "$work/corpus/$target" "$root/fuzz/corpus/$target"
