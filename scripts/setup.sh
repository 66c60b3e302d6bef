#!/usr/bin/env bash
# Installs the Debian packages that a step needs and the machine lacks.
#   scripts/setup.sh build     compiler, CMake, ALSA headers
#   scripts/setup.sh test      the above, plus what the tests use; the Windows tests' tools if
#                              they can be installed (without them those tests are skipped)
#   scripts/setup.sh windows   the build packages, the MinGW-w64 cross compiler and wine
#   scripts/setup.sh clang     the build packages and clang++
#   scripts/setup.sh aarch64   the build packages, the aarch64 cross compiler, the arm64 ALSA
#                              package (Debian multiarch) and qemu-user to run the result
#   scripts/setup.sh web       emscripten for the browser build, Chromium for its tests
#   scripts/setup.sh coverage  the test packages, and gcovr for the map of what no test runs
# The test step installs the optional tiers (windows, clang, aarch64, web) when it can.
# Packages already present are left alone, so a second run costs nothing. `make SETUP=no`
# skips this script, for machines whose packages are installed some other way.
set -euo pipefail

# The packages of each tier.
declare -A tier_packages=(
  [build]="g++ cmake make pkg-config libasound2-dev"
  [test]="libgtest-dev python3 pulseaudio pulseaudio-utils libasound2-plugins alsa-utils tmux
          util-linux time groff-base mandoc e2fsprogs xfsprogs bindfs strace"
  [windows]="g++-mingw-w64-x86-64-posix wine64 xvfb xdotool"
  [clang]="clang"
  [aarch64]="g++-aarch64-linux-gnu libasound2-dev:arm64 qemu-user"
  [web]="cmake make emscripten chromium"
  [coverage]="gcovr"
)
# The tiers of each step: the required ones must install; an optional one may fail, and its
# tests are then skipped.
declare -A required_tiers=([build]="build" [test]="build test" [windows]="build windows"
                          [clang]="build clang" [aarch64]="build aarch64" [web]="web"
                          [coverage]="build test coverage")
declare -A optional_tiers=([test]="windows clang aarch64 web")

step=${1:-build}
if [[ -z ${required_tiers[$step]+set} ]]; then
  echo "usage: $0 build|test|windows|clang|aarch64|web|coverage" >&2
  exit 2
fi

native_arch=$(dpkg --print-architecture 2>/dev/null || true)

# Installed for this machine's architecture (or the one a name like libfoo-dev:arm64 asks
# for), or for all. dpkg prints one line per installed architecture, so a package installed
# for two (multiarch) still reads clearly.
installed() {
  local wanted=$native_arch arch status
  [[ $1 == *:* ]] && wanted=${1##*:}
  while read -r arch status; do
    [[ $status == installed && ($arch == "$wanted" || $arch == all) ]] && return 0
  done < <(dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$1" 2>/dev/null || true)
  return 1
}

# The packages of the given tiers that are not installed.
missing_of() {
  local tier package
  for tier in "$@"; do
    for package in ${tier_packages[$tier]}; do
      installed "$package" || echo "$package"
    done
  done
}

mapfile -t missing_required < <(missing_of ${required_tiers[$step]})
declare -A missing_optional=()
for tier in ${optional_tiers[$step]:-}; do
  missing_optional[$tier]=$(missing_of "$tier" | tr '\n' ' ')
  [[ -n ${missing_optional[$tier]// /} ]] || unset "missing_optional[$tier]"
done
[[ ${#missing_required[@]} -eq 0 && ${#missing_optional[@]} -eq 0 ]] && exit 0

as_root=()
apt=(apt-get -o DPkg::Lock::Timeout=600)
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null && as_root=(sudo) || apt=()
fi
command -v apt-get >/dev/null || apt=()
[[ ${#apt[@]} -eq 0 ]] || apt=(${as_root[@]+"${as_root[@]}"} "${apt[@]}")

if [[ ${#apt[@]} -eq 0 ]]; then
  # Nothing here can install packages: say which are needed and how, in one line.
  if [[ ${#missing_required[@]} -gt 0 ]]; then
    if command -v apt-get >/dev/null; then
      how="install them as root with: apt-get install ${missing_required[*]}"
    else
      how="there is no apt-get here: install them (Debian's names), then use make SETUP=no"
    fi
    echo "setup: missing packages: ${missing_required[*]}; $how" >&2
    exit 1
  fi
  for tier in "${!missing_optional[@]}"; do
    echo "setup: the $tier tests will be skipped; they need: ${missing_optional[$tier]% }"
  done
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# A package of another architecture (libfoo:arm64) needs that architecture known to dpkg.
for arch in $(printf '%s\n' "${missing_required[@]}" ${missing_optional[@]+"${missing_optional[@]}"} |
              grep -o ':[a-z0-9]\+' | tr -d : | sort -u); do
  grep -qx "$arch" < <(dpkg --print-foreign-architectures) ||
    ${as_root[@]+"${as_root[@]}"} dpkg --add-architecture "$arch" ||
    echo "setup: could not add the $arch architecture" >&2
done
"${apt[@]}" update -qq || echo "setup: apt-get update failed; trying the packages known so far" >&2
if [[ ${#missing_required[@]} -gt 0 ]]; then
  echo "setup: installing ${missing_required[*]}"
  if ! "${apt[@]}" install -y -qq --no-install-recommends "${missing_required[@]}" >/dev/null; then
    echo "setup: could not install ${missing_required[*]}" >&2
    exit 1
  fi
fi
for tier in "${!missing_optional[@]}"; do
  packages=(${missing_optional[$tier]})
  echo "setup: installing ${packages[*]} (for the $tier tests)"
  "${apt[@]}" install -y -qq --no-install-recommends "${packages[@]}" >/dev/null ||
    echo "setup: could not install ${packages[*]}; the $tier tests will be skipped" >&2
done
exit 0
