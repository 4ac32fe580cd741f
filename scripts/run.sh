#!/usr/bin/env bash
# The program's main job on a fresh machine. For now: build, and show what the build holds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
echo "Built: $(ls build/bin | tr '\n' ' ')"
build/bin/qr7430-flash --help
