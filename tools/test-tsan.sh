#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the tests of what runs side by side:
# the library's renders on threads, --batch, the worker pool and the renderers
# with their threads.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-deps.sh
jobs=$(nproc)
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMELKORA_WERROR=ON -DMELKORA_TSAN=ON -DMELKORA_BENCH=OFF
cmake --build build/tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" \
  -R '^(library_c|Batch\.|Faults\.BatchOnto|WorkerPool\.|Normalise\.|Report\.|test_(fm_e2e|nes_render_e2e|timeline)\.threads8|Ways/BlockRendererMatchesReference|StretchCache|SharedThreadBudget)'
