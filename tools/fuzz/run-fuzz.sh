#!/usr/bin/env bash
# Builds the libFuzzer harness (clang, ASan + UBSan) and fuzzes render_song,
# starting from the seed corpus and the regression cases.
#
#   tools/fuzz/run-fuzz.sh --ci        the bounded CI run: fixed seed, 120 s
#   tools/fuzz/run-fuzz.sh [options]   a longer run, an hour unless the libFuzzer
#                                      options say otherwise, e.g.
#                                      -max_total_time=36000 -jobs=4 -workers=4
#
# The build goes to build/fuzz (MELKORA_FUZZ_BUILD overrides it). New inputs
# collect in <build>/corpus, findings in <build>/fuzz-artifacts/; a finding
# ends the run with a non-zero status. Once fixed, copy the finding to
# tools/fuzz/regressions/ (the robustness tests replay every file there).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${MELKORA_FUZZ_BUILD:-build/fuzz}

tools/setup-deps.sh
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMELKORA_FUZZ=ON -DBUILD_TESTING=OFF -DMELKORA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target melkora_fuzz

corpus="$build/corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$corpus" "$artifacts" tools/fuzz/regressions
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
options=(-dict=tools/fuzz/song.dict -max_len=8192 -timeout=30 -rss_limit_mb=2048
         -artifact_prefix="$artifacts/" -print_final_stats=1)

if [ "${1:-}" = "--ci" ]; then
  shift
  # A fresh corpus each time, so that the fixed seed gives the same run.
  rm -rf "$corpus" && mkdir -p "$corpus"
  "$build/melkora_fuzz" "${options[@]}" -seed=1 -max_total_time=120 "$@" \
    "$corpus" tools/fuzz/seeds tools/fuzz/regressions
else
  "$build/melkora_fuzz" "${options[@]}" -max_total_time=3600 "$@" \
    "$corpus" tools/fuzz/seeds tools/fuzz/regressions
fi
