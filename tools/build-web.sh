#!/usr/bin/env bash
# Builds the web player and package into one folder: the WebAssembly module
# of the library (Emscripten, single-threaded), the ES
# module melkora.mjs with its types and package.json, and the player page
# with its worker and worklet scripts. Serve the folder with
# tools/serve-web.sh; `npm pack` in it makes the npm package.
#
# Usage: tools/build-web.sh [OUT]     OUT defaults to build/web
#   MELKORA_WEB_BUILD_DIR  the Emscripten build folder (default build/web-cmake)
#   MELKORA_WEB_SIMD=1     with WebAssembly SIMD (-msimd128; with =sse2 also SSE2's
#                          intrinsics on it): the same bytes, but in Node.js 20 the FM
#                          path is slower with it (bench/web-bench.sh), so it is off
#   MELKORA_WEB_FLAGS      compiler flags of your own instead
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
# Without SIMD the two-lane vectors of the sine are split into scalar
# operations: the same IEEE operations in the same order, and faster in V8
# than its emulation of the lanes' 64-bit integer operations.
case "${MELKORA_WEB_SIMD:-0}" in
  0) flags="" ;;
  sse2) flags="-msimd128 -msse2" ;;
  *) flags="-msimd128" ;;
esac
[ -z "${MELKORA_WEB_FLAGS:-}" ] || flags="$MELKORA_WEB_FLAGS"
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
# The package's version is the library's (project() in CMakeLists.txt).
version=$(sed -n 's/^project(melkora VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
sed -i "s/\"version\": \"[^\"]*\"/\"version\": \"$version\"/" "$out/package.json"
echo "build-web: $out"
