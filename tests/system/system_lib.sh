# The system test's guest: the Debian 12 image of guest_image.sh booted in QEMU with systemd as
# init, its own kernel and initramfs, the root on virtio-blk (snapshot=on: the cached image is
# never written), the run's folder shared over virtio-9p as /srv/share, and the emulated FTDI
# adapters of the HIL suite (hil_lib.sh). Commands run in the guest through QEMU's guest agent
# (guest-exec on a virtio-serial port), each with its output and exit status. Sourced by
# system_test.sh.

source "$(dirname "${BASH_SOURCE[0]}")/../hil/hil_lib.sh"

# Boots the guest. $1: the image's folder, $2: the run's folder, then one pseudo-terminal per
# adapter. Returns once the agent answers and systemd has finished starting up.
sys_boot() {
  local image=$1 run=$2
  shift 2
  hil_adapters "$@"
  hil_sockdir
  hil_start_qemu "$run" -smp 2 -m 1G \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 loglevel=4 systemd.show_status=true no_timer_check" \
    -drive "file=$image/rootfs.ext4,format=raw,if=virtio,snapshot=on" \
    -device virtio-serial-pci \
    -chardev "socket,id=agent,path=$HIL_SOCKDIR/agent,server=on,wait=off" \
    -device virtserialport,chardev=agent,name=org.qemu.guest_agent.0 \
    -virtfs "local,path=$run,mount_tag=share,security_model=none" \
    "${HIL_ADAPTER_ARGS[@]}"
  coproc SYS_AGENT { exec socat - "UNIX-CONNECT:$HIL_SOCKDIR/agent"; }
  sys_sync 240 || hil_die "the guest's agent did not answer within 240 s (see $run/console.log)"
  local state
  state=$(sys_run 'systemctl is-system-running --wait' 240) || true
  sys_run 'systemctl --failed --no-legend' >"$run/failed-units.txt" 120 || true
  [ "$state" = running ] || hil_die "the guest came up $state: $(cat "$run/failed-units.txt")"
  sys_run 'mkdir -p /srv/share && mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /srv/share' 30 ||
    hil_die "the run's folder could not be mounted in the guest"
}

# One request to the agent; its reply on standard output. Fails when none came within $2 s.
sys_request() {
  local reply
  printf '%s\n' "$1" >&"${SYS_AGENT[1]}" || return 1
  IFS= read -r -t "$2" reply <&"${SYS_AGENT[0]}" || return 1
  printf '%s\n' "$reply"
}

# Until the agent runs, what is written to its port waits; once it runs, it answers each
# guest-sync in turn. A sync is sent every 2 s until the latest one is answered: then every
# reply before it has been read, and requests and replies go in step.
sys_sync() {
  local limit=$1 start=$SECONDS id reply
  while ((SECONDS - start < limit)); do
    id=$((SECONDS * 100000 + RANDOM))
    printf '{"execute":"guest-sync","arguments":{"id":%s}}\n' "$id" >&"${SYS_AGENT[1]}" || return 1
    while IFS= read -r -t 2 reply <&"${SYS_AGENT[0]}"; do
      [ "$(jq -r '.return // empty' <<<"$reply" 2>/dev/null)" = "$id" ] && return 0
    done
    kill -0 "$HIL_QEMU_PID" 2>/dev/null || return 1
  done
  return 1
}

# A guest that does not answer fails the scenario; with SYS_NO_DIE set (the clean-up), the command
# only fails.
sys_fail() {
  [ -z "${SYS_NO_DIE:-}" ] || return 1
  hil_die "$@"
}

# Runs $1 with bash in the guest (as root), at most $2 s (default 60). Its standard output goes
# to standard output, its standard error to standard error; returns its exit status. A command
# still running at the limit fails the scenario.
sys_run() {
  local script=$1 limit=${2:-60} start=$SECONDS reply pid status
  reply=$(sys_request "$(jq -cn --arg s "$script" \
    '{execute: "guest-exec", arguments: {path: "/bin/bash", arg: ["-c", $s], "capture-output": true}}')" 30) ||
    { sys_fail "the guest's agent did not take: $script"; return 1; }
  pid=$(jq -r '.return.pid // empty' <<<"$reply")
  [ -n "$pid" ] || { sys_fail "the guest's agent refused: $script: $reply"; return 1; }
  while :; do
    status=$(sys_request "{\"execute\":\"guest-exec-status\",\"arguments\":{\"pid\":$pid}}" 30) ||
      { sys_fail "the guest's agent stopped answering during: $script"; return 1; }
    [ "$(jq -r '.return.exited' <<<"$status")" = true ] && break
    ((SECONDS - start < limit)) || { sys_fail "still running in the guest after $limit s: $script"; return 1; }
    sleep 0.2
  done
  jq -r '.return["out-data"] // empty' <<<"$status" | base64 -d
  jq -r '.return["err-data"] // empty' <<<"$status" | base64 -d >&2
  local code signal
  code=$(jq -r '.return.exitcode // empty' <<<"$status")
  signal=$(jq -r '.return.signal // empty' <<<"$status")
  [ -n "$code" ] && return "$code"
  return $((128 + ${signal:-1}))
}

# Waits at most $2 s for the guest command $1 to succeed, trying again every 0.3 s.
sys_wait_for() {
  local script=$1 limit=$2 start=$SECONDS
  until sys_run "$script" 60 >/dev/null 2>&1; do
    ((SECONDS - start < limit)) || return 1
    sleep 0.3
  done
}

# What the guest logged, into the run's folder, for a failure to be read; less the agent's own
# line for each command it runs.
sys_keep_logs() {
  local run=$1
  SYS_NO_DIE=1 sys_run "journalctl -b --no-pager -o short-monotonic | grep -v ' qemu-ga\[[0-9]*\]: info: guest-exec'" \
    60 >"$run/journal.txt" 2>/dev/null || true
}
