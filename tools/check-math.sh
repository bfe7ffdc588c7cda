#!/usr/bin/env bash
# Compares melkora's correctly rounded sine, cosine, ln, 2^x and 10^x with LLVM's
# libc on COUNT random arguments per function (default 10^9; minutes on all
# cores) and prints every argument where they differ. Exit status 1 when any
# differ, 2 when LLVM's libc (Debian libllvmlibc-22-dev) is missing.
#
#   tools/check-math.sh [COUNT [THREADS]]
set -euo pipefail
cd "$(dirname "$0")/.."
archive=/usr/lib/llvm-22/lib/libllvmlibc.a
if [ ! -f "$archive" ]; then
  echo "check-math: $archive is missing (tools/setup-deps.sh installs libllvmlibc-22-dev)" >&2
  exit 2
fi
cmake -S . -B build/check-math -DCMAKE_BUILD_TYPE=Release -DMELKORA_BENCH=OFF -DMELKORA_PREVIEW=OFF >/dev/null
cmake --build build/check-math -j"$(nproc)" --target check_math >/dev/null
exec build/check-math/check_math "${1:-1000000000}" "${2:-$(nproc)}"
