#!/usr/bin/env bash
# Installs the Debian packages that a step needs and the machine lacks.
#   scripts/setup.sh build     compiler, CMake, ALSA headers
#   scripts/setup.sh test      the above, plus what the tests use (the Windows build's too)
#   scripts/setup.sh windows   the build packages, the MinGW-w64 cross compiler and wine
#   scripts/setup.sh web       emscripten for the browser build, Chromium for its tests
# Packages already present are left alone, so a second run costs nothing.
set -euo pipefail

build_packages=(g++ cmake make pkg-config libasound2-dev)
test_packages=(libgtest-dev libbenchmark-dev python3 pulseaudio pulseaudio-utils libasound2-plugins
               alsa-utils tmux util-linux time)
windows_packages=(g++-mingw-w64-x86-64-posix wine64 xvfb xdotool)
web_packages=(emscripten chromium)

case "${1:-build}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}"
              "${web_packages[@]}") ;;
  windows) wanted=("${build_packages[@]}" "${windows_packages[@]}") ;;
  web) wanted=(cmake make "${web_packages[@]}") ;;
  *) echo "usage: $0 build|test|windows|web" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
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
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
