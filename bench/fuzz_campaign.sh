#!/usr/bin/env bash
# A fuzzing campaign, out of the test command: runs each libFuzzer harness for MINUTES (default
# 10) with AddressSanitizer and UndefinedBehaviorSanitizer, merges the inputs that reach new
# coverage into its seeds (tests/fuzz/seeds/NAME; libFuzzer's merge keeps only inputs that add
# coverage, so the seeds stay minimal), keeps every failing input as a regression input
# (tests/fuzz/regressions/NAME), and prints runs, runs a second and coverage per harness.
#
#   bash bench/fuzz_campaign.sh [MINUTES]      HARNESSES="srecord meter_replies" to pick some
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
harnesses=(${HARNESSES:-srecord image_load flash_layout settings_file serial_settings meter_replies})
build=build-fuzz

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQR_BUILD_FUZZERS=ON \
    -DQR_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target "${harnesses[@]/#/fuzz_}" >/dev/null

report=()
found=0
for f in "${harnesses[@]}"; do
  corpus="$build/campaign/$f" artifacts="$build/campaign-artifacts/$f"
  mkdir -p "$corpus" "$artifacts" "tests/fuzz/seeds/$f"
  log="$build/campaign/$f.log"
  echo "-- fuzz_$f for $minutes min" >&2
  start=$(date +%s.%N)
  # A finding ends the run; it is kept below and the campaign goes on with the next harness.
  "$build/bin/fuzz_$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "tests/fuzz/seeds/$f" >"$log" 2>&1 || true
  elapsed=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -oE '(DONE|pulse|NEW|REDUCE) +cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+)/\1 edges, \2 features/')
  runs=${runs:-0}
  rate=$(awk -v r="$runs" -v t="$elapsed" 'BEGIN { printf "%.0f", r / t }')

  # New coverage into the seeds.
  before=$(find "tests/fuzz/seeds/$f" -type f | wc -l)
  "$build/bin/fuzz_$f" -merge=1 "tests/fuzz/seeds/$f" "$corpus" >"$build/campaign/$f.merge.log" 2>&1 || true
  added=$(( $(find "tests/fuzz/seeds/$f" -type f | wc -l) - before ))

  failures=0
  for crash in "$artifacts"/*; do
    [ -f "$crash" ] || continue
    mkdir -p "tests/fuzz/regressions/$f"
    cp "$crash" "tests/fuzz/regressions/$f/"
    failures=$((failures + 1))
  done
  found=$((found + failures))
  report+=("$(printf '%-16s %12s %10s   %-28s %6s %9s' "$f" "$runs" "$rate" "${coverage:-?}" "$added" "$failures")")
done

printf '%-16s %12s %10s   %-28s %6s %9s\n' harness runs runs/s coverage seeds+ findings
printf '%s\n' "${report[@]}"
if [ "$found" -gt 0 ]; then
  echo "Findings were kept in tests/fuzz/regressions; the logs are in $build/campaign." >&2
  exit 1
fi
