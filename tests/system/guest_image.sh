#!/usr/bin/env bash
# Makes the system test's Debian 12 guest: a root file system with systemd, udev, dbus, logind,
# the kernel and its initramfs, QEMU's guest agent, and the packages the updater's package depends
# on (so that apt-get install of the .deb resolves them in a guest without network), from the
# archive this machine's apt uses. Cached by its package list and this script.
#
#   guest_image.sh DEB     prints the folder holding rootfs.ext4, vmlinuz and initrd.img
#
# Made without root where the machine allows it: mmdebstrap's unshare mode, and mke2fs -d run in
# mmdebstrap's own namespace, so the image's files are root's whatever user made it.
set -euo pipefail

deb=$1
script=${BASH_SOURCE[0]}
log() { echo "system: $*" >&2; }
die() {
  echo "system: FAILED: $*" >&2
  exit 1
}

# What the guest is made of. The package's own relations are taken from the .deb, alternatives
# and versions as they are: apt-get satisfy resolves them as apt-get install would.
packages=(systemd systemd-sysv udev dbus libpam-systemd linux-image-amd64 initramfs-tools kmod
  qemu-guest-agent procps)
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)

# The host's Debian sources and the apt settings that reach them (a proxy, a snapshot's dates).
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && grep -qv '^[[:space:]]*\(#\|$\)' "$f" && sources+=("$f")
done
((${#sources[@]})) || die "this machine's apt has no sources (/etc/apt/sources.list.d)"
aptopts=()
for key in Acquire::http::Proxy Acquire::https::Proxy Acquire::Check-Valid-Until Acquire::Check-Date; do
  value=$(apt-config dump --no-empty --format '%v' "$key" 2>/dev/null | head -n 1 || true)
  [ -n "$value" ] && aptopts+=("--aptopt=$key \"$value\"")
done

key=$({
  cat "$script"
  printf '%s\n' "${packages[@]}" "$depends" "$recommends" "${aptopts[@]}"
  cat "${sources[@]}"
} | sha256sum | cut -c1-16)
[ -n "${XDG_CACHE_HOME:-}${HOME:-}" ] || die "neither XDG_CACHE_HOME nor HOME is set: no cache folder for the guest"
cache=${XDG_CACHE_HOME:-$HOME/.cache}/qr7430-system
dir=$cache/$key
if [ -s "$dir/rootfs.ext4" ] && [ -s "$dir/vmlinuz" ] && [ -s "$dir/initrd.img" ]; then
  echo "$dir"
  exit 0
fi

command -v mmdebstrap >/dev/null || die "mmdebstrap is needed (scripts/deps.sh installs it)"
mkdir -p "$cache"
# One maker at a time; the others wait for its image.
exec 8>"$cache/make.lock"
flock 8
if [ -s "$dir/rootfs.ext4" ]; then
  echo "$dir"
  exit 0
fi
# Images of other package lists are of no more use.
find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf {} +
tmp=$cache/$key.tmp
rm -rf "$tmp"
mkdir -p "$tmp"
log "making the guest image (once for this package list) in $dir"

# The hooks run where mmdebstrap installs, in its own namespaces when not run as root: they reach
# nothing outside the chroot, and hand their files out through copy-out.
#
# Inside the guest: a small initramfs (the root is on virtio-blk), a fixed machine id (each boot
# is not a first boot), a user who is in no group and logged in on the first console (a seat0
# session, the one udev's uaccess gives devices to), and the root file system from /dev/vda.
customize=$(
  cat <<'EOF'
set -eu
root=$1
printf 'MODULES=list\n' >"$root/etc/initramfs-tools/conf.d/qr7430-system.conf"
printf '%s\n' virtio_pci virtio_blk ext4 >>"$root/etc/initramfs-tools/modules"
chroot "$root" update-initramfs -u -k all >/dev/null
echo 0c7d5e1a9f2b4c6d8e0f1a2b3c4d5e6f >"$root/etc/machine-id"
echo qr7430-guest >"$root/etc/hostname"
printf '/dev/vda / ext4 rw,noatime 0 1\n' >"$root/etc/fstab"
chroot "$root" useradd --create-home --shell /bin/bash --user-group tester
mkdir -p "$root/etc/systemd/system/getty@tty1.service.d"
printf '[Service]\nExecStart=\nExecStart=-/sbin/agetty --autologin tester --noclear %%I $TERM\n' \
  >"$root/etc/systemd/system/getty@tty1.service.d/autologin.conf"
# Nothing that waits for a network the guest does not have.
chroot "$root" systemctl mask systemd-networkd-wait-online.service apt-daily.timer apt-daily-upgrade.timer \
  e2scrub_reap.service >/dev/null 2>&1 || true
EOF
)

# The image, the kernel and the initramfs, made below the chroot's /mnt, which the image itself
# has empty: a plain bind of the root shows it without the /proc, /sys and /dev that the hooks run
# with, and a small tmpfs over the bind's /mnt hides the image being made. The image's size: what
# the root holds, and room for the package, the journal and the record.
work=/mnt/qr7430-image
pack="set -eu
root=\$1
work=\$root$work
"$(
  cat <<'EOF'
mkdir -p "$work/view" "$work/out"
kernel=$(ls "$root"/boot/vmlinuz-* | head -n 1)
cp "$kernel" "$work/out/vmlinuz"
cp "$root/boot/initrd.img-${kernel##*/vmlinuz-}" "$work/out/initrd.img"
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/*.bin "$root"/var/cache/apt/archives/*.deb
# What mmdebstrap puts in for the time it installs, set aside while the image is made (mmdebstrap
# takes it out after the hooks): the guest's apt and dpkg are as a user's, they start and stop
# services, and install recommended packages.
aside=$work/aside
mkdir "$aside"
mv "$root/usr/sbin/policy-rc.d" "$root/etc/apt/apt.conf.d/00mmdebstrap" "$aside/"
if [ -e "$root/sbin/start-stop-daemon.REAL" ]; then
  mv "$root/sbin/start-stop-daemon" "$aside/"
  mv "$root/sbin/start-stop-daemon.REAL" "$root/sbin/start-stop-daemon"
fi
mount --bind "$root" "$work/view"
mount -t tmpfs -o mode=755,size=1m tmpfs "$work/view/mnt"
size=$(du -sm "$work/view" | cut -f1)
mke2fs -q -t ext4 -d "$work/view" -L qr7430-root -E root_owner=0:0 "$work/out/rootfs.ext4" "$((size + 400))M"
umount "$work/view/mnt"
umount "$work/view"
mv "$aside/policy-rc.d" "$root/usr/sbin/"
mv "$aside/00mmdebstrap" "$root/etc/apt/apt.conf.d/"
if [ -e "$aside/start-stop-daemon" ]; then
  mv "$root/sbin/start-stop-daemon" "$root/sbin/start-stop-daemon.REAL"
  mv "$aside/start-stop-daemon" "$root/sbin/"
fi
EOF
)

# The package's relations, resolved by apt in the chroot: the guest then has all that the .deb
# needs, and installs it from nothing but the file.
satisfy="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -q"
# mmdebstrap's apt hands the packages to a shell hook on a descriptor of its own, which dash can
# name only below 10: descriptors that the caller left open (a test runner's, the locks) would
# push it up.
close_inherited_fds() {
  local fd
  for fd in $(ls /proc/$BASHPID/fd); do
    ((fd > 2)) && eval "exec $fd>&-"
  done
  return 0
}
start=$SECONDS
(close_inherited_fds && exec mmdebstrap --variant=apt --mode=auto --format=null --skip=cleanup/reproducible \
  --include="$(
    IFS=,
    echo "${packages[*]}"
  )" \
  "${aptopts[@]}" \
  --customize-hook="$satisfy '$depends' >/dev/null" \
  ${recommends:+--customize-hook="$satisfy '$recommends' >/dev/null"} \
  --customize-hook="$customize" --customize-hook="$pack" \
  --customize-hook="copy-out $work/out/rootfs.ext4 $work/out/vmlinuz $work/out/initrd.img $tmp" \
  bookworm /dev/null "${sources[@]}") >"$tmp/mmdebstrap.log" 2>&1 || {
  tail -n 40 "$tmp/mmdebstrap.log" >&2
  die "mmdebstrap could not make the guest (log: $tmp/mmdebstrap.log)"
}
# copy-out wrote the image's empty blocks too.
fallocate --dig-holes "$tmp/rootfs.ext4"
mv "$tmp" "$dir"
log "guest image made in $((SECONDS - start)) s: $(du -sh --apparent-size "$dir/rootfs.ext4" | cut -f1)"
echo "$dir"
