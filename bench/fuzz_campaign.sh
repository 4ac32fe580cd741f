#!/usr/bin/env bash
# A fuzzing campaign, out of the test command: runs each libFuzzer harness for MINUTES (default
# 10) with AddressSanitizer and UndefinedBehaviorSanitizer, merges the inputs that reach new
# coverage into its seeds (tests/fuzz/seeds/NAME; libFuzzer's merge keeps only inputs that add
# coverage, so the seeds stay minimal), keeps every failing input as a regression input
# (tests/fuzz/regressions/NAME), and prints runs, runs a second and coverage per harness.
#
#   bash bench/fuzz_campaign.sh [MINUTES]
#   HARNESSES="srecord meter_replies"   picks some harnesses
#   RUNS=10000000                       runs each harness for that many inputs instead of a time
#   JOBS=2                              runs that many harnesses at once (one core each)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
# Every harness there is (tests/fuzz/NAME_fuzzer.cpp), so a new one cannot be left out.
all=$(cd tests/fuzz && ls *_fuzzer.cpp | sed 's/_fuzzer\.cpp$//')
harnesses=(${HARNESSES:-$all})
jobs=${JOBS:-1}
build=build-fuzz
if [ -n "${RUNS:-}" ]; then
  length=(-runs="$RUNS")
  told="$RUNS inputs"
else
  length=(-max_total_time="$seconds")
  told="$minutes min"
fi

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQR_BUILD_FUZZERS=ON \
    -DQR_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target "${harnesses[@]/#/fuzz_}" >/dev/null
mkdir -p "$build/campaign"

# One harness: its run, the merge into its seeds and its findings; the report line goes to
# $build/campaign/NAME.report.
campaign_of() {
  local f=$1
  local corpus="$build/campaign/$f" artifacts="$build/campaign-artifacts/$f" log="$build/campaign/$f.log"
  mkdir -p "$corpus" "$artifacts" "tests/fuzz/seeds/$f"
  echo "-- fuzz_$f for $told" >&2
  local start elapsed runs coverage rate before added failures=0
  start=$(date +%s.%N)
  # A finding ends the run; it is kept below and the campaign goes on with the next harness.
  "$build/bin/fuzz_$f" "${length[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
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

  for crash in "$artifacts"/*; do
    [ -f "$crash" ] || continue
    mkdir -p "tests/fuzz/regressions/$f"
    cp "$crash" "tests/fuzz/regressions/$f/"
    failures=$((failures + 1))
  done
  printf '%-16s %12s %10s %8.0f   %-28s %6s %9s\n' "$f" "$runs" "$rate" "$elapsed" "${coverage:-?}" "$added" \
    "$failures" >"$build/campaign/$f.report"
}

for f in "${harnesses[@]}"; do
  rm -f "$build/campaign/$f.report"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  campaign_of "$f" &
done
wait

printf '%-16s %12s %10s %8s   %-28s %6s %9s\n' harness runs runs/s seconds coverage seeds+ findings
found=0
for f in "${harnesses[@]}"; do
  cat "$build/campaign/$f.report"
  found=$((found + $(awk '{ print $NF }' "$build/campaign/$f.report")))
done
if [ "$found" -gt 0 ]; then
  echo "Findings were kept in tests/fuzz/regressions; the logs are in $build/campaign." >&2
  exit 1
fi
