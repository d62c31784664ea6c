#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks and the demo need.
# Idempotent: when every package is already present it only runs dpkg-query and exits.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake g++ make pkg-config clang libclang-rt-14-dev
  # libraries
  libplist-dev libcurl4-openssl-dev libssl-dev uuid-dev libarchive-dev libxml2-dev zlib1g-dev
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools libgl-dev libxcb1-dev libqt6opengl6-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev nlohmann-json3-dev
  python3 openssl ca-certificates time
  # packages, the demo and the whole-program tests
  libarchive-tools cpio gzip xvfb xauth xdotool x11-apps imagemagick policykit-1
  fonts-dejavu-core procps
  # the administrator-rights tests: a system bus and polkit authority of their own, a test agent
  dbus-daemon dbus-bin polkitd pkexec python3-dbus python3-gi util-linux mount
  # the shipped bundle (scripts/package.sh)
  patchelf
  # the Wayland platform plugin the bundle ships, and a headless compositor for its test
  qt6-wayland weston
  # the accessibility tests: the AT-SPI buses, a client, font metrics
  at-spi2-core python3-pyatspi python3-pil fontconfig
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
