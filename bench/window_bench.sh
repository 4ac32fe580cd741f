#!/usr/bin/env bash
# Speed of the window (qr7430-window-bench): start to window shown (goal under 300 ms), how soon a
# posted event reaches the window during a run that sends a 64-block section (goal: 99th percentile
# under 16 ms), and the peak memory during that run (goal under 50 MiB). On the display when there
# is one, else offscreen.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build_targets.sh qr7430-window-bench
"$build/bin/qr7430-window-bench" bench/out/window
