#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test twice, in a plain build
# and in a build with AddressSanitizer and UndefinedBehaviorSanitizer; then the fuzzers.
#
# The tests spend most of their time waiting (the line's pauses, the simulated meters, the QEMU
# guests), so once the plain build is made the rest overlaps:
#   - the plain build's long tests (ctest label `long`) run from it in the background, to the end;
#   - the sanitized build, then the fuzzers' build, are made in the background at a low priority:
#     they take the processor time the tests leave;
#   - meanwhile the plain build's other tests run, then the sanitized tests, then the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
phase() { echo "== $* (at $((SECONDS - start)) s)"; }
bash scripts/deps.sh

jobs=$(nproc)
# Twice as many tests as processors at once: a test mostly waits, and one that cannot stand a
# busy machine is a faulty test (docs/TESTING.md).
test_jobs=$((2 * jobs))
# Every harness there is (tests/fuzz/NAME_fuzzer.cpp).
fuzzers=($(cd tests/fuzz && ls *_fuzzer.cpp | sed 's/_fuzzer\.cpp$//'))

# What runs in the background, each in a session of its own, so that a failure anywhere ends it
# with all its children.
background=()
trap 'for pid in "${background[@]}"; do kill -- -"$pid" 2>/dev/null || true; done' EXIT

phase "plain build"
# Release: the optimised code the package ships; the sanitized build carries the debug
# information a failure needs.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
# -O0: the sanitizers' build is for finding faults; at -O1 it compiles in nearly twice the time
# and its tests, which mostly wait, end hardly sooner.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQR_SANITIZE=ON -DQR_BUILD_BENCH=OFF >/dev/null
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQR_BUILD_FUZZERS=ON \
  -DQR_BUILD_TESTS=OFF >/dev/null

# The long tests are run from build/tests, so that their ctest keeps its logs apart from the other
# tests' (build/tests/Testing): one labelled `long` elsewhere would run in neither.
count_long() { ctest --test-dir "$1" -N -L long | sed -n 's/^Total Tests: //p'; }
if [ "$(count_long build)" != "$(count_long build/tests)" ]; then
  echo "A test labelled long is declared outside tests/: declare it below tests/ (docs/TESTING.md)." >&2
  exit 1
fi
setsid ctest --test-dir build/tests -L long --output-on-failure -j"$test_jobs" >build/long-tests.log 2>&1 &
long_pid=$!
background+=($long_pid)

# FOLDER [TARGET...]: a build beside the tests; its output goes to FOLDER/side-build.log, its exit
# status to FOLDER/side-build.status. At nice 10 a test still gets nine tenths of a processor it
# shares with a compiler, and the build is not left waiting behind every other program, as at 19,
# when the machine is loaded (the command waits for it). Where the kernel groups processes by
# session (autogroup), the build's session of its own shares the machine with the tests' fairly.
build_beside() {
  local folder=$1
  shift
  nice -n 10 cmake --build "$folder" -j"$jobs" "$@" >"$folder/side-build.log" 2>&1
  echo $? >"$folder/side-build.status"
}
export -f build_beside
export jobs
rm -f build-asan/side-build.status build-fuzz/side-build.status
setsid bash -c 'build_beside build-asan; build_beside build-fuzz --target "$@"' side-builds "${fuzzers[@]/#/fuzz_}" &
side_pid=$!
background+=($side_pid)
# FOLDER: waits for its build beside; shows its output when it failed.
side_build_done() {
  local folder=$1
  until [ -s "$folder/side-build.status" ]; do
    if ! kill -0 "$side_pid" 2>/dev/null; then
      sleep 0.2  # the status is written just before the builds end
      [ -s "$folder/side-build.status" ] || break
    fi
    sleep 0.5
  done
  if [ "$(cat "$folder/side-build.status" 2>/dev/null)" != 0 ]; then
    cat "$folder/side-build.log" 2>/dev/null || true
    echo "The build in $folder failed." >&2
    exit 1
  fi
  tail -n 1 "$folder/side-build.log"
}

phase "plain tests, but the long ones (beside them: the long tests, the sanitized and fuzzers' builds)"
ctest --test-dir build --output-on-failure -j"$test_jobs" -LE long

phase "AddressSanitizer and UndefinedBehaviorSanitizer build"
side_build_done build-asan
phase "sanitized tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$test_jobs"

phase "libFuzzer harnesses (clang, AddressSanitizer and UndefinedBehaviorSanitizer), ${FUZZ_SECONDS:=10} s each, $jobs at once"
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
fuzz_pids=()
fuzzing() {
  local n=0 pid
  for pid in "${fuzz_pids[@]}"; do kill -0 "$pid" 2>/dev/null && n=$((n + 1)); done
  echo "$n"
}
for f in "${fuzzers[@]}"; do
  # Each harness takes one processor.
  while (($(fuzzing) >= jobs)); do wait -n "${fuzz_pids[@]}" 2>/dev/null || sleep 0.2; done
  fuzz "$f" &
  fuzz_pids+=($!)
done
wait "${fuzz_pids[@]}" || true
for f in "${fuzzers[@]}"; do
  echo "-- fuzz_$f"
  grep -E "^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|==[0-9]+==ERROR|SUMMARY)" \
    "build-fuzz/artifacts/$f.log" || true
  if compgen -G "build-fuzz/artifacts/$f/*" >/dev/null; then
    echo "fuzz_$f found a failing input: build-fuzz/artifacts/$f/" >&2
    exit 1
  fi
done

phase "long tests of the plain build (run beside all the above)"
if ! wait "$long_pid"; then
  cat build/long-tests.log
  echo "A long test failed (build/long-tests.log)." >&2
  exit 1
fi
grep -E "tests passed|Total Test time" build/long-tests.log

phase "all tests passed"
