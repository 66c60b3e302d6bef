#!/usr/bin/env bash
# Installs the Debian packages that a step needs and the machine lacks.
#   scripts/setup.sh build     compiler, CMake, ALSA headers
#   scripts/setup.sh test      the above, plus what the tests use (the Windows build's too)
#   scripts/setup.sh windows   the build packages, the MinGW-w64 cross compiler and wine
#   scripts/setup.sh clang     the build packages and clang++
#   scripts/setup.sh aarch64   the build packages, the aarch64 cross compiler, the arm64 ALSA
#                              package (Debian multiarch) and qemu-user to run the result
# Packages already present are left alone, so a second run costs nothing.
set -euo pipefail

build_packages=(g++ cmake make pkg-config libasound2-dev)
test_packages=(libgtest-dev libbenchmark-dev python3 pulseaudio pulseaudio-utils libasound2-plugins
               alsa-utils tmux util-linux time)
windows_packages=(g++-mingw-w64-x86-64-posix wine64 xvfb xdotool)
clang_packages=(clang)
aarch64_packages=(g++-aarch64-linux-gnu libasound2-dev:arm64 qemu-user)

case "${1:-build}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}"
              "${clang_packages[@]}" "${aarch64_packages[@]}") ;;
  windows) wanted=("${build_packages[@]}" "${windows_packages[@]}") ;;
  clang) wanted=("${build_packages[@]}" "${clang_packages[@]}") ;;
  aarch64) wanted=("${build_packages[@]}" "${aarch64_packages[@]}") ;;
  *) echo "usage: $0 build|test|windows|clang|aarch64" >&2; exit 2 ;;
esac

# A name without an architecture means the machine's own (or an architecture-independent
# package); NAME:ARCH means that architecture's. Once a package is installed for two
# architectures, dpkg-query lists it twice under its bare name, so each line is looked at.
is_installed() {
  local name=${1%%:*} arch=${1#*:}
  [[ "$1" == *:* ]] || arch=$(dpkg --print-architecture)
  local instances
  instances=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null || true)
  grep -qE "^($arch|all) install ok installed$" <<<"$instances"
}

missing=()
foreign=()
for package in "${wanted[@]}"; do
  is_installed "$package" && continue
  missing+=("$package")
  [[ "$package" != *:* ]] || foreign+=("${package#*:}")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if ! command -v apt-get >/dev/null; then
  echo "setup: these packages are needed: ${missing[*]} (no apt-get here: install them by hand)" >&2
  exit 1
fi
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Packages of another architecture (multiarch) need that architecture known to dpkg first.
for arch in $(printf '%s\n' "${foreign[@]}" | sort -u); do
  grep -qx "$arch" <<<"$(dpkg --print-foreign-architectures)" ||
    "${sudo[@]}" dpkg --add-architecture "$arch"
done
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
