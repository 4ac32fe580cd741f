#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test twice, in a plain build
# and in a build with AddressSanitizer and UndefinedBehaviorSanitizer; then the fuzzers.
#
# The tests spend most of their time waiting on the line's pauses and on the simulated meters, so
# each build after the first runs beside the tests of the one before, at the lowest priority: it
# takes the processor time the tests leave, and gives way whenever a test wants it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
# Every harness there is (tests/fuzz/NAME_fuzzer.cpp).
fuzzers=($(cd tests/fuzz && ls *_fuzzer.cpp | sed 's/_fuzzer\.cpp$//'))

# FOLDER [TARGET...]: builds in the background at the lowest priority, its output kept in
# FOLDER/side-build.log; side_build_done waits for it. A session of its own, so that a failed test
# phase ends it with all its compilers.
side_pid=
side_build() {
  local folder=$1
  shift
  setsid nice -n 19 cmake --build "$folder" -j"$jobs" ${1:+--target "$@"} >"$folder/side-build.log" 2>&1 &
  side_pid=$!
}
trap '[ -z "$side_pid" ] || kill -- -"$side_pid" 2>/dev/null || true' EXIT
side_build_done() {
  local folder=$1
  if ! wait "$side_pid"; then
    cat "$folder/side-build.log"
    echo "The build in $folder failed." >&2
    exit 1
  fi
  side_pid=
  tail -n 1 "$folder/side-build.log"
}

echo "== plain build"
# Release: the optimised code the package ships; the sanitized build below carries the debug
# information a failure needs.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
# -O0: the sanitizers' build is for finding faults; at -O1 it compiles in nearly twice the time
# and its tests, which mostly wait, end hardly sooner.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQR_SANITIZE=ON -DQR_BUILD_BENCH=OFF >/dev/null
side_build build-asan
echo "== plain tests (the sanitized build goes on beside them)"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
side_build_done build-asan
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQR_BUILD_FUZZERS=ON \
  -DQR_BUILD_TESTS=OFF >/dev/null
side_build build-fuzz "${fuzzers[@]/#/fuzz_}"
echo "== sanitized tests (the fuzzers' build goes on beside them)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== libFuzzer harnesses (clang, AddressSanitizer and UndefinedBehaviorSanitizer), ${FUZZ_SECONDS:=10} s each, $jobs at once"
side_build_done build-fuzz
fuzz() {
  local f=$1
  # The corpus grows in the build folder; a crash leaves its input there as crash-*, to be kept
  # as a regression input in tests/fuzz/regressions/$f.
  mkdir -p "build-fuzz/corpus/$f" "build-fuzz/artifacts/$f"
  build-fuzz/bin/"fuzz_$f" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$f/" "build-fuzz/corpus/$f" "tests/fuzz/seeds/$f" \
    >"build-fuzz/artifacts/$f.log" 2>&1 || true
}
for f in "${fuzzers[@]}"; do
  # Each harness takes one processor.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz "$f" &
done
wait
for f in "${fuzzers[@]}"; do
  echo "-- fuzz_$f"
  grep -E "^(Done|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)" "build-fuzz/artifacts/$f.log" || true
  if compgen -G "build-fuzz/artifacts/$f/*" >/dev/null; then
    echo "fuzz_$f found a failing input: build-fuzz/artifacts/$f/" >&2
    exit 1
  fi
done

echo "== all tests passed"
