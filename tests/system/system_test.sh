#!/usr/bin/env bash
# The installed package on a real Debian 12 system: a guest made with mmdebstrap from this
# machine's Debian archive (guest_image.sh, cached), booted in QEMU with systemd, udev, logind and
# journald, the build's .deb installed in it with apt-get, and two emulated FTDI adapters whose
# host ends are simulated meters (tests/hil's adapters and meters).
#
#   bash tests/system/system_test.sh BUILD_DIR SCENARIO
#
# SCENARIO: prepare (the .deb from the build, and the guest image), devices, service, pull,
# watchdog, stop. Each leaves its files in BUILD_DIR/system/SCENARIO: the guest's console and
# journal, the meters' transcripts, what the guest's commands printed.
# Exit status 0 passed, 1 failed, 77 skipped (QEMU cannot run on this machine).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/system_lib.sh"

[ $# -eq 2 ] || hil_die "usage: system_test.sh BUILD_DIR SCENARIO"
BUILD=$(cd "$1" && pwd)
SCENARIO=$2
HIL_BIN=$BUILD/bin
SYSTEM=$BUILD/system
hil_require_qemu
for tool in socat jq mmdebstrap; do
  command -v $tool >/dev/null || hil_die "$tool is needed (scripts/deps.sh installs it)"
done

# The package as it ships (cpack of this build), and the guest, made once for all scenarios.
mkdir -p "$SYSTEM"
exec 9>"$SYSTEM/prepare.lock"
flock 9
if [ "$SCENARIO" = prepare ] || ! compgen -G "$SYSTEM/deb/qr7430-updater_*.deb" >/dev/null; then
  rm -rf "$SYSTEM/deb"
  cpack --config "$BUILD/CPackConfig.cmake" -B "$SYSTEM/deb" >"$SYSTEM/cpack.log" 2>&1 ||
    hil_die "cpack failed: $(tail -n 20 "$SYSTEM/cpack.log")"
fi
DEB=$(ls "$SYSTEM"/deb/qr7430-updater_*.deb)
IMAGE=$(bash "$HIL_SOURCE_DIR/../system/guest_image.sh" "$DEB")
flock -u 9
[ "$SCENARIO" = prepare ] && exit 0

RUN=$SYSTEM/$SCENARIO
rm -rf "$RUN"
mkdir -p "$RUN"
METERS=()
cleanup() {
  local pid
  [ -z "${CLEANED:-}" ] || return 0
  CLEANED=1
  if [ -n "${HIL_QEMU_PID:-}" ] && kill -0 "$HIL_QEMU_PID" 2>/dev/null && [ -n "${SYS_AGENT_PID:-}" ]; then
    sys_keep_logs "$RUN"
  fi
  for pid in "${METERS[@]}" "${HIL_QEMU_PID:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
  [ -n "${HIL_SOCKDIR:-}" ] && rm -rf "$HIL_SOCKDIR"
  return 0
}
trap cleanup EXIT

hil_firmware
cp "$DEB" "$RUN/"
# Each adapter has a serial number of its own, as real ones do: /dev/serial/by-id tells them apart.
HIL_ADAPTER_SERIALS=(QR7430A QR7430B)
# The adapters' USB sockets: ports 1 and 2 of the guest's only hub.
SOCKET=(usb-0:1:1.0-port0 usb-0:2:1.0-port0)
JOURNAL_ID=21ecd3bb51fe4c3cba98828d1bf9fa8a
STATION=qr7430-station.service
RECORD=/var/lib/qr7430/record.jsonl

# A command in the guest, as root: its output to standard output; a failure fails the scenario.
guest() {
  local status=0
  sys_run "$@" || status=$?
  ((status == 0)) || hil_die "in the guest (status $status): $1"
}

# Boots the guest with the meters started so far, installs the package from its file with apt (the
# guest has no network: the image holds what it depends on) and lays the firmware in /srv/firmware.
boot_and_install() {
  sys_boot "$IMAGE" "$RUN" "${PTYS[@]}"
  guest "cd /srv/share && DEBIAN_FRONTEND=noninteractive apt-get install -y ./${DEB##*/}" 240 >"$RUN/install.out" 2>&1
  guest "mkdir -p /srv/firmware && cd /srv/share && cp -r Lib $FILES expected.bin /srv/firmware/"
  guest "udevadm settle --timeout=60"
}

# The station's config: both adapters by one by-path glob, the record in the state folder.
write_config() {
  local files
  files=$(printf '/srv/firmware/%s ' $FILES)
  guest "cat >/etc/qr7430/station.conf <<'EOF'
[STATION]
port = /dev/serial/by-path/pci-*-usb-0:*:1.0-port0
crystal = 13.5M
files = $files
lib = /srv/firmware/Lib
record = $RECORD
station = line-7
operator = system-test
silence = 20
$*
EOF"
}


# How many lines the record has (0 before it exists).
record_lines() { sys_run "cat $RECORD 2>/dev/null | wc -l" 30; }
wait_records() {
  sys_wait_for "[ \$(cat $RECORD 2>/dev/null | wc -l) -ge $1 ]" "$2" ||
    hil_die "the record did not reach $1 meters within $2 s (it has $(record_lines))"
}
# The record and the journal's meter entries (JSON lines), copied out of the guest.
fetch_results() {
  guest "cp $RECORD /srv/share/record.jsonl; journalctl -o json MESSAGE_ID=$JOURNAL_ID >/srv/share/meters.json"
}
# The entries of JSON-lines file $1 that jq filter $2 selects, counted.
count_of() { jq -c "select($2)" "$1" | grep -c . || true; }


# 1. udev's stable names for both adapters, shown by qr7430-flash ports; the [DEVICES] line it
# suggests opens the adapter under a port number only that line maps.
# 2. The udev rule of qr7430-flash ports --udev-rule gives the user logged in on the console (in no
# group) that one adapter, under the stable name the rule names, and not the other one.
scenario_devices() {
  meter 1 13.5M C --runs 2
  meter 2 13.5M C --runs 2
  boot_and_install
  local n serial
  for n in 0 1; do
    serial=${HIL_ADAPTER_SERIALS[$n]}
    check "udev made /dev/serial/by-id and by-path links for adapter $serial" sys_run \
      "[ -e /dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_$serial-if00-port0 ] &&
       [ -e /dev/serial/by-path/pci-0000:00:04.0-${SOCKET[$n]} ]"
  done
  guest "qr7430-flash ports" >"$RUN/ports.out"
  for serial in "${HIL_ADAPTER_SERIALS[@]}"; do
    check "ports shows the by-id name of adapter $serial" \
      grep -q "by-id: */dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_$serial-if00-port0" "$RUN/ports.out"
  done
  check "ports shows the by-path names of both adapters" equals \
    "$(grep -c "by-path: */dev/serial/by-path/pci-0000:00:04.0-usb-0:[12]:1.0-port0" "$RUN/ports.out")" 2
  local line
  line=$(sed -n "s/^ *stable: put \(com[0-9]*=[^ ]*QR7430A[^ ]*\) into \[DEVICES\].*/\1/p" "$RUN/ports.out")
  check "ports suggests a [DEVICES] line by serial number for adapter QR7430A" test -n "$line"
  # Port 9 is no /dev/ttyUSB the guest has: only the suggested name can open it.
  guest "cp -r /srv/firmware/Lib /root/lib && printf '[DEVICES]\ncom9=%s\n' '${line#*=}' >/root/lib/QR7430.ini"
  check "an update through port 9 of that line ended with status 0" sys_run \
    "cd /srv/firmware && qr7430-flash update --lib /root/lib --port 9 --crystal 13.5M $FILES >/srv/share/update9.out 2>&1" 120
  check "meter 1 got that update, everything as expected" ran_clean "$RUN/meter1" 1

  check "the console's user is in no group but its own" equals "$(guest 'id -nG tester')" tester
  check "the console's user has the active session of seat0" sys_wait_for \
    "loginctl show-user tester -p State --value | grep -qx active" 60
  guest "test -e /dev/ttyUSB1 && ! runuser -u tester -- test -w /dev/ttyUSB1" ||
    hil_die "the user could write the adapter before any rule"
  local device
  device=$(guest "readlink -f /dev/serial/by-path/pci-0000:00:04.0-${SOCKET[1]}")
  guest "qr7430-flash ports --udev-rule $device >/etc/udev/rules.d/70-qr7430.rules" 2>"$RUN/udev-rule.err"
  guest "cat /etc/udev/rules.d/70-qr7430.rules" >"$RUN/70-qr7430.rules"
  local link
  link=$(grep -o 'SYMLINK+="[^"]*"' "$RUN/70-qr7430.rules" | sed 's/SYMLINK+="\(.*\)"/\1/')
  check "the rule names a stable link by adapter QR7430B's serial number" grep -q '^qr7430-QR7430B' <<<"$link"
  guest "udevadm control --reload && udevadm trigger --action=add --settle /sys/class/tty/${device#/dev/}"
  check "the stable link /dev/$link leads to $device" equals "$(guest "readlink -f /dev/$link")" "$device"
  check "the user may open that adapter" sys_run "runuser -u tester -- sh -c 'exec 3<>/dev/$link'"
  check "the user may not open the other one" sys_run \
    "! runuser -u tester -- sh -c 'exec 3<>/dev/serial/by-path/pci-0000:00:04.0-${SOCKET[0]}' 2>/dev/null"
  check "ports, run by the user, lists the adapter as ok" sys_run \
    "runuser -u tester -- qr7430-flash ports | grep -Eq '^$device +port [0-9]+ +ok'"
  check "the user's update through the stable link ended with status 0" sys_run \
    "cd /srv/firmware && runuser -u tester -- qr7430-flash update --lib Lib --port /dev/$link --crystal 13.5M $FILES \
       >/srv/share/update-user.out 2>&1" 120
  check "meter 2 got the user's update, everything as expected" ran_clean "$RUN/meter2" 1
}

START=$SECONDS
case $SCENARIO in
  devices) "scenario_$SCENARIO" ;;
  *) hil_die "unknown scenario $SCENARIO" ;;
esac
echo "system: $SCENARIO took $((SECONDS - START)) s"
if ((FAILURES)); then
  cleanup
  hil_show_logs "$RUN/journal.txt"
  exit 1
fi
