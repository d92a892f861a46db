#!/usr/bin/env bash
# Runs the whole suite (ctest -j2) RUNS times in BUILD_DIR while two
# CPU-bound processes compete for the cores, as on a busy CI machine.
#
#   scripts/test-stress.sh BUILD_DIR [RUNS]
#
# A sanitizer build (QM5_SANITIZE=ON in its cache) runs with the same
# sanitizer settings as `make check-asan`. Prints "N passed, M failed" for the
# run set and exits non-zero when any run failed; the output of every failed
# run is kept in BUILD_DIR/stress-failures.log.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: test-stress.sh BUILD_DIR [RUNS]}
runs=${2:-20}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "test-stress: $build holds no built test suite" >&2
  exit 2
fi
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test-stress: the number of runs must be a positive number, not '$runs'" >&2
  exit 2
fi

export QT_QPA_PLATFORM=offscreen
if grep -q '^QM5_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

failures="$build/stress-failures.log"
runlog="$build/stress-run.log"
: >"$failures"

hogs=()
suite=
stop_hogs() {
  # The suite's running tests first: ctest leaves them behind when it is ended.
  [ -n "$suite" ] && pkill -TERM -P "$suite" 2>/dev/null
  for pid in "${hogs[@]}" $suite; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  hogs=()
  suite=
}
trap stop_hogs EXIT
trap 'stop_hogs; echo "test-stress: interrupted" >&2; exit 130' INT TERM

for _ in 1 2; do
  yes >/dev/null &
  hogs+=($!)
done

passed=0
failed=0
set_start=$SECONDS
for ((run = 1; run <= runs; run++)); do
  run_start=$SECONDS
  # In the background, so that an interrupt is handled at once.
  (cd "$build" && exec ctest -j2 --output-on-failure) >"$runlog" 2>&1 &
  suite=$!
  wait "$suite"
  status=$?
  suite=
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    result=passed
  else
    failed=$((failed + 1))
    result=FAILED
    {
      echo "===== run $run of $runs: failed ====="
      cat "$runlog"
      echo
    } >>"$failures"
  fi
  echo "run $run of $runs: $result ($((SECONDS - run_start)) s)"
done
stop_hogs
rm -f "$runlog"

echo "run set: $((SECONDS - set_start)) s in $build"
[ "$failed" -eq 0 ] || echo "the failed runs' output: $failures"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
