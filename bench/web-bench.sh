#!/usr/bin/env bash
# The web module's speed and size: a render of 5432gone_redfarn on the FM
# path (FORCE_NES 0, 44100 Hz) in Node.js (melkora.mjs, render() alone, the
# module loaded once) against the native command line with -j 1, median of
# ROUNDS rounds after a warm-up; and the gzipped size (gzip -9) of the .wasm
# and of the JavaScript the page loads. The goals: Node.js within 3 times the
# native time; .wasm plus JavaScript under 800 KB gzipped.
#
# Usage: bench/web-bench.sh [WEB_FOLDER [MELKORA [ROUNDS]]]
#   defaults: build/web (tools/build-web.sh), build/melkora, 5
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
web=${1:-$root/build/web}
melkora=${2:-$root/build/melkora}
rounds=${3:-5}
song=/usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid
[ -f "$song" ] || { echo "web-bench: $song is missing (Debian: openttd-openmsx)" >&2; exit 1; }
[ -f "$web/melkora.wasm" ] || { echo "web-bench: no web build in $web (tools/build-web.sh)" >&2; exit 1; }
[ -x "$melkora" ] || { echo "web-bench: no melkora at $melkora" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

native_times=()
for ((i = 0; i <= rounds; i++)); do
  start=$(date +%s.%N)
  "$melkora" --no-preview -j 1 -o "$out/native.wav" "$song" 0 >/dev/null
  end=$(date +%s.%N)
  [ "$i" = 0 ] || native_times+=("$(printf "%.3f" "$(echo "$end - $start" | bc)")")
done
native=$(printf '%s\n' "${native_times[@]}" | median)

node_times=$(node --input-type=module - "$web" "$song" "$rounds" "$out/node.wav" <<'JS'
import { readFileSync, writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
const [web, song, rounds, wavOut] = process.argv.slice(2);
const { createMelkora } = await import(pathToFileURL(`${web}/melkora.mjs`));
const m = await createMelkora();
const bytes = new Uint8Array(readFileSync(song));
let r;
for (let i = 0; i <= Number(rounds); ++i) {
  const start = performance.now();
  r = m.render(bytes, { "force-nes": 0 });
  const seconds = (performance.now() - start) / 1000;
  if (r.status !== 0) throw new Error(r.error);
  if (i > 0) console.log(seconds.toFixed(3));
}
writeFileSync(wavOut, m.wav(r));
JS
)
node=$(echo "$node_times" | median)
same=no
cmp -s "$out/native.wav" "$out/node.wav" && same=yes

gz() { gzip -9 -c "$@" | wc -c; }
wasm_gz=$(gz "$web/melkora.wasm")
js_files=("$web"/*.mjs "$web"/*.js)
js_gz=0
for f in "${js_files[@]}"; do js_gz=$((js_gz + $(gz "$f"))); done
total_gz=$((wasm_gz + js_gz))
ratio=$(echo "scale=2; $node / $native" | bc)
echo "song: 5432gone_redfarn, FM path (FORCE_NES 0), 44100 Hz; median of $rounds rounds after a warm-up"
echo "native -j 1: ${native} s; Node.js $(node --version): ${node} s; ratio ${ratio} (goal <= 3: $(echo "$ratio <= 3" | bc | sed 's/1/yes/;s/0/no/'))"
echo "Node.js WAV equals the native WAV: $same"
echo "gzipped: melkora.wasm $wasm_gz bytes ($(stat -c %s "$web/melkora.wasm") raw), JavaScript $js_gz bytes (${#js_files[@]} files), total $total_gz bytes (goal < 800 KB: $([ $total_gz -lt 819200 ] && echo yes || echo no))"
[ "$same" = yes ]
