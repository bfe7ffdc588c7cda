#!/usr/bin/env bash
# Installs the Debian packages tools/test-platforms.sh and tools/build-windows.sh
# need, when missing: the musl, aarch64 and Windows cross compilers, qemu-user
# and Wine to run what they build, Emscripten and Node.js for WebAssembly, and
# the openmsx songs the platforms render.
set -euo pipefail
packages=(cmake g++ musl-tools g++-aarch64-linux-gnu qemu-user g++-mingw-w64-x86-64-posix wine wine64
          emscripten nodejs node-acorn openttd-openmsx)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
