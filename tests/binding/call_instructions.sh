#!/usr/bin/env bash
# Instructions per call (callgrind) of each benchmarked call, ours and the C-API
# twin's, and their ratio; the timing loop's own share is included on both
# sides, as in the wall figures. Steadier than wall time on a shared machine.
#   tests/binding/call_instructions.sh BUILD_DIR [TAG]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
host="$1/tests/embed/host/vivireve_test_host"
tag="${2:-py}"
# Total instructions of a run making $3 calls of case $1 on side $2.
count() {
  local log
  log="$(mktemp)"
  VIVIREVE_BENCH_CASE="$1" VIVIREVE_BENCH_SIDE="$2" VIVIREVE_BENCH_CALLS="$3" \
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$host" \
    --builtin _vivireve_binding_testing --builtin _vivireve_capi_testing \
    --run-file "$ROOT/tests/binding/bench_calls.py" >/dev/null 2>"$log"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log"
  rm -f "$log"
}
# The difference of two runs leaves out start-up and finalisation.
per_call() {
  echo $((($(count "$1" "$2" 120000) - $(count "$1" "$2" 20000)) / 100000))
}
for case in method_positional method_keyword getter module_function loop; do
  ours="$(per_call "$case" ours)"
  capi="$(per_call "$case" capi)"
  echo "binding_${case}_instructions_${tag}: $ours"
  echo "binding_${case}_capi_instructions_${tag}: $capi"
  echo "binding_${case}_instructions_over_capi_${tag}: $(awk -v a="$ours" -v b="$capi" 'BEGIN { printf "%.3f", a / b }')"
done
