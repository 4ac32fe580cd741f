#!/usr/bin/env bash
# Speed of `qr7430-flash station`: PORTS ports at once (default 24) against one port's run (goal:
# at most 1.05 times its time, the line waits dominate), the station's processor time against its
# wall time (goal: under 5 % of one core), and its memory. RUNS rounds (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build_targets.sh qr7430-flash qr7430-station-bench
out=bench/out/station
rm -rf "$out"
"$build/bin/qr7430-station-bench" "$build/bin/qr7430-flash" "$out" "${RUNS:-3}" "${PORTS:-24}"
