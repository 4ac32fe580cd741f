#!/usr/bin/env bash
# The Debian package, built from the build folder and checked as a technician gets it: its
# contents, its metadata (control fields and AppStream), lintian, and the programs run from the
# package unpacked into a temporary root by a user who may not write there (nobody, when the test
# runs as root).
#
#   package_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$(cd "$1" && pwd)
version=$2
package=qr7430-updater
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_in() {  # TEXT WHAT WHERE
  [[ $1 == *"$2"* ]] || fail "$3 lacks \"$2\""
}

work=$(mktemp -d)
cleanup() {
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb=$work/out/${package}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || {
  ls "$work/out"
  echo "FAILED: no $deb" >&2
  exit 1
}

echo "== contents"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
expected=(
  usr/bin/qr7430-flash usr/bin/qr7430-updater
  usr/lib/qr7430/qr7430-flash usr/lib/qr7430/qr7430-updater usr/lib/qr7430/Lib/README.txt
  usr/share/applications/qr7430-updater.desktop
  usr/share/metainfo/example.qr7430_updater.updater.metainfo.xml
  usr/share/man/man1/qr7430-flash.1.gz usr/share/man/man1/qr7430-updater.1.gz
  usr/share/bash-completion/completions/qr7430-flash
  usr/share/doc/qr7430-updater/copyright usr/share/doc/qr7430-updater/changelog.gz
  lib/systemd/system/qr7430-station.service etc/qr7430/station.conf usr/lib/sysusers.d/qr7430.conf
  usr/share/polkit-1/rules.d/qr7430-station.rules
)
sizes=(16 22 24 32 48 64 128 256)
for size in "${sizes[@]}"; do expected+=("usr/share/icons/hicolor/${size}x${size}/apps/qr7430-updater.png"); done
for path in "${expected[@]}"; do
  grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
done
# The loaders and the layout come with the meter's firmware, never with this package.
if grep -E 'FlashAddrAssign|Qr7430[CM]|Pgm_|QR7430\.ini' <<<"$contents"; then fail "the package holds firmware files"; fi

echo "== metadata"
fields=$(dpkg-deb -f "$deb" Package Version Depends Recommends Section)
expect_in "$fields" "Version: $version" "control"
expect_in "$fields" "libqt6widgets6" "Depends (from the binaries)"
expect_in "$fields" "libc6" "Depends (from the binaries)"
expect_in "$fields" "fonts-wqy-microhei | fonts-noto-cjk" "Depends (a CJK font for the captions)"
expect_in "$fields" "Recommends: qt6-wayland" "Recommends (the window on a Wayland desktop)"
expect_in "$fields" "libsystemd0" "Depends (from the binaries: the station's service side)"
expect_in "$fields" "polkitd" "Recommends (the station's sleep inhibitor as its service user)"
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/qr7430/station.conf ] || fail "the example config is no conffile"

echo "== lintian"
lintian --fail-on error "$deb" >"$work/lintian.out" 2>&1 || fail "lintian reports errors"
grep -v 'running with root privileges' "$work/lintian.out" || true

echo "== unpacked"
root=$work/root
dpkg-deb -x "$deb" "$root"
desktop=$root/usr/share/applications/qr7430-updater.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
entry=$(cat "$desktop")
expect_in "$entry" "Exec=qr7430-updater %F" "the desktop entry"
expect_in "$entry" "Name[zh_CN]=Ostral寻星仪升级工具" "the desktop entry"
expect_in "$entry" "Icon=qr7430-updater" "the desktop entry"
expect_in "$entry" "Categories=Utility;" "the desktop entry"
metainfo=$root/usr/share/metainfo/example.qr7430_updater.updater.metainfo.xml
appstreamcli validate --no-net "$metainfo" >"$work/appstream.out" 2>&1 || fail "appstreamcli validate: $(cat "$work/appstream.out")"
component=$(cat "$metainfo")
expect_in "$component" '<launchable type="desktop-id">qr7430-updater.desktop</launchable>' "the AppStream metadata"
expect_in "$component" "<release version=\"$version\"" "the AppStream metadata"
expect_in "$component" '<content_rating type="oars-1.1"/>' "the AppStream metadata"
for binary in qr7430-updater qr7430-flash; do
  expect_in "$component" "<binary>$binary</binary>" "the AppStream metadata"
