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
  set +e
  if [ -n "${HIL_QEMU_PID:-}" ] && kill -0 "$HIL_QEMU_PID" 2>/dev/null && [ -n "${SYS_AGENT_PID:-}" ]; then
    sys_keep_logs "$RUN"
  fi
  for pid in "${METERS[@]}" "${HIL_QEMU_PID:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
  [ -n "${HIL_SOCKDIR:-}" ] && rm -rf "$HIL_SOCKDIR"
  return 0
}
# A scenario that fails, by a check or on the way, shows what the guest and the meters said (on
# the test's standard error, whatever output the failing command had).
exec 7>&2
trap 'status=$?; { cleanup; ((status == 0)) || hil_show_logs "$RUN/journal.txt"; } >&7 2>&7; exit $status' EXIT
trap 'exit 1' TERM INT HUP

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
  guest "cd /srv/share && DEBIAN_FRONTEND=noninteractive apt-get install -y ./${DEB##*/} >/srv/share/install.out 2>&1" 240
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
  meter 1 13.5M C --runs 2 --timeout 600
  meter 2 13.5M C --runs 2 --timeout 600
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
  local device
  device=$(guest "readlink -f /dev/serial/by-path/pci-0000:00:04.0-${SOCKET[1]}")
  sys_run "! runuser -u tester -- test -w $device" || hil_die "the user could write $device before any rule"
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

# A meter for the station on the adapter in USB socket N ($1) that is updated $2 times, then
# never asks again (a last run silent at boot): a meter program that ended would close its
# pseudo-terminal, and QEMU would take the adapter off the bus. Meters wait long for the guest,
# which may be slow to boot on a busy machine.
station_meter() {
  local n=$1 runs=$2
  shift 2
  meter "$n" 13.5M C --runs $((runs + 1)) --fault-run $((runs + 1)) --silent-at boot --timeout 600 "$@"
}

# The config written, the service enabled and started.
start_station() {
  write_config
  guest "systemctl enable --now $STATION >/srv/share/enable.out 2>&1" 120
  check "the service is active" sys_run "systemctl is-active -q $STATION"
}

main_pid() { sys_run "systemctl show -p MainPID --value $STATION"; }
status_text() { sys_run "systemctl show -p StatusText --value $STATION"; }
# Waits at most $2 s for the service's STATUS line to be $1.
status_becomes() { sys_wait_for "systemctl show -p StatusText --value $STATION | grep -qxF '$1'" "$2"; }

# Whether the JSON lines of file $1 hold a line that jq filter $2 selects.
has_entry() { [ "$(count_of "$1" "$2")" -gt 0 ]; }

# The journal's fields of a meter, each there in every entry.
JOURNAL_FIELDS=(QR7430_PORT QR7430_DEVICE QR7430_RESULT QR7430_CAUSE QR7430_SECONDS QR7430_SEQ
  QR7430_IMAGE_SHA256 QR7430_STATION QR7430_OPERATOR)
# Whether every entry of meters.json has them all, with the record's seq and image of its meter.
journal_matches_record() {
  local fields
  fields=$(printf '"%s",' "${JOURNAL_FIELDS[@]}")
  jq -e -s --slurpfile record "$RUN/record.jsonl" "
    (\$record | map({key: (.seq | tostring), value: .}) | from_entries) as \$by_seq
    | length > 0 and all(.[]; . as \$e | all([${fields%,}][]; . as \$f | \$e | has(\$f))
        and \$by_seq[\$e.QR7430_SEQ].image_sha256 == \$e.QR7430_IMAGE_SHA256
        and \$by_seq[\$e.QR7430_SEQ].result == \$e.QR7430_RESULT)" "$RUN/meters.json" >/dev/null
}

