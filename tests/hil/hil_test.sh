#!/usr/bin/env bash
# Hardware-in-the-loop scenarios: the real qr7430-flash in a QEMU guest, through the guest kernel's
# ftdi_sio driver and QEMU's emulated FTDI adapter, against qr7430-meter-sim on the host end.
#
#   bash tests/hil/hil_test.sh BUILD_DIR SCENARIO
#
# SCENARIO: prepare (fetch and make the guest, kept in BUILD_DIR/hil/guest), update, pull-section,
# pull-boot, pull-loader2, plug-back, ports, station. Each leaves its files in BUILD_DIR/hil/SCENARIO.
# Exit status 0 passed, 1 failed, 77 skipped (QEMU cannot run on this machine).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/hil_lib.sh"

[ $# -eq 2 ] || hil_die "usage: hil_test.sh BUILD_DIR SCENARIO"
BUILD=$(cd "$1" && pwd)
SCENARIO=$2
HIL_BIN=$BUILD/bin
GUEST=$BUILD/hil/guest
hil_require_qemu
command -v socat >/dev/null || hil_die "socat is needed for QMP (scripts/deps.sh installs it)"

mkdir -p "$BUILD/hil"
# Scenarios run side by side under ctest -j: one of them makes the guest, the others wait.
exec 9>"$BUILD/hil/prepare.lock"
flock 9
hil_prepare_guest "$GUEST"
flock -u 9
[ "$SCENARIO" = prepare ] && exit 0

RUN=$BUILD/hil/$SCENARIO
rm -rf "$RUN"
mkdir -p "$RUN"
METERS=()
cleanup() {
  local pid
  for pid in "${METERS[@]}" "${HIL_QEMU_PID:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
  [ -n "${HIL_SOCKDIR:-}" ] && rm -rf "$HIL_SOCKDIR"
  return 0
}
trap cleanup EXIT

# Made-up firmware and loaders, and the flash image the meter checks the sections against.
"$HIL_BIN/qr7430-sample-firmware" "$RUN" >/dev/null
FILES="app.s font.bin bitmap.bin logo.bin"
(cd "$RUN" && "$HIL_BIN/qr7430-flash" image --lib Lib -o expected.bin $FILES >/dev/null)

FAILURES=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    FAILURES=$((FAILURES + 1))
  fi
}

# A simulated meter for the adapter in the guest's USB port N ($1), checking everything it gets.
# $2: crystal, $3: variant, then more options. Its folder is meterN; its pseudo-terminal goes to PTYS.
PTYS=()
meter() {
  local n=$1 crystal=$2 variant=$3
  shift 3
  hil_start_meter "$RUN/meter$n" --crystal "$crystal" --variant "$variant" \
    --expect-loader1 "$RUN/Lib/Qr7430$variant/Pgm_$crystal.bin" \
    --expect-loader2 "$RUN/Lib/Qr7430$variant/Pgm_7430$variant.bin" --expect-image "$RUN/expected.bin" \
    --progress-gap 150 --timeout 60 "$@"
  METERS+=("$HIL_METER_PID")
  PTYS+=("$HIL_METER_PTY")
}

# The meter's exit status once it ends by itself (at most $2 s), else "running".
meter_status() {
  local pid=$1 limit=$2 start=$SECONDS
  while kill -0 "$pid" 2>/dev/null && ((SECONDS - start < limit)); do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo running
  else
    local status=0
    wait "$pid" || status=$?
    echo "$status"
  fi
}

# The job the guest runs: guest_lib.sh, then the text on standard input, in the run's folder.
job() {
  {
    echo "BIN=$HIL_BIN"
    echo ". $HIL_SOURCE_DIR/guest_lib.sh"
    echo "cd /tmp/out"
    cat
  } >"$RUN/job.sh"
}

boot() { hil_boot "$GUEST" "$RUN" "${PTYS[@]}"; }

# Whether the lines of the meter's transcript in folder $1 that match $2 (an extended regular
# expression) come in the order of the remaining patterns.
in_order() {
  local dir=$1 filter=$2
  shift 2
  grep -E -- "$filter" "$dir/transcript.txt" | awk -v want="$(printf '%s\n' "$@")" '
    BEGIN { n = split(want, w, "\n"); i = 1 }
    i <= n && index($0, w[i]) { i++ }
    END { exit i <= n }'
}