done
for size in "${sizes[@]}"; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/qr7430-updater.png
  expect_in "$(file -b "$icon")" "PNG image data, $size x $size" "$icon"
done
for page in qr7430-flash qr7430-updater; do
  manual=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/$page.1.gz" 2>"$work/man.err")
  [ ! -s "$work/man.err" ] || fail "man $page: $(cat "$work/man.err")"
  expect_in "$manual" "FILES" "man $page"
  expect_in "$manual" "~/.config/qr7430/QR7430.ini" "man $page"
  expect_in "$manual" "~/.local/share/qr7430/Lib" "man $page"
  if [ "$page" = qr7430-flash ]; then
    for part in "qr7430-flash station" "qr7430-flash report" "THE RECORD" "--record FILE" "--csv" "--html FILE" \
      "--config FILE" "THE SERVICE" "/etc/qr7430/station.conf"; do
      expect_in "$manual" "$part" "man $page"
    done
  fi
done
echo "== the station's service"
unit=$root/lib/systemd/system/qr7430-station.service
unit_text=$(cat "$unit")
for line in "Type=notify" "ExecStart=/usr/bin/qr7430-flash station --config /etc/qr7430/station.conf" \
  "User=qr7430" "StateDirectory=qr7430" "WatchdogSec=" "Restart=on-failure" "TimeoutStopSec=" \
  "DeviceAllow=char-ttyUSB rw" "DeviceAllow=char-ttyACM rw" "WantedBy=multi-user.target"; do
  expect_in "$unit_text" "$line" "the unit"
done
# Installed, not enabled: the package ships no link that starts it.
if grep -q '\.wants/' <<<"$contents"; then fail "the package enables a unit"; fi
# verify looks for the unit's program and the units it names below its root: the package's,
# beside a copy of this machine's units.
verify_root=$work/verify-root
mkdir -p "$verify_root/usr/bin" "$verify_root/lib/systemd"
cp -r /lib/systemd/system "$verify_root/lib/systemd/system"
cp "$unit" "$verify_root/lib/systemd/system/"
cp "$root/usr/lib/qr7430/qr7430-flash" "$verify_root/usr/bin/"
systemd-analyze verify --man=no --root="$verify_root" qr7430-station.service >"$work/verify.out" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$work/verify.out")"
[ ! -s "$work/verify.out" ] || fail "systemd-analyze verify said: $(cat "$work/verify.out")"
# 2.0 or lower ("OK" or better) is 20 on the threshold's scale.
systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security.out" 2>&1 ||
  fail "systemd-analyze security: $(tail -n 1 "$work/security.out")"
echo "$(tail -n 1 "$work/security.out")"
sysusers_root=$work/sysusers-root
mkdir -p "$sysusers_root/etc" "$sysusers_root/usr/lib/sysusers.d"
cp /etc/passwd /etc/group "$sysusers_root/etc/"
cp "$root/usr/lib/sysusers.d/qr7430.conf" "$sysusers_root/usr/lib/sysusers.d/"
out=$(systemd-sysusers --dry-run --root="$sysusers_root" qr7430.conf 2>&1) || fail "systemd-sysusers: $out"
expect_in "$out" "Creating user 'qr7430'" "systemd-sysusers"
for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" >"$work/$script" || fail "the package lacks its $script"
  sh -n "$work/$script" || fail "$script is no shell script"
