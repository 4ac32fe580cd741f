# Sourced by the guest's jobs (in the chroot of the host's root, /tmp/out being the run's folder).

# Centiseconds since the guest booted.
hil_now() { sed 's/^\([0-9]*\)\.\([0-9]*\).*/\1\2/' /proc/uptime; }

# Waits at most $2 tenths of a second (default 100) for $1 to be there.
hil_wait_node() {
  n=0
  while [ ! -e "$1" ]; do
    [ "$n" -ge "${2:-100}" ] && return 1
    sleep 0.1
    n=$((n + 1))
  done
}

# The device node of the adapter in USB port $1 of the guest's root hub, once it is there.
hil_tty_of_usb_port() {
  n=0
  while [ "$n" -lt 100 ]; do
    for d in /sys/class/tty/ttyUSB*; do
      [ -e "$d/device" ] || continue
      case $(readlink -f "$d/device") in
        */*-"$1":1.0/*) echo "/dev/${d##*/}"; return 0 ;;
      esac
    done
    sleep 0.1
    n=$((n + 1))
  done
  return 1
}

hil_alive() { [ -r "/proc/$1/stat" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# Processor time (user and system, in clock ticks) that process $1 has used so far.
hil_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# How many of process $1's descriptors are open on a USB-serial device.
hil_tty_descriptors() { ls -l "/proc/$1/fd" 2>/dev/null | grep -c ttyUSB || true; }

# Watches program $1 after its device $2 vanishes (the adapter pulled): when that was, how long
# the program went on, the processor time it used meanwhile, and whether it still held a
# descriptor of the device half a second after the pull. Writes $3.pull (key=value lines).
hil_watch_pull() {
  pid=$1 device=$2 out=$3
  while [ -e "$device" ] && hil_alive "$pid"; do sleep 0.05; done
  pulled=$(hil_now)
  ticks0=$(hil_ticks "$pid")
  ticks=$ticks0
  held=0
  while hil_alive "$pid"; do
    ticks=$(hil_ticks "$pid")
    if [ $(($(hil_now) - pulled)) -ge 50 ]; then
      h=$(hil_tty_descriptors "$pid")
      [ "$h" -gt "$held" ] && held=$h
    fi
    sleep 0.05
  done
  ended=$(hil_now)
  {
    echo "ran_after_pull_cs=$((ended - pulled))"
    echo "ticks_after_pull=$((ticks - ticks0))"
    echo "held_after_pull=$held"
  } >"$out.pull"
}
