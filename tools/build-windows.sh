#!/usr/bin/env bash
# Builds melkora.exe for 64-bit Windows with mingw-w64 (Debian:
# g++-mingw-w64-x86-64-posix; tools/setup-platform-deps.sh installs it) and
# puts it in one folder, dist/windows/ unless another is given:
#   tools/build-windows.sh [OUTPUT_FOLDER]
# The program is linked statically (C++ runtime and thread library included),
# so melkora.exe alone runs on Windows 8 or later, or under Wine. The Windows
# build writes WAV files only and plays no preview (no encoders, no sound
# device); see README.md, "Windows".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/dist/windows}
build=${MELKORA_WINDOWS_BUILD_DIR:-$root/build/windows}
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "build-windows: x86_64-w64-mingw32-g++-posix is missing (Debian: g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/tools/platforms/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DMELKORA_WERROR=ON -DBUILD_TESTING=OFF -DMELKORA_BENCH=OFF -DMELKORA_PYTHON=OFF \
  -DMELKORA_PREVIEW=OFF -DMELKORA_ENCODERS=OFF >/dev/null
cmake --build "$build" -j"${MELKORA_JOBS:-8}" --target melkora >/dev/null
mkdir -p "$out"
x86_64-w64-mingw32-strip -o "$out/melkora.exe" "$build/melkora.exe"
echo "$out/melkora.exe"
