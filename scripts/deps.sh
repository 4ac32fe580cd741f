#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need, when any is missing.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libgtest-dev srecord binutils clang libclang-rt-dev
          # The linker of every build (CMake falls back to the default one without it).
          mold
          qt6-base-dev fonts-wqy-microhei
          # The window's desktop services are tried against a bus of the tests' own.
          dbus-daemon
          # The window's watch of serial adapters plugged in or pulled (udev's monitor).
          libudev-dev
          # The character maps with which a test makes a decimal-comma locale of its own (localedef).
          locales
          # The station's record: SHA-256 from libcrypto, read back with nlohmann-json.
          libssl-dev nlohmann-json3-dev
          # The station as a service: sd_notify, the journal and logind's inhibitor (libsystemd);
          # the package test checks its unit and user with systemd-analyze and systemd-sysusers.
          libsystemd-dev systemd
          # The station's live page: its HTTP server, and the real browser its test drives.
          libmicrohttpd-dev chromium chromium-driver python3-selenium
          # A station test watches the record's syncs through the system calls.
          strace
          # The Debian package and its test: shlibdeps, lintian, the desktop entry, icons, manual
          # pages, the bash completion and the AppStream metadata.
          dpkg-dev file lintian desktop-file-utils man-db bash-completion appstream
          # Hardware in the loop (tests/hil): the QEMU guest, its initramfs, and QMP to pull and
          # put back its USB-serial adapter. Its kernel is fetched at test time with apt-get download.
          qemu-system-x86 busybox-static cpio xz-utils socat)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
