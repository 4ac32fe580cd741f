#!/usr/bin/env bash
# Hardware-in-the-loop scenarios: the real qr7430-flash in a QEMU guest, through the guest kernel's
# ftdi_sio driver and QEMU's emulated FTDI adapter, against qr7430-meter-sim on the host end.
#
#   bash tests/hil/hil_test.sh BUILD_DIR SCENARIO
#
# SCENARIO: prepare (fetch and make the guest, kept in BUILD_DIR/hil/guest), update, pull-section,
# pull-boot, pull-loader2, plug-back, plug-back-in-pause, station, ports. Each leaves its files in
# BUILD_DIR/hil/SCENARIO.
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

# Whether the meter in folder $1 has ended its run $2 as planned with no problem in any run. Meters
# are given a run more than the scenario needs and stay until the end: a meter that ends closes its
# pseudo-terminal, and QEMU then takes the adapter off the guest's bus, a pull of its own.
ran_clean() { contains "$1/transcript.txt" "run $2 ends" && lacks "$1/transcript.txt" "PROBLEM"; }

# The job the guest runs: guest_lib.sh, then the text on standard input, in the run's folder.
job() {
  {
    echo "BIN=$HIL_BIN"
    echo ". $HIL_SOURCE_DIR/guest_lib.sh"
    echo "cd /tmp/out"
    cat
  } >"$RUN/job.sh"
  # What the guest must reach of the host's files, even below the /tmp it replaces with its own.
  printf '%s\n' "$HIL_BIN" "$HIL_SOURCE_DIR" >"$RUN/host_paths"
}

boot() { hil_boot "$GUEST" "$RUN" "${PTYS[@]}"; }