done
expect_in "$(cat "$work/postrm")" "/var/lib/qr7430" "postrm (where the records stay after a purge)"
completion=$(bash -c '
  source /usr/share/bash-completion/bash_completion
  source "$1"
  complete_line() {
    COMP_LINE=$1 COMP_POINT=${#1}
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMPREPLY=()
    _qr7430_flash
    echo "${COMPREPLY[*]}"
  }
  complete_line "qr7430-flash p"
  complete_line "qr7430-flash update --crystal 1"
  complete_line "qr7430-flash send --port 1 "
  complete_line "qr7430-flash ports --u"
  complete_line "qr7430-flash st"
  complete_line "qr7430-flash station --serve-t"
  complete_line "qr7430-flash report --c"
' _ "$root/usr/share/bash-completion/completions/qr7430-flash")
[ "$completion" = $'ports\n13.5M 16M\nreset pcdemo\n--udev-rule\nstation\n--serve-token\n--csv' ] || fail "bash completion gave: $completion"

echo "== the programs, run from the unpacked package"
# The technician: not root, with a home of their own, in a program folder they cannot write.
home=$work/home
mkdir -p "$home"
chmod -R a-w "$root"
run_as_user=(env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8)
if [ "$(id -u)" -eq 0 ]; then
  chown nobody:nogroup "$home"
  run_as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups "${run_as_user[@]}")
fi
as_user() { "${run_as_user[@]}" "$@"; }

# The example: every key commented, so that as shipped the station says what is missing; with
# every key uncommented the station takes every key and value (it then fails on files the
# example only names, never on a usage error).
config=$root/etc/qr7430/station.conf
if grep -E '^[[:space:]]*[a-z-]+[[:space:]]*=' "$config"; then fail "the example config sets a key"; fi
status=0
as_user "$root/usr/bin/qr7430-flash" station --config "$config" >"$work/config.out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "the example config as shipped gave status $status"
expect_in "$(cat "$work/config.out")" "no port" "the example config as shipped"
# The page on any free port of the loopback, with a secret of the test's own.
printf 'a-secret-of-twenty-characters\n' >"$home/page.token"
sed -E -e 's/^;([a-z-]+ =)/\1/' -e "s|^serve = .*|serve = 127.0.0.1:0|" -e "s|^serve-token = .*|serve-token = $home/page.token|" \
  "$config" >"$home/station.conf"
status=0
as_user "$root/usr/bin/qr7430-flash" station --config "$home/station.conf" >"$work/config.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the example config with every key gave status $status: $(cat "$work/config.out")"
for key in port crystal files lib record station operator reserve-program count silence run-limit trace json serve \
  serve-token; do
  grep -q "^$key = " "$home/station.conf" || fail "the example config lacks the key $key"
done

out=$(as_user "$root/usr/bin/qr7430-flash" --version) || fail "qr7430-flash --version"
[[ $out == "qr7430-flash V2."* ]] || fail "qr7430-flash --version printed: $out"

out=$(as_user "$root/usr/bin/qr7430-flash" folders)
expect_in "$out" "Settings: $home/.config/qr7430/QR7430.ini" "qr7430-flash folders"
expect_in "$out" "Loaders and layout: $home/.local/share/qr7430/Lib" "qr7430-flash folders"
expect_in "$out" "then: $root/usr/lib/qr7430/Lib" "qr7430-flash folders"

# The layout in the user's data folder places the sections as the build's own program does.
firmware=$work/firmware
"$build/bin/qr7430-sample-firmware" "$firmware" >/dev/null
chmod -R a+rX "$firmware"
"$build/bin/qr7430-flash" image --lib "$firmware/Lib" -o "$firmware/expected.bin" "$firmware/app.s" \
  "$firmware/font.bin" "$firmware/logo.bin" >/dev/null
as_user mkdir -p "$home/.local/share/qr7430/Lib" "$home/out"
as_user cp "$firmware/Lib/FlashAddrAssign.h" "$home/.local/share/qr7430/Lib/"
if as_user "$root/usr/bin/qr7430-flash" image -o "$home/out/FlashMap.bin" "$firmware/app.s" "$firmware/font.bin" \
  "$firmware/logo.bin" >"$work/image.out" 2>&1; then
  cmp -s "$home/out/FlashMap.bin" "$firmware/expected.bin" || fail "the image made from the package differs"
else
  fail "qr7430-flash image from the package: $(cat "$work/image.out")"
fi

out=$(as_user "$root/usr/bin/qr7430-flash" ports) || fail "qr7430-flash ports"
expect_in "$out" "Port N is key com<N> of [DEVICES] in $home/.config/qr7430/QR7430.ini" "qr7430-flash ports"

out=$(as_user env QT_QPA_PLATFORM=offscreen "$root/usr/bin/qr7430-updater" --help) || fail "qr7430-updater --help"
expect_in "$out" "Usage: qr7430-updater" "qr7430-updater --help"
# The window itself starts from the package (its libraries, its pictures) and stays up.
status=0
as_user env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$home" timeout 3 "$root/usr/bin/qr7430-updater" --folders \
  >"$work/window.out" 2>&1 || status=$?
[ "$status" -eq 124 ] || fail "the window ended with status $status: $(cat "$work/window.out")"
[ ! -e "$home/.config/qr7430/QR7430.ini" ] || fail "starting the window wrote settings"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): every check passed"
