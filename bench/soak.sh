#!/usr/bin/env bash
# A soak: UPDATES updates (default 100) in one process against the simulated meter, a new meter for
# each, with faults at random steps (silence, a pulled line, a Cancel, a doubled reply). Prints the
# open descriptors, threads and resident memory at the start, after the first update and at the
# end. Goals: no growth after the first update (the same descriptors and threads, memory within
# 1 MiB), every fault reported once, every clean run byte-exact. SEED picks the faults.
#
#   bash bench/soak.sh [UPDATES]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build_targets.sh qr7430-soak
work=bench/out/soak
rm -rf "$work"
mkdir -p "$work/Lib/Qr7430C"
"$build/bin/qr7430-soak" "$work" "${1:-100}" "${SEED:-7430}"