equals() { [ "$1" = "$2" ]; }
contains() { grep -q -- "$2" "$1"; }
lacks() { ! grep -q -- "$2" "$1"; }
value() { sed -n "s/^$2=//p" "$1" 2>/dev/null; }
below() { [ -n "$1" ] && [ "$1" -lt "$2" ]; }

show_logs() {
  echo "---- guest job output" >&2
  cat "$RUN/job.log" 2>/dev/null >&2 || true
  local f
  for f in "$RUN"/*.out "$RUN"/meter*/meter.err; do
    [ -s "$f" ] || continue
    echo "---- $f" >&2
    tail -n 30 "$f" >&2
  done
  echo "---- guest console (last lines)" >&2
  tail -n 20 "$RUN/console.log" 2>/dev/null >&2 || true
}

UPDATE="\$BIN/qr7430-flash update --lib Lib"

# 1. Whole updates through ftdi_sio, side by side on two adapters: sections at 13.5M, a whole flash
# map (the image the meters check against, 0x50000 bytes in 160 blocks) at 4M. Every byte is checked by the meters; each sees its boot rate, then 115200, in order.
scenario_update() {
  meter 1 13.5M C --sections CFBE
  meter 2 4M M --sections A
  job <<EOF
d1=\$(hil_tty_of_usb_port 1) && d2=\$(hil_tty_of_usb_port 2) || exit 9
$UPDATE --port \$d1 --crystal 13.5M $FILES >update1.out 2>&1 &
p1=\$!
$UPDATE --port \$d2 --crystal 4M expected.bin >update2.out 2>&1 &
p2=\$!
wait \$p1; echo \$? >update1.status
wait \$p2; echo \$? >update2.status
EOF
  boot
  hil_wait_job "$RUN" 150
  check "the guest's job ran" equals "$HIL_JOB_STATUS" 0
  local n crystal rate
  for n in 1 2; do
    check "update $n ended with status 0" equals "$(cat "$RUN/update$n.status" 2>/dev/null)" 0
    check "meter $n got everything it expected" equals "$(meter_status "${METERS[n - 1]}" 10)" 0
  done
  for n in "1 57600" "2 9600"; do
    set -- $n
    check "meter $1 saw its boot rate $2, loader 1, then 115200 and loader 2" \
      in_order "$RUN/meter$1" 'line set to|-> loader' "line set to $2 bit/s" "-> loader 1" \
      "line set to 115200 bit/s" "-> loader 2"
  done
  check "meter 1 got the sections C, F, B and E" in_order "$RUN/meter1" '-> section' "section C" "section F" \
    "section B" "section E"
  check "meter 2 got the whole flash map" contains "$RUN/meter2/transcript.txt" "-> section A, 327680 bytes"
}

# The update against meter 1, watched by hil_watch_pull; ends the job with its status in update.status.
PULLED_UPDATE=$(
  cat <<EOF
d=\$(hil_tty_of_usb_port 1) || exit 9
$UPDATE --port \$d --crystal 13.5M $FILES >update.out 2>&1 &
p=\$!
hil_watch_pull \$p \$d update
wait \$p; echo \$? >update.status
EOF
)

# Checks after a pull: status 1, the hang-up message naming the device, an end within a block (plus
# the guest's slowness), no spinning, no descriptor of the dead device held.
check_pulled_update() {
  check "update ended with status 1" equals "$(cat "$RUN/update.status" 2>/dev/null)" 1
  check "update said the line hung up, naming the device" \
    contains "$RUN/update.out" "The serial port was lost: /dev/ttyUSB0 (port 1) hung up."
  check "update ended within 3 s of the pull (one block, 2 KiB, and its pause)" \
    below "$(value "$RUN/update.pull" ran_after_pull_cs)" 300
  check "update used under 0.5 s of processor time after the pull (nothing spins)" \
    below "$(value "$RUN/update.pull" ticks_after_pull)" 50
  check "update held no descriptor of the pulled adapter" equals "$(value "$RUN/update.pull" held_after_pull)" 0
}

