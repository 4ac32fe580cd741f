#!/usr/bin/env bash
# The program's main job on a fresh machine: a whole firmware update.
#
#   bash scripts/run.sh
#       builds, then updates a simulated meter (qr7430-meter-sim on a pseudo-terminal) with
#       made-up sample firmware, shows every status line and says whether the meter got exactly
#       what the firmware holds. Exit status: the update's.
#   bash scripts/run.sh --port PORT --crystal XTAL [OPTIONS] FILE...
#       builds, then runs qr7430-flash update with these arguments, for a real meter.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
echo "Building ..."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target qr7430-flash qr7430-meter-sim qr7430-sample-firmware qr_lib_folder >/dev/null
bin=$PWD/build/bin

if (($#)); then
  exec "$bin/qr7430-flash" update "$@"
fi

# The sample firmware and its loaders stay in a folder of their own: made-up loaders in the Lib
# folder beside the programs could one day be sent to a real meter.
demo=build/demo
rm -rf "$demo"
"$bin/qr7430-sample-firmware" "$demo"
cd "$demo"
files=(app.s font.bin bitmap.bin logo.bin)
# What the meter must receive: the flash image the updater makes of these files.
"$bin/qr7430-flash" image --lib Lib -o expected.bin "${files[@]}" >/dev/null

"$bin/qr7430-meter-sim" --variant C --crystal 27M --sections CFBE --timeout 20 \
  --expect-loader1 Lib/Qr7430C/Pgm_27M.bin --expect-loader2 Lib/Qr7430C/Pgm_7430C.bin --expect-image expected.bin \
  --out meter --quiet >meter.out 2>meter.err &
meter=$!
trap 'kill "$meter" 2>/dev/null || true' EXIT
# Its first line is the device it serves.
for _ in $(seq 200); do
  [ -s meter.out ] || ! kill -0 "$meter" 2>/dev/null && break
  sleep 0.05
done
device=$(head -n 1 meter.out)
if [ -z "$device" ]; then
  echo "The simulated meter did not start:" >&2
  cat meter.err >&2
  exit 1
fi

echo "Simulated meter: variant C, crystal 27M, on $device"
echo "Sample firmware: $demo (made-up bytes, never for a real meter)"
echo
echo "\$ qr7430-flash update --port $device --crystal 27M --lib Lib ${files[*]}"
status=0
"$bin/qr7430-flash" update --port "$device" --crystal 27M --lib Lib "${files[@]}" || status=$?
echo

# A failed update may leave the meter waiting for its time-out; it need not.
[ "$status" -eq 0 ] || kill "$meter" 2>/dev/null || true
meter_status=0
wait "$meter" || meter_status=$?
trap - EXIT
if [ "$meter_status" -eq 0 ]; then
  echo "Simulated meter: the run went as planned; loader 1, loader 2 and the sections C, F, B and E"
  echo "arrived exactly as the sample firmware holds them."
else
  echo "Simulated meter: the run did not go as planned:"
  sed 's/^/  /' meter.err
fi
echo "Its transcript: $demo/meter/transcript.txt"
echo "qr7430-flash update ended with exit status $status."
exit "$status"
