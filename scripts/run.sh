#!/usr/bin/env bash
# The program's main job on a fresh machine: a whole firmware update.
#
#   bash scripts/run.sh
#       builds, makes made-up sample firmware and a simulated meter (qr7430-meter-sim on a
#       pseudo-terminal), then, on a machine with a display, opens the window on that meter with
#       the firmware chosen: press Update and watch a whole run (as many as you like). Without a
#       display it runs the same update through qr7430-flash, shows every status line and says
#       whether the meter got exactly what the firmware holds. Exit status: the update's.
#   bash scripts/run.sh --port PORT --crystal XTAL [OPTIONS] FILE...
#       builds, then runs qr7430-flash update with these arguments, for a real meter.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
echo "Building ..."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(qr7430-flash qr7430-meter-sim qr7430-sample-firmware qr_lib_folder)
with_window=0
if [ $# -eq 0 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  with_window=1
  targets+=(qr7430-updater)
fi
cmake --build build -j"$(nproc)" --target "${targets[@]}" >/dev/null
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

# The window's meter stays up for as many runs as the user likes: a run it waited for in vain (no
# Update within 30 s, or a cancelled one) makes way for the next. The terminal's meter takes one.
if ((with_window)); then
  meter_runs=(--runs 100000 --timeout 30 --keep-going)
else
  meter_runs=(--timeout 20)
fi
"$bin/qr7430-meter-sim" --variant C --crystal 27M --sections CFBE "${meter_runs[@]}" \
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

if ((with_window)); then
  # The demo's own settings: port com1 is the simulated meter, the crystal is 27M.
  printf '[COM]\nportno=0\n[PLANT]\nXTLO=4\n[DEVICES]\ncom1=%s\n' "$device" >Lib/QR7430.ini
  echo "\$ qr7430-updater --lib $demo/Lib ${files[*]}"
  echo "The window opens with the sample firmware chosen: press Update. Close it when you are done."
  status=0
  "$bin/qr7430-updater" --lib Lib "${files[@]}" || status=$?
  kill "$meter" 2>/dev/null || true
  wait "$meter" 2>/dev/null || true
  trap - EXIT
  runs=$(grep -c ' ends$' meter/transcript.txt 2>/dev/null || true)
  echo
  echo "Simulated meter: ${runs:-0} run(s) finished."
  # Runs that only waited for an Update that did not come are no news.
  grep -v 'waiting for the boot request to be answered' meter.err >meter.problems || true
  if [ -s meter.problems ]; then
    echo "It reported:"
    sed 's/^/  /' meter.problems
  elif [ "${runs:-0}" -gt 0 ]; then
    echo "Loader 1, loader 2 and the sections C, F, B and E arrived exactly as the sample firmware holds them."
  fi
  echo "Its transcript: $demo/meter/transcript.txt"
  exit "$status"
fi

echo "No display: the window needs one (X11 or Wayland). The same update through qr7430-flash:"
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