# 2. The adapter pulled in the middle of the code section.
scenario_pull_section() {
  meter 1 13.5M C --sections CFBE
  job <<<"$PULLED_UPDATE"
  boot
  hil_wait_transcript "$RUN/meter1" "<- 'C'" 90 || hil_die "the meter never asked for section C"
  sleep 1
  hil_pull 0
  hil_wait_job "$RUN" 60
  check_pulled_update
  check "the meter did not get all of section C" lacks "$RUN/meter1/transcript.txt" "-> section C"
}

# 3a. Pulled while the updater waits for the boot request (the meter stays silent).
scenario_pull_boot() {
  meter 1 13.5M C --silent-at boot
  job <<<"$PULLED_UPDATE"
  boot
  hil_wait_transcript "$RUN/meter1" "falls silent at boot" 90 || hil_die "the updater never asked the meter to boot"
  sleep 1
  hil_pull 0
  hil_wait_job "$RUN" 60
  check_pulled_update
}

# A second-stage loader of variant C with $1 bytes of made-up code: its 4-byte big-endian header
# (the file's length less one), the code, the tag byte.
loader2_of_size() {
  local n=$((4 + $1))
  {
    printf "$(printf '\\x%02x' $((n >> 24 & 255)) $((n >> 16 & 255)) $((n >> 8 & 255)) $((n & 255)))"
    head -c "$1" /dev/urandom
    printf P
  } >"$RUN/Lib/Qr7430C/Pgm_7430C.bin"
}

# 3b. Pulled while loader 2 goes (16 KiB: eight blocks with their pauses).
scenario_pull_loader2() {
  loader2_of_size 16384
  meter 1 13.5M C --sections CFBE
  job <<<"$PULLED_UPDATE"
  boot
  hil_wait_transcript "$RUN/meter1" "<- 'Z'" 90 || hil_die "the meter never asked for loader 2"
  sleep 0.8
  hil_pull 0
  hil_wait_job "$RUN" 60
  check_pulled_update
  check "the meter did not get all of loader 2" lacks "$RUN/meter1/transcript.txt" "-> loader 2"
}

# 4. Pulled mid-section and plugged in again at once, while the updater still runs: it holds no dead
# descriptor, so the adapter comes back under the same name, and a second update there works.
scenario_plug_back() {
  meter 1 13.5M C --sections CFBE --runs 2 --keep-going
  job <<EOF
$PULLED_UPDATE
hil_wait_node /dev/ttyUSB0 100 || exit 8
ls /dev/ttyUSB* >nodes.txt
$UPDATE --port /dev/ttyUSB0 --crystal 13.5M $FILES >update2.out 2>&1
echo \$? >update2.status
EOF
  boot
  hil_wait_transcript "$RUN/meter1" "<- 'C'" 90 || hil_die "the meter never asked for section C"
  sleep 1
  hil_pull 0
  sleep 0.2
  hil_plug 0
  hil_wait_job "$RUN" 90
  check_pulled_update
  check "the adapter came back as /dev/ttyUSB0, and alone" equals "$(cat "$RUN/nodes.txt" 2>/dev/null)" /dev/ttyUSB0
  check "the second update ended with status 0" equals "$(cat "$RUN/update2.status" 2>/dev/null)" 0
  check "the meter's second run went as planned" contains "$RUN/meter1/transcript.txt" "run 2 ends"
}

# 6. qr7430-flash ports in the guest lists the adapter with its USB ids and names.
scenario_ports() {
  meter 1 13.5M C
  job <<EOF
hil_tty_of_usb_port 1 >/dev/null || exit 9
\$BIN/qr7430-flash ports --lib Lib >ports.out 2>&1
EOF
  boot
  hil_wait_job "$RUN" 60
  check "ports ran" equals "$HIL_JOB_STATUS" 0
  check "ports lists /dev/ttyUSB0 as port 1, openable" grep -Eq '^/dev/ttyUSB0 +port 1 +ok' "$RUN/ports.out"
  check "ports shows the adapter's USB ids and names" grep -Eq '^    USB 0403:6001, QEMU, QEMU USB SERIAL' "$RUN/ports.out"
}

START=$SECONDS
case $SCENARIO in
  update | pull-section | pull-boot | pull-loader2 | plug-back | ports | station) "scenario_${SCENARIO//-/_}" ;;
  *) hil_die "unknown scenario $SCENARIO" ;;
esac
echo "hil: $SCENARIO took $((SECONDS - START)) s"
if ((FAILURES)); then
  show_logs
  exit 1
fi
