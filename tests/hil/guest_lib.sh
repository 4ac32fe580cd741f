# Sourced by the guest's jobs (in the chroot of the host's root, /tmp/out being the run's folder).

# Centiseconds since the guest booted, in $now. The watches below read /proc with the shell's own
# read: in a guest on a loaded machine, starting a program for every look takes longer than what
# is watched.
hil_now() {
  read -r up _ </proc/uptime
  now=${up%.*}${up#*.}
}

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

# Whether process $1 runs (a zombie has ended). Its name holds no space: the state is the third field.
hil_alive() {
  { read -r _ _ state _ <"/proc/$1/stat"; } 2>/dev/null || return 1
  [ "$state" != Z ]
}

# Processor time (user and system, in clock ticks) that process $1 has used so far, in $ticks.
hil_ticks() {
  { read -r _ _ _ _ _ _ _ _ _ _ _ _ _ utime stime _ <"/proc/$1/stat"; } 2>/dev/null && ticks=$((utime + stime))
}

# Bytes process $1 has written so far (to any file, the line included), in $wrote.
hil_wrote() {
  while read -r key value; do
    [ "$key" = wchar: ] && wrote=$value
  done 2>/dev/null <"/proc/$1/io"
}

# How many of process $1's descriptors are open on a USB-serial device.
hil_tty_descriptors() { ls -l "/proc/$1/fd" 2>/dev/null | grep -c ttyUSB || true; }

# Watches program $1 after its device $2 vanishes (the adapter pulled): how long it went on, the
# processor time and the bytes it wrote meanwhile (up to the last look before its end), and whether it still held a descriptor of the device half a second after the pull. Writes
# $3.pull (key=value lines).
hil_watch_pull() {
  pid=$1 device=$2 out=$3
  while [ -e "$device" ] && hil_alive "$pid"; do sleep 0.05; done
  hil_now
  pulled=$now
  ticks=0 wrote=0
  hil_ticks "$pid"
  hil_wrote "$pid"
  ticks0=$ticks wrote0=$wrote
  held=0
  while hil_alive "$pid"; do
    hil_ticks "$pid"
    hil_wrote "$pid"
    hil_now
    if [ $((now - pulled)) -ge 50 ]; then
      h=$(hil_tty_descriptors "$pid")
      [ "$h" -gt "$held" ] && held=$h
    fi
    sleep 0.05
  done
  hil_now
  {
    echo "ran_after_pull_cs=$((now - pulled))"
    echo "ticks_after_pull=$((ticks - ticks0))"
    echo "wrote_after_pull=$((wrote - wrote0))"
    echo "held_after_pull=$held"
  } >"$out.pull"
}
