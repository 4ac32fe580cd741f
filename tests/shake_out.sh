#!/usr/bin/env bash
# The shake-out: runs the test suites again and again, in a random order, with two busy loops
# taking the processors, to find the tests that pass or fail by chance (a test that waits a fixed
# time for something, or counts on a device name staying free). Out of the test command.
#
#   bash tests/shake_out.sh [ROUNDS] [CTEST ARGUMENTS...]
#
# ROUNDS (default 5): each test runs up to that many times and stops at its first failure
# (ctest --repeat until-fail:ROUNDS). Further arguments go to ctest, for example -R 'WorkerOnPty|Station'
# to shake some tests only, or -E HilTest to leave the slow ones out.
#   BUILDS="build build-asan"   the build folders whose tests run, one after the other (default
#                               both; each as scripts/test.sh makes it)
#   BUSY=2                      how many busy loops run beside the tests
#   JOBS=$((2 * $(nproc)))      ctest's parallel jobs (default: as many as the test command runs)
# The exit status is 0 when every test passed every round. ctest's own logs stay in each build
# folder (Testing/Temporary/LastTest.log, LastTestsFailed.log).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
shift || true
builds=(${BUILDS:-build build-asan})
busy=${BUSY:-2}
jobs=${JOBS:-$((2 * $(nproc)))}

for b in "${builds[@]}"; do
  if [ ! -f "$b/CTestTestfile.cmake" ]; then
    echo "$b is no test build: make it as scripts/test.sh does, or name others in BUILDS." >&2
    exit 2
  fi
  # Built if a source changed since, before the loops start.
  cmake --build "$b" -j"$jobs" >/dev/null
done

loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
for ((i = 0; i < busy; i++)); do
  (while :; do :; done) &
  loops+=($!)
done

status=0
for b in "${builds[@]}"; do
  echo "== $b: $rounds rounds, $busy busy loops, ctest -j$jobs $*"
  # The sanitizers' options are those of the test command.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$b" --output-on-failure -j"$jobs" --schedule-random --repeat until-fail:"$rounds" "$@" ||
    status=1
done
exit $status
