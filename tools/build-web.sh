#!/usr/bin/env bash
# Builds the web player and package into one folder: the WebAssembly module
# of the library (Emscripten, single-threaded, WebAssembly SIMD), the ES
# module melkora.mjs with its types and package.json, and the player page
# with its worker and worklet scripts. Serve the folder with
# tools/serve-web.sh; `npm pack` in it makes the npm package.
#
# Usage: tools/build-web.sh [OUT]     OUT defaults to build/web
#   MELKORA_WEB_BUILD_DIR  the Emscripten build folder (default build/web-cmake)
#   MELKORA_WEB_SIMD=0     without WebAssembly SIMD
#   MELKORA_JOBS           parallel compile jobs (default 8)
# Needs Debian's emscripten, nodejs and node-acorn (tools/setup-web-deps.sh).
# Exit status: 0 built; 1 a tool missing; 2 the build failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/web}
work=${MELKORA_WEB_BUILD_DIR:-$root/build/web-cmake}
jobs=${MELKORA_JOBS:-8}
# Debian's Emscripten finds its acorn (node-acorn) only there.
export NODE_PATH=/usr/share/nodejs
missing=()
command -v emcmake >/dev/null || missing+=(emscripten)
command -v node >/dev/null || missing+=(nodejs)
command -v node >/dev/null && ! node -e "require('acorn')" >/dev/null 2>&1 && missing+=(node-acorn)
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-web: missing ${missing[*]} (Debian packages; tools/setup-web-deps.sh installs them)" >&2
  exit 1
fi
# SSE2's intrinsics map onto WebAssembly SIMD, so the vector paths of the
# mix and the sine are the same operations as on x86-64, in the same order.
flags=""
[ "${MELKORA_WEB_SIMD:-1}" = 0 ] || flags="-msimd128 -msse2"
emcmake cmake -S "$root" -B "$work" -DCMAKE_BUILD_TYPE=Release -DMELKORA_WERROR=ON -DBUILD_TESTING=OFF \
  -DMELKORA_BENCH=OFF -DMELKORA_PYTHON=OFF -DMELKORA_PREVIEW=OFF -DMELKORA_ENCODERS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -Wno-dev >"$work.log" 2>&1 || { cat "$work.log" >&2; exit 2; }
cmake --build "$work" -j"$jobs" --target melkora_web >>"$work.log" 2>&1 || { tail -40 "$work.log" >&2; exit 2; }
mkdir -p "$out"
cp "$work/web/melkora-wasm.mjs" "$out/melkora-wasm.mjs"
cp "$work/web/melkora-wasm.wasm" "$out/melkora.wasm"
for f in "$root"/web/*; do
  case "$f" in *.mjs|*.js|*.d.ts|*.html|*.css|*.json|*.md) cp "$f" "$out/" ;; esac
done
echo "build-web: $out"
