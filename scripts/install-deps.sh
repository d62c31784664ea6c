#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks and the demo need.
# Idempotent: when every package is already present it only runs dpkg-query and exits.
# As a normal account it installs through sudo; without sudo (or when sudo refuses) the last
# line names the missing packages and the command for an administrator, status 1.
#   bash scripts/install-deps.sh [--check]   (--check: only say what is missing, install nothing)
# SW_DEPS_EXTRA may name more packages (the tests use it for one that does not exist).
set -euo pipefail
check_only=0
case ${1:-} in
  '') ;;
  --check) check_only=1 ;;
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *) echo "unknown option $1 (bash scripts/install-deps.sh --help)" >&2; exit 2 ;;
esac

PACKAGES=(
  # toolchain
  cmake g++ make pkg-config clang libclang-rt-14-dev
  # libraries
  libplist-dev libcurl4-openssl-dev libssl-dev uuid-dev libarchive-dev libxml2-dev zlib1g-dev
  libsqlite3-dev libpq-dev
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools libgl-dev libxcb1-dev libqt6opengl6-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev nlohmann-json3-dev
  python3 openssl ca-certificates time
  # the report service's tests and benchmark on a PostgreSQL server of their own
  postgresql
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
  # the report service's dashboard in a headless browser
  chromium
)

# shellcheck disable=SC2206  # a list of names, split on spaces
PACKAGES+=(${SW_DEPS_EXTRA:-})
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
if [ "$check_only" = 1 ]; then
  echo "missing Debian packages: ${missing[*]}"
  exit 1
fi

# Says what is missing and how an administrator installs it, as the one last line; status 1.
cannot_install() {
  echo "install-deps FAILED: missing Debian packages: ${missing[*]}; $1; an administrator installs them as root with: apt-get install -y --no-install-recommends ${missing[*]}"
  exit 1
}

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; } ||
    cannot_install "apt-get failed (see above)"
  exit 0
fi
command -v sudo >/dev/null 2>&1 || cannot_install "this account is not root and there is no sudo"
echo "installing with sudo: ${missing[*]}" >&2
{ sudo DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
  sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; } ||
  cannot_install "sudo apt-get did not install them (sudo refused, or apt-get failed)"