# Whether the lines of file $1 that match $2 (an extended regular expression) hold the remaining
# texts in their order.
in_order() {
  local file=$1 filter=$2
  shift 2
  grep -E -- "$filter" "$file" | awk -v want="$(printf '%s\n' "$@")" '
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
  meter 1 13.5M C --sections CFBE --runs 2
  meter 2 4M M --sections A --runs 2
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
    check "meter $n's run went as planned, everything it got as expected" ran_clean "$RUN/meter$n" 1
  done
  for n in "1 57600" "2 9600"; do
    set -- $n
    check "meter $1 saw its boot rate $2, loader 1, then 115200 and loader 2" \
      in_order "$RUN/meter$1/transcript.txt" 'line set to|-> loader' "line set to $2 bit/s" "-> loader 1" \
      "line set to 115200 bit/s" "-> loader 2"
  done
  check "meter 1 got the sections C, F, B and E" in_order "$RUN/meter1/transcript.txt" '-> section' "section C" "section F" \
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

# Checks after a pull: status 1, the hang-up message naming the device, the run ended by the loss
# and by none of the updater's time limits, at most the block under way written after the pull, no
# spinning, no descriptor of the dead device held. What the updater did is measured, not how long
# it took: in a guest of one emulated processor on a loaded machine the same few steps take from a
# tenth of a second to several.
check_pulled_update() {
  check "update ended with status 1" equals "$(cat "$RUN/update.status" 2>/dev/null)" 1
  check "update said the line hung up, naming the device" \
    contains "$RUN/update.out" "The serial port was lost: /dev/ttyUSB0 (port 1) hung up."
  check "update ended the run with the loss as its cause" contains "$RUN/update.out" "Cause: line lost (line_lost)"
  check "update waited for no transfer at its end (its 3 s stop limit)" lacks "$RUN/update.out" "still under way"
  check "update wrote under 4 KiB after the pull (the 2 KiB block under way at most, and its messages)" \
    below "$(value "$RUN/update.pull" wrote_after_pull)" 4096
  echo "hil: update ended $(value "$RUN/update.pull" ran_after_pull_cs) cs after the pull"
  check "update used under 0.5 s of processor time after the pull (nothing spins)" \
    below "$(value "$RUN/update.pull" ticks_after_pull)" 50
  check "update held no descriptor of the pulled adapter" equals "$(value "$RUN/update.pull" held_after_pull)" 0
}

# Pulls the adapter of USB port 1 $2 s after the meter's transcript shows $1.
pull_after() {
  if ! hil_wait_transcript "$RUN/meter1" "$1" 90; then
    show_logs
    hil_die "the meter's transcript never showed $1"
  fi
  sleep "$2"
  hil_pull 0
}

# 2. The adapter pulled in the middle of the code section.
scenario_pull_section() {
  meter 1 13.5M C --sections CFBE
  job <<<"$PULLED_UPDATE"
  boot
  pull_after "<- 'C'" 1
  hil_wait_job "$RUN" 60
  check_pulled_update
  check "the meter did not get all of section C" lacks "$RUN/meter1/transcript.txt" "-> section C"
}

# 3a. Pulled while the updater waits for the boot request (the meter stays silent).
scenario_pull_boot() {
  meter 1 13.5M C --silent-at boot
  job <<<"$PULLED_UPDATE"
  boot
  pull_after "falls silent at boot" 1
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
  pull_after "<- 'Z'" 0.8
  hil_wait_job "$RUN" 60
  check_pulled_update
  check "the meter did not get all of loader 2" lacks "$RUN/meter1/transcript.txt" "-> loader 2"
}

# 4. Pulled mid-section and plugged in again at once, while the updater still runs: it holds no dead
# descriptor, so the adapter comes back under the same name, and a second update there works.
scenario_plug_back() {
  meter 1 13.5M C --sections CFBE --runs 3 --keep-going
  job <<EOF
$PULLED_UPDATE
hil_wait_node /dev/ttyUSB0 100 || exit 8
ls /dev/ttyUSB* >nodes.txt
$UPDATE --port /dev/ttyUSB0 --crystal 13.5M $FILES >update2.out 2>&1
echo \$? >update2.status
EOF
  boot
  pull_after "<- 'C'" 1
  sleep 0.2
  hil_plug 0
  hil_wait_job "$RUN" 90
  check_pulled_update
  check "the adapter came back as /dev/ttyUSB0, and alone" equals "$(cat "$RUN/nodes.txt" 2>/dev/null)" /dev/ttyUSB0
  check "the second update ended with status 0" equals "$(cat "$RUN/update2.status" 2>/dev/null)" 0
  check "the meter's second run went as planned" contains "$RUN/meter1/transcript.txt" "run 2 ends"
}

# 4b. Pulled in the pause after loader 1 (2.3 s at 4M, when the worker is not serving messages) and
# put back at once: the adapter must come back under its name while the updater still runs.
scenario_plug_back_in_pause() {
  meter 1 4M C --silent-at Z
  job <<EOF
d=\$(hil_tty_of_usb_port 1) || exit 9
$UPDATE --port \$d --crystal 4M $FILES >update.out 2>&1 &
p=\$!
while [ -e \$d ]; do sleep 0.05; done
n=0
until ls /dev/ttyUSB* >/dev/null 2>&1 || [ \$n -ge 100 ]; do sleep 0.1; n=\$((n + 1)); done
ls /dev/ttyUSB* >nodes.txt
hil_alive \$p && echo running >updater.txt
dmesg >dmesg.txt 2>&1
kill -INT \$p
wait \$p
EOF
  boot
  pull_after "-> loader 1" 0.2
  hil_plug 0
  hil_wait_job "$RUN" 60
  check "the adapter came back while the updater still ran" equals "$(cat "$RUN/updater.txt" 2>/dev/null)" running
  check "the adapter came back as /dev/ttyUSB0, and alone" equals "$(cat "$RUN/nodes.txt" 2>/dev/null)" /dev/ttyUSB0
}

# 5. A station of two adapters: the one in USB port 1 pulled in the middle of a section fails that
# meter alone, with the hang-up in its record; while it is out the port has "no line"; put back, it
# comes back under its name and takes the next meter. The other port's meter is untouched.
scenario_station() {
  meter 1 13.5M C --sections CFBE --runs 3 --keep-going
  meter 2 13.5M C --sections CFBE --runs 3
  job <<EOF
d1=\$(hil_tty_of_usb_port 1) && d2=\$(hil_tty_of_usb_port 2) || exit 9
echo \$d1 >device1.txt
\$BIN/qr7430-flash station --port \$d1 --port \$d2 --crystal 13.5M --count 4 --record record.jsonl \\
  --silence 20 --lib Lib $FILES >station.out 2>&1
echo \$? >station.status
EOF
  boot
  pull_after "<- 'C'" 1
  sleep 3
  hil_plug 0
  hil_wait_job "$RUN" 120
  local d1
  d1=$(cat "$RUN/device1.txt" 2>/dev/null)
  check "the station ended with status 1 (one meter failed)" equals "$(cat "$RUN/station.status" 2>/dev/null)" 1
  # Runs under way when the count is reached still finish: four meters or more.
  check "the record holds four meters or more" below 3 "$(grep -c . "$RUN/record.jsonl" 2>/dev/null)"
  check "port 1's first meter failed with the hang-up as its reason" grep -q \
    "\"port\":\"$d1\".*\"result\":\"failed\",\"reason\":\"Warning: The serial port was lost: $d1 (port 1) hung up" \
    <(grep -m 1 "\"port\":\"$d1\"" "$RUN/record.jsonl")
  check "port 1 took the next meter once put back" grep -q "\"port\":\"$d1\".*\"result\":\"done\"" "$RUN/record.jsonl"
  check "port 2's meters were all done" equals "$(grep -v "\"port\":\"$d1\"" "$RUN/record.jsonl" | grep -c -v '"result":"done"')" 0
  check "port 1 had no line while the adapter was out, then a meter done" \
    in_order "$RUN/station.out" "$d1" "hung up" "no line" "meter done"
  check "meter 1's second run went as planned" contains "$RUN/meter1/transcript.txt" "run 2 ends"
  check "meter 2's runs went as planned" ran_clean "$RUN/meter2" 2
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
  update | pull-section | pull-boot | pull-loader2 | plug-back | plug-back-in-pause | ports | station) "scenario_${SCENARIO//-/_}" ;;
  *) hil_die "unknown scenario $SCENARIO" ;;
esac
echo "hil: $SCENARIO took $((SECONDS - START)) s"
if ((FAILURES)); then
  show_logs
  exit 1
fi
