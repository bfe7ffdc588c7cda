#!/usr/bin/env bash
# Builds melkora with warnings as errors and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-deps.sh
# The web build's tools and the browser test's: Emscripten, Node.js, Chromium, puppeteer-core.
tools/setup-web-deps.sh
jobs=$(nproc)
# The Python module for Debian's interpreter, which has numpy and dask.distributed.
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Release -DMELKORA_WERROR=ON -DPython_EXECUTABLE=/usr/bin/python3
cmake --build build/test -j"$jobs"
ctest --test-dir build/test --output-on-failure -j"$jobs"
# The same bytes on every platform: each one installed, each one's WAVs equal to this machine's.
tools/setup-platform-deps.sh
tools/test-platforms.sh --require-all
