#!/bin/busybox sh
# The guest's /init: the USB and 9p drivers, the host's root read-only as /host with the guest's
# own /dev, /proc, /sys and a fresh /tmp over it, then the job the host left in the writable share,
# run in a chroot of /host so that it runs the build's own programs unchanged. The guest ends
# itself when the job is done (QEMU runs with -no-reboot).
/bin/busybox mkdir -p /bin /proc /sys /dev /host /out
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules.order); do
  insmod "/modules/$m.ko" || echo "hil-guest: insmod $m failed"
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 host /host
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /out
mount -t devtmpfs devtmpfs /host/dev
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
# The host's /tmp stays reachable beside the guest's own: a checkout below it (a CI clone) is bound
# back into the fresh /tmp, by its top folder, for each path the host names in host_paths.
mkdir -p /hosttmp
mount -o bind /host/tmp /hosttmp
mount -t tmpfs tmpfs /host/tmp
for p in $(cat /out/host_paths 2>/dev/null); do
  case "$p" in
    /tmp/?*)
      top=${p#/tmp/}
      top=${top%%/*}
      if ! grep -q " /host/tmp/$top " /proc/mounts; then
        mkdir -p "/host/tmp/$top"
        mount -o bind "/hosttmp/$top" "/host/tmp/$top"
      fi
      ;;
  esac
done
mkdir -p /host/tmp/out
mount -o bind /out /host/tmp/out
echo "hil-guest: up $(cut -d' ' -f1 /proc/uptime) s" >/out/guest.log
HOME=/tmp PATH=/usr/sbin:/usr/bin:/sbin:/bin chroot /host /bin/sh /tmp/out/job.sh >/out/job.log 2>&1
echo $? >/out/job.status.tmp
mv /out/job.status.tmp /out/job.status
sync
reboot -f
