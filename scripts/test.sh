#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test twice, in a plain build
# and in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)

echo "== plain build"
# Release: the optimised code the package ships; the sanitized build below carries the debug
# information a failure needs.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQR_SANITIZE=ON -DQR_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== libFuzzer harnesses (clang, AddressSanitizer and UndefinedBehaviorSanitizer), ${FUZZ_SECONDS:=10} s each"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQR_BUILD_FUZZERS=ON \
  -DQR_BUILD_TESTS=OFF >/dev/null
# Every harness there is (tests/fuzz/NAME_fuzzer.cpp).
fuzzers=($(cd tests/fuzz && ls *_fuzzer.cpp | sed 's/_fuzzer\.cpp$//'))
cmake --build build-fuzz -j"$jobs" --target "${fuzzers[@]/#/fuzz_}"
for f in "${fuzzers[@]}"; do
  # The corpus grows in the build folder; a crash leaves its input there as crash-*, to be kept
  # as a regression input in tests/fuzz/regressions/$f.
  mkdir -p "build-fuzz/corpus/$f" "build-fuzz/artifacts/$f"
  echo "-- fuzz_$f"
  build-fuzz/bin/"fuzz_$f" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$f/" "build-fuzz/corpus/$f" "tests/fuzz/seeds/$f" 2>&1 |
    grep -E "^(Done|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)" || true
  if compgen -G "build-fuzz/artifacts/$f/*" >/dev/null; then
    echo "fuzz_$f found a failing input: build-fuzz/artifacts/$f/" >&2
    exit 1
  fi
done

echo "== all tests passed"
