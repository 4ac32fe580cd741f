# Hardware in the loop: a small QEMU guest whose USB bus carries QEMU's emulated FTDI adapter, so
# that the guest's own ftdi_sio driver makes /dev/ttyUSB0, while the simulated meter answers on the
# host end of the adapter (a pseudo-terminal). Sourced by hil_test.sh, and by tests/system, whose
# Debian guest has the same adapters and meters (hil_start_qemu, hil_adapters, the QMP pulls, the
# meters and the checks below).
#
# The guest: Debian's kernel (fetched with apt-get download and unpacked, so the machine's own boot
# set-up is untouched), booted directly as an ELF kernel (PVH), and an initramfs of busybox-static,
# the modules and guest_init.sh. It runs the build's programs in a chroot of the host's root,
# shared read-only over virtio-9p; a second, writable share carries the job in and the results out.

HIL_SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HIL_MODULES=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio virtio_pci 9pnet_virtio 9p)

hil_log() { echo "hil: $*" >&2; }
hil_die() {
  echo "hil: FAILED: $*" >&2
  exit 1
}

# Exit status 77 is ctest's skip: only for a machine on which QEMU cannot run at all.
hil_require_qemu() {
  if ! command -v qemu-system-x86_64 >/dev/null; then
    echo "hil: SKIPPED: qemu-system-x86_64 is not installed (scripts/deps.sh installs qemu-system-x86)" >&2
    exit 77
  fi
  if ! qemu-system-x86_64 -accel help 2>/dev/null | grep -qx tcg; then
    echo "hil: SKIPPED: qemu-system-x86_64 cannot run here, or has no TCG accelerator" >&2
    exit 77
  fi
}

# The modules a module needs, read from its own .modinfo (the package carries no modules.dep).
hil_module_depends() {
  tr '\0' '\n' <"$1" | sed -n 's/^depends=//p' | tr ',' ' '
}