# 3. The service with both adapters by one by-path glob: active, its STATUS line in systemctl
# status, two meters on each adapter updated (the meters check every byte), the record chained,
# the journal holding one entry for each meter with its fields.
# 7. The sleep inhibitor held during a run and let go once all ports are idle.
# 8. apt-get remove leaves the record; purge removes the configuration and says where the record
# stays, or removes it.
scenario_service() {
  station_meter 1 2
  station_meter 2 2
  boot_and_install
  check "the package installed the service, not enabled" equals \
    "$(sys_run "systemctl is-enabled $STATION" || true)" disabled
  check "the package made the system user qr7430, a member of dialout" \
    sys_run "id -nG qr7430 | grep -qw dialout"
  start_station
  hil_wait_transcript "$RUN/meter1" "<- 'C'" 120 || hil_die "meter 1 never asked for its code section"
  sys_run "systemd-inhibit --list --no-pager" >"$RUN/inhibitors-in-run.out" 2>&1 || true
  check "a sleep inhibitor (block) of the station is held during a run" \
    grep -Eqi 'qr7430.*sleep.*block|qr7430.*block.*sleep' "$RUN/inhibitors-in-run.out"
  sys_run "systemctl status --no-pager $STATION" >"$RUN/status-in-run.out" 2>&1 || true
  check "systemctl status shows the station's STATUS line" grep -Eq \
    'Status: "2 ports: [0-9]+ updating, [0-9]+ waiting; [0-9]+ done, [0-9]+ failed"' "$RUN/status-in-run.out"

  wait_records 4 240
  check "the STATUS line says the four meters are done and both ports wait" \
    status_becomes "2 ports: 0 updating, 2 waiting; 4 done, 0 failed" 30
  check "the inhibitor is let go once both ports are idle" sys_wait_for \
    "! systemd-inhibit --list --no-pager | grep -qi qr7430" 30
  sys_run "systemd-inhibit --list --no-pager" >"$RUN/inhibitors-idle.out" 2>&1 || true
  fetch_results
  local n
  for n in 1 2; do
    check "two meters on adapter $n done" equals \
      "$(count_of "$RUN/record.jsonl" ".result == \"done\" and (.port | test(\"${SOCKET[$n - 1]}\"))")" 2
    check "meter $n's two runs went as planned, everything as expected" ran_clean "$RUN/meter$n" 2
  done
  check "the record holds the four meters and no more" equals "$(grep -c . "$RUN/record.jsonl")" 4
  check "the record's chain is whole (qr7430-flash report)" sys_run "qr7430-flash report $RECORD >/srv/share/report.out"
  check "the journal holds four meter entries" equals "$(grep -c . "$RUN/meters.json")" 4
  check "each entry is at priority info, with the station's and operator's names" equals \
    "$(count_of "$RUN/meters.json" '.PRIORITY == "6" and .QR7430_STATION == "line-7" and .QR7430_OPERATOR == "system-test"')" 4
  check "each entry has all its fields, with its meter's result and image as the record has them" \
    journal_matches_record

  local before
  before=$(guest "sha256sum $RECORD")
  guest "DEBIAN_FRONTEND=noninteractive apt-get remove -y qr7430-updater >/srv/share/remove.out 2>&1" 240
  check "apt-get remove stopped the service" sys_run "! systemctl is-active -q $STATION"
  check "apt-get remove left the record as it was" equals "$(sys_run "sha256sum $RECORD")" "$before"
  check "apt-get remove left the configuration" sys_run "test -s /etc/qr7430/station.conf"
  guest "DEBIAN_FRONTEND=noninteractive apt-get purge -y qr7430-updater >/srv/share/purge.out 2>&1" 240
  check "apt-get purge removed the configuration" sys_run "! test -e /etc/qr7430/station.conf"
  if sys_run "test -e $RECORD"; then
    check "apt-get purge said where the record stays" grep -q /var/lib/qr7430 "$RUN/purge.out"
  else
    check "apt-get purge removed the state folder with the record" sys_run "! test -e /var/lib/qr7430"
  fi
}

# 4. One adapter pulled in the middle of a run: that meter alone fails, in the record and the
# journal; put back, its next meter is taken by the same station, not restarted.
scenario_pull() {
  # Slow runs (16 s of programming): the pull comes while the first is under way.
  station_meter 1 2 --keep-going --progress-gap 1000
  station_meter 2 2
  boot_and_install
  start_station
  local pid
  pid=$(main_pid)
  hil_wait_transcript "$RUN/meter1" "<- 'C'" 120 || hil_die "meter 1 never asked for its code section"
  hil_pull 0
  sys_wait_for "grep -q '\"result\":\"failed\"' $RECORD" 90 || hil_die "no meter failed after the pull"
  hil_plug 0
  # The failed meter, meter 1's second run, and meter 2's two runs.
  wait_records 4 240
  fetch_results
  check "one meter failed, on the pulled adapter" equals \
    "$(count_of "$RUN/record.jsonl" ".result == \"failed\" and (.port | test(\"${SOCKET[0]}\"))"):$(
      count_of "$RUN/record.jsonl" '.result == "failed"')" 1:1
  check "its reason is the line hung up" has_entry "$RUN/record.jsonl" \
    '.result == "failed" and (.reason | test("hung up"))'
  check "the journal has it as the only error, on that port" equals \
    "$(count_of "$RUN/meters.json" ".PRIORITY == \"3\" and .QR7430_RESULT == \"failed\" and (.QR7430_PORT | test(\"${SOCKET[0]}\"))"):$(
      count_of "$RUN/meters.json" '.PRIORITY == "3"')" 1:1
  check "the adapter put back took the next meter, done" has_entry "$RUN/record.jsonl" \
    ".result == \"done\" and (.port | test(\"${SOCKET[0]}\"))"
  check "the other adapter's two meters were done" equals \
    "$(count_of "$RUN/record.jsonl" ".result == \"done\" and (.port | test(\"${SOCKET[1]}\"))")" 2
  check "the station was not restarted" equals "$(main_pid):$(sys_run "systemctl show -p NRestarts --value $STATION")" "$pid:0"
  check "each journal entry has all its fields, as the record has them" journal_matches_record
  check "meter 1's run after the put-back went as planned" contains "$RUN/meter1/transcript.txt" "run 2 ends"
  check "meter 2's runs went as planned" ran_clean "$RUN/meter2" 2
}

