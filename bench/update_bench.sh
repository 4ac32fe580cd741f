#!/usr/bin/env bash
# Speed of `qr7430-flash update` against the simulated meter with a 64-block section: the section
# phase against its 64 pauses of 300 ms (goal: at most 1.005), and the updater's processor time
# against its wall time (goal: under 2 %; the pauses must sleep, never spin). RUNS runs (default 3),
# each made without and with --trace: writing the trace must not disturb the pacing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build_targets.sh qr7430-flash qr7430-update-bench
out=bench/out/update
rm -rf "$out"
"$build/bin/qr7430-update-bench" "$build/bin/qr7430-flash" "$out" "${RUNS:-3}"
