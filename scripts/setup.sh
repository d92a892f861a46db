#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent and quick when everything is present; refreshes the package
# lists only when something has to be installed.
set -euo pipefail

packages=(
  g++ make cmake pkg-config dpkg-dev file
  qt6-base-dev libgl-dev libxcb1-dev
  libgtest-dev googletest
  fonts-ipafont-gothic
  xvfb xauth xdotool dbus-daemon x11-utils imagemagick
  clang libclang-rt-dev
  qemu-system-x86 cpio xz-utils
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  nsis
  ser2net python3-serial
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "setup: need root (or sudo) to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
if ! { "${sudo[@]}" apt-get update -qq && \
       "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
# The tests start ser2net themselves, on the loopback address; the system
# service the package enables (local ports onto /dev/ttyS0 and ttyS1) is
# not wanted on a machine that got ser2net only for them.
if [[ " ${missing[*]} " == *" ser2net "* ]] && [ -d /run/systemd/system ]; then
  "${sudo[@]}" systemctl disable --now ser2net.service >/dev/null 2>&1 || true
  echo "setup: ser2net's system service is disabled (the tests start their own)"
fi
echo "setup: done"
