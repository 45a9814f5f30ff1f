#!/usr/bin/env bash
# Installs what the 32-bit x86 lane needs on top of scripts/install-deps.sh:
# the multilib compiler, qemu's user-mode emulator (this machine cannot run
# 32-bit programs itself) and the i386 builds of every library the server,
# its tests and its run-time loaded back ends use. Safe to run again: it does
# nothing when everything is present.
#
# Do not add g++-i686-linux-gnu here: installing it removes g++-multilib.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

bash scripts/install-deps.sh

PACKAGES=(
  g++-multilib qemu-user
  libgtest-dev
  libsndfile1-dev:i386 libfftw3-dev:i386 liboscpack-dev:i386
  libasound2-dev:i386 zlib1g-dev:i386 libjack-jackd2-dev:i386
  # ALSA's jack PCM for the device tests, loaded by the 32-bit alsa-lib.
  libasound2-plugins:i386
  # Run-time loaded or linked back ends: PipeWire (dlopen), the gamepad and
  # device enumeration.
  libpipewire-0.3-dev:i386 libpipewire-0.3-modules:i386
  libsdl2-dev:i386 libudev-dev:i386
  # Ableton Link is header-only; on i386 it needs libatomic.
  ableton-link-dev libasio-dev lib32atomic1
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq >/dev/null
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq >/dev/null
# Multi-Arch: some amd64 libraries may move to the version the i386 ones have.
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