# 5. The station frozen (SIGSTOP) while its ports wait: its watchdog pings stop, systemd restarts
# it, and the new station's meters continue the record's chain.
scenario_watchdog() {
  # Meter 1's second run comes 30 s after its first: the station is idle, and is frozen, then. The
  # watchdog's 30 s and the unit's 5 s before a restart pass before the new station can take it.
  station_meter 1 2 --between 30000
  station_meter 2 1
  boot_and_install
  start_station
  wait_records 2 180
  local pid
  pid=$(main_pid)
  status_becomes "2 ports: 0 updating, 2 waiting; 2 done, 0 failed" 30 ||
    hil_die "the station was not idle to be frozen: $(status_text)"
  guest "kill -STOP $pid"
  check "systemd restarted the frozen station" sys_wait_for \
    "[ \"\$(systemctl show -p MainPID --value $STATION)\" != $pid ] && systemctl is-active -q $STATION" 120
  check "for its watchdog" sys_run "journalctl -b -u $STATION | grep -qi 'watchdog timeout'"
  ((FAILURES == 0)) || hil_die "no station was restarted: nothing after can be checked"
  wait_records 3 180
  fetch_results
  check "the new station's meter was done" equals "$(jq -s -r '.[2].result' "$RUN/record.jsonl")" done
  check "its seq follows the last one before the restart" equals \
    "$(jq -s -r '.[2].seq - .[1].seq' "$RUN/record.jsonl")" 1
  check "the record's chain is whole across the restart (qr7430-flash report)" \
    sys_run "qr7430-flash report $RECORD >/srv/share/report.out"
  check "meter 1's second run went as planned" ran_clean "$RUN/meter1" 2
}

# 6. systemctl stop while a meter is in its sections: the run finishes and is recorded, then the
# service stops, with status 0.
scenario_stop() {
  # Its programming takes 16 s: the stop comes while the run is under way, however slow the host.
  station_meter 1 1 --progress-gap 1000
  station_meter 2 1
  boot_and_install
  start_station
  hil_wait_transcript "$RUN/meter1" "<- 'C'" 120 || hil_die "meter 1 never asked for its code section"
  local stop_asked stopped
  stop_asked=$(guest "date +%s%6N")
  guest "systemctl stop $STATION >/srv/share/stop.out 2>&1" 300
  stopped=$(guest "date +%s%6N")
  fetch_results
  check "the run under way finished: meter 1 done" has_entry "$RUN/record.jsonl" \
    ".result == \"done\" and (.port | test(\"${SOCKET[0]}\"))"
  check "meter 1's run went as planned" ran_clean "$RUN/meter1" 1
  check "its journal entry came after the stop was asked for and before the service had stopped" has_entry \
    "$RUN/meters.json" "(.QR7430_PORT | test(\"${SOCKET[0]}\")) and (.__REALTIME_TIMESTAMP | tonumber) > $stop_asked
      and (.__REALTIME_TIMESTAMP | tonumber) < $stopped"
  check "the station ended with status 0, and the service is inactive" equals \
    "$(sys_run "systemctl show -p ExecMainStatus --value $STATION; systemctl is-active $STATION")" $'0\ninactive'
  check "no meter failed" equals "$(count_of "$RUN/record.jsonl" '.result != "done"')" 0
}

START=$SECONDS
case $SCENARIO in
  devices | service | pull | watchdog | stop) "scenario_$SCENARIO" ;;
  *) hil_die "unknown scenario $SCENARIO" ;;
esac
echo "system: $SCENARIO took $((SECONDS - START)) s"
((FAILURES == 0)) || exit 1
