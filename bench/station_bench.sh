#!/usr/bin/env bash
# Speed of `qr7430-flash station`: four ports at once against one port's run (goal: at most 1.05
# times its time, the line waits dominate), and the station's processor time against its wall time
# (goal: under 2 %). RUNS rounds (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build_targets.sh qr7430-flash qr7430-station-bench
out=bench/out/station
rm -rf "$out"
"$build/bin/qr7430-station-bench" "$build/bin/qr7430-flash" "$out" "${RUNS:-3}"
