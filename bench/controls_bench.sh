#!/usr/bin/env bash
# Speed of the window's progress bar: a repaint at 100 % of the window's 191-dialog-unit bar (goal:
# under 1 ms), and the processor time of a run's 100 progress steps (goal: under 1 % of one core
# over the 30 s such a run lasts at the least). REPAINTS repaints are timed (default 2000). Uses
# the display when there is one, else Qt's offscreen platform.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build_targets.sh qr7430-controls-bench
"$build/bin/qr7430-controls-bench" "${REPAINTS:-2000}"
