#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# it does nothing when everything is present.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ make pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # the linker of every build (quicker than the default on ~180 test programs)
  lld
  libsndfile1-dev
  # single-precision real FFTs of the spectral units
  libfftw3-dev
  liboscpack-dev
  python3
  # oscsend: an OSC encoder independent of ours, for the codec and cue tests.
  liblo-tools
  # JUCE device layer: module sources only (the full source package drags in
  # the GUI stack), ALSA and zlib for it, JACK headers and the dummy-backend
  # server the device tests run against.
  juce-modules-source-data
  libasound2-dev zlib1g-dev
  jackd2 libjack-jackd2-dev
  # ALSA's jack PCM: the device tests reach the JACK server through ALSA too.
  libasound2-plugins
  # The sequencer lane's throw-away VM (scripts/vm-lane.sh fetches the kernel).
  qemu-system-x86 busybox-static
  # game-controller layer of the gamepad service (its virtual pads drive the tests)
  libsdl2-dev
  # PipeWire device type: headers only at build time (the library is loaded at
  # run time); the daemon, WirePlumber, the graph tools and a session bus for
  # the tests' private PipeWire.
  pipewire pipewire-bin wireplumber libpipewire-0.3-dev libspa-0.2-dev dbus-daemon
  # Ableton Link (header-only) and the standalone asio it runs on; iproute2
  # for the network namespaces the Link tests run in.
  ableton-link-dev libasio-dev iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to raise real-time limits; answer before it can ask.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