# Adds a module and, before it, every module it depends on, each once.
hil_add_module() {
  local name=$1 moddir=$2 file dep
  name=${name//_/-}
  for done_name in "${HIL_ORDER[@]}"; do [ "$done_name" = "$name" ] && return 0; done
  file=$(find "$moddir" -name "${name}.ko" -o -name "${name//-/_}.ko" | head -n 1)
  [ -n "$file" ] || hil_die "module $name is not in the kernel package"
  for dep in $(hil_module_depends "$file"); do hil_add_module "$dep" "$moddir"; done
  HIL_ORDER+=("$name")
  cp "$file" "$HIL_INITRD_DIR/modules/$name.ko"
}

# Kernel and initramfs in $1 (the build folder's hil/guest), made once and kept.
hil_prepare_guest() {
  local guest=$1
  local stamp
  stamp=$({ cat "$HIL_SOURCE_DIR/guest_init.sh"; echo "${HIL_MODULES[*]}"; } | sha256sum | cut -c1-16)
  if [ -s "$guest/vmlinux" ] && [ -s "$guest/initrd.cpio" ] && [ "$(cat "$guest/stamp" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  mkdir -p "$guest"
  local busybox
  busybox=$(command -v busybox || true)
  [ -n "$busybox" ] && file -L "$busybox" | grep -q 'statically linked' ||
    hil_die "a static busybox is needed (scripts/deps.sh installs busybox-static)"

  local deb
  deb=$(ls "$guest"/linux-image-*.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    local package
    package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
    if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
      apt-get update -qq >/dev/null
      package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
    fi
    [ -n "$package" ] || hil_die "apt-cache knows no linux-image-amd64 (run apt-get update)"
    hil_log "fetching $package"
    (cd "$guest" && apt-get download "$package" >/dev/null 2>&1) || hil_die "apt-get download $package failed"
    deb=$(ls "$guest"/linux-image-*.deb | head -n 1)
  fi
  rm -rf "$guest/unpacked"
  dpkg-deb -x "$deb" "$guest/unpacked"
  local vmlinuz offset
  vmlinuz=$(ls "$guest"/unpacked/boot/vmlinuz-* | head -n 1)
  # The ELF kernel inside the bzImage boots directly (PVH), several seconds sooner.
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || hil_die "$vmlinuz holds no xz-compressed kernel"
  tail -c +$((offset + 1)) "$vmlinuz" | xz -dc 2>/dev/null >"$guest/vmlinux" || true
  file "$guest/vmlinux" | grep -q ELF || hil_die "no ELF kernel could be taken from $vmlinuz"

  HIL_INITRD_DIR=$guest/initrd
  rm -rf "$HIL_INITRD_DIR"
  mkdir -p "$HIL_INITRD_DIR/bin" "$HIL_INITRD_DIR/modules"
  cp "$busybox" "$HIL_INITRD_DIR/bin/busybox"
  install -m 755 "$HIL_SOURCE_DIR/guest_init.sh" "$HIL_INITRD_DIR/init"
  HIL_ORDER=()
  local moddir m
  moddir=$(ls -d "$guest"/unpacked/lib/modules/*/kernel | head -n 1)
  for m in "${HIL_MODULES[@]}"; do hil_add_module "$m" "$moddir"; done
  printf '%s\n' "${HIL_ORDER[@]}" >"$HIL_INITRD_DIR/modules.order"
  (cd "$HIL_INITRD_DIR" && find . | cpio -o -H newc --quiet >"$guest/initrd.cpio")
  rm -rf "$guest/unpacked" "$HIL_INITRD_DIR"
  echo "$stamp" >"$guest/stamp"
  hil_log "guest ready: ${HIL_ORDER[*]}"
}

# Starts the guest in the background. $1: guest folder, $2: the run's folder (its writable share,
# holding job.sh), then one pseudo-terminal path per adapter (usb-serial ids ser0, ser1, ...).
# Sets HIL_QEMU_PID and HIL_QMP (the QMP socket).
hil_boot() {
  local guest=$1 run=$2
  shift 2
  # no_timer_check: the kernel's check of the IO-APIC timer counts ticks over a short busy wait;
  # an emulated processor that the loaded host leaves waiting misses them, and the kernel panics
  # ("IO-APIC + timer doesn't work!").
  local args=(-smp 1 -m 256M
    -kernel "$guest/vmlinux" -initrd "$guest/initrd.cpio"
    -append "console=ttyS0 panic=-1 quiet loglevel=4 no_timer_check"
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap
    -virtfs "local,path=$run,mount_tag=out,security_model=none")
  hil_adapters "$@"
  hil_start_qemu "$run" "${args[@]}" "${HIL_ADAPTER_ARGS[@]}"
}

# The USB bus and an emulated FTDI adapter on it for each pseudo-terminal given, adapter N (from
# 0) in USB port N+1 as usb-serial id serN, in HIL_ADAPTER_ARGS.
hil_adapters() {
  HIL_ADAPTER_ARGS=(-device qemu-xhci,id=xhci)
  local i=0 pty
  for pty in "$@"; do
    HIL_ADAPTER_ARGS+=(-chardev "serial,id=line$i,path=$pty" -device "$(hil_adapter_device $i)")
    i=$((i + 1))
  done
}

# The -device (or device_add) properties of adapter $1. HIL_ADAPTER_SERIALS, when set, gives each
# adapter its USB serial number (QEMU's default is the same for all of them).
hil_adapter_device() {
  local device="usb-serial,bus=xhci.0,port=$(($1 + 1)),chardev=line$1,id=ser$1"
  [ -n "${HIL_ADAPTER_SERIALS[$1]:-}" ] && device+=",serial=${HIL_ADAPTER_SERIALS[$1]}"
  echo "$device"
}

# The folder of the guest's sockets, HIL_SOCKDIR (short: a socket's path has at most 107 bytes).
hil_sockdir() {
  [ -n "${HIL_SOCKDIR:-}" ] && [ -d "$HIL_SOCKDIR" ] || HIL_SOCKDIR=$(mktemp -d /tmp/hil.XXXXXX)
}

# QEMU with its monitor (QMP), the guest's console in the run's folder $1 and the trace of every
# line setting, the rest of the machine as the arguments say. Sets HIL_QEMU_PID, HIL_QMP.
hil_start_qemu() {
  local run=$1
  shift
  hil_sockdir
  HIL_QMP=$HIL_SOCKDIR/qmp
  # The guest's view of each line setting, DTR/RTS and break it asked for.
  qemu-system-x86_64 -M pc -accel tcg -nodefaults -display none -no-reboot \
    -serial "file:$run/console.log" -qmp "unix:$HIL_QMP,server=on,wait=off" \
    -trace "usb_serial_*,file=$run/qemu-trace.log" "$@" >"$run/qemu.log" 2>&1 &
  HIL_QEMU_PID=$!
  for _ in $(seq 100); do
    [ -S "$HIL_QMP" ] && return 0
    kill -0 "$HIL_QEMU_PID" 2>/dev/null || break
    sleep 0.05
  done
  cat "$run/qemu.log" >&2
  hil_die "QEMU did not start"
}

# One QMP command (JSON text), after the capabilities handshake; prints QEMU's replies.
hil_qmp() {
  printf '{"execute":"qmp_capabilities"}\n%s\n' "$1" | socat -t 0.3 - "UNIX-CONNECT:$HIL_QMP"
}

# The JSON arguments of device_add for a -device text such as usb-serial,bus=xhci.0,id=ser0.
hil_device_json() {
  local IFS=, part json
  for part in $1; do
    if [ -z "${json:-}" ]; then
      json="{\"driver\":\"$part\""
    else
      json+=",\"${part%%=*}\":\"${part#*=}\""
    fi
  done
  echo "$json}"
}

# The adapter pulled out of the guest's USB port, and plugged in again.
hil_pull() { hil_qmp "{\"execute\":\"device_del\",\"arguments\":{\"id\":\"ser$1\"}}" >>"$HIL_SOCKDIR/qmp.log"; }
# device_del completes only once the guest has let the device go (QMP's DEVICE_DELETED): until
# then the chardev is still in use, and the device_add is tried again.
hil_plug() {
  local reply
  for _ in $(seq 50); do
    reply=$(hil_qmp "{\"execute\":\"device_add\",\"arguments\":$(hil_device_json "$(hil_adapter_device "$1")")}")
    echo "$reply" >>"$HIL_SOCKDIR/qmp.log"
    grep -q '"error"' <<<"$reply" || return 0
    sleep 0.1
  done
  hil_die "the adapter could not be put back: $reply"
}

# Waits at most $2 seconds for the guest's job to end; its exit status in HIL_JOB_STATUS.
hil_wait_job() {
  local run=$1 limit=$2 start=$SECONDS
  while [ ! -f "$run/job.status" ]; do
    kill -0 "$HIL_QEMU_PID" 2>/dev/null || break
    ((SECONDS - start < limit)) || break
    sleep 0.1
  done
  HIL_JOB_STATUS=$(cat "$run/job.status" 2>/dev/null || echo none)
  cp "$HIL_SOCKDIR/qmp.log" "$run/qmp.log" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$HIL_QEMU_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill "$HIL_QEMU_PID" 2>/dev/null || true
  wait "$HIL_QEMU_PID" 2>/dev/null || true
  rm -rf "$HIL_SOCKDIR"
}

# Starts the simulated meter on a fresh pseudo-terminal, as the host end of an adapter. $1: its
# folder; the rest: its options. Sets HIL_METER_PID and HIL_METER_PTY.
hil_start_meter() {
  local dir=$1
  shift
  mkdir -p "$dir"
  "$HIL_BIN/qr7430-meter-sim" --adapter-host-end --out "$dir" --quiet "$@" >"$dir/meter.out" 2>"$dir/meter.err" &
  HIL_METER_PID=$!
  for _ in $(seq 200); do
    [ -s "$dir/meter.out" ] && break
    kill -0 "$HIL_METER_PID" 2>/dev/null || break
    sleep 0.05
  done
  HIL_METER_PTY=$(head -n 1 "$dir/meter.out")
  [ -n "$HIL_METER_PTY" ] || hil_die "the simulated meter did not start: $(cat "$dir/meter.err")"
}

# Waits at most $3 seconds for a transcript line of the meter in folder $1 that matches $2; gives
# up at once when the guest has ended.
hil_wait_transcript() {
  local dir=$1 pattern=$2 limit=$3 start=$SECONDS
  until grep -q -- "$pattern" "$dir/transcript.txt" 2>/dev/null; do
    ((SECONDS - start < limit)) || return 1
    [ -z "${HIL_QEMU_PID:-}" ] || kill -0 "$HIL_QEMU_PID" 2>/dev/null || return 1
    sleep 0.05
  done
}

# ---- The scenarios' own helpers, shared by tests/hil and tests/system. They use RUN (the run's
# folder), HIL_BIN (the build's programs) and METERS (the meters' processes, for the clean-up).

# Made-up firmware and loaders in RUN (Lib, FILES), and the flash image the meters check the
# sections against (expected.bin).
FILES="app.s font.bin bitmap.bin logo.bin"
hil_firmware() {
  "$HIL_BIN/qr7430-sample-firmware" "$RUN" >/dev/null
  (cd "$RUN" && "$HIL_BIN/qr7430-flash" image --lib Lib -o expected.bin $FILES >/dev/null)
}

# For a failure to be read: the tail of what the guest's programs printed (RUN/*.out), of what the
# meters said, and of each file given (the guest's console or journal).
hil_show_logs() {
  local f
  for f in "$RUN"/*.out "$RUN"/meter*/meter.err "$@"; do
    [ -s "$f" ] || continue
    echo "---- $f (last lines)" >&2
    tail -n 30 "$f" >&2
  done
}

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
