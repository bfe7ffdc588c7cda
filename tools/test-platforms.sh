#!/usr/bin/env bash
# The same bytes on every platform: builds the melkora program for each
# platform below, renders the same songs with each, and compares the SHA-256
# of every WAV with the x86-64 glibc build's.
#
#   glibc-x86_64   the native build (the reference)
#   glibc-nofma    the same binary with glibc's AVX2 and FMA code turned off
#                  (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA)
#   musl-static    a static x86-64 build against musl (tools/platforms/x86_64-linux-musl.cmake)
#   aarch64-qemu   an aarch64 glibc build run under qemu-aarch64
#   windows-wine   the Windows build (tools/build-windows.sh) run under Wine
#   wasm-node      the WebAssembly build (Emscripten) run under Node.js
#
# Songs: examples/*.mid on the FM path (FORCE_NES 0) and the NES path (255),
# examples/*.ray, and three songs of openttd-openmsx on both paths, all at
# 22050 Hz. Two more rows check what the program does around the render: the
# first example written to standard output (-o -, the same bytes as the
# file), and the exit status for a song that is not there. The cross builds
# build only the program, without the optional features (preview, encoders,
# Python module).
#
# Prints a table (one row per render, "=" where a platform's WAV equals the
# reference, "DIFF" where it does not, "FAIL" where the render failed) and one
# line per platform. A platform whose tools are missing is "skipped", never
# passed. The whole hashes are kept in build/platforms/results/PLATFORM.txt
# (one "ROW VALUE" line per row of the table, rows counted from 0).
#
# Usage: tools/test-platforms.sh [--allow-diff] [--require-all] [--clean] [--only NAME,...]
#   --allow-diff   print the table, but do not fail on a difference (a failed
#                  build or render still fails)
#   --require-all  fail when a platform is skipped (CI, which installs them all)
#   --clean        remove the build folders first (build/platforms/)
#   --only LIST    only these platforms (the reference is always built)
# Exit status: 0 all equal; 1 a difference (without --allow-diff), or a
# platform skipped under --require-all; 2 a build or render failed; 64 usage.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${MELKORA_PLATFORMS_DIR:-$root/build/platforms}
jobs=${MELKORA_JOBS:-8}
allow_diff=0 require_all=0 clean=0 only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --allow-diff) allow_diff=1 ;;
    --require-all) require_all=1 ;;
    --clean) clean=1 ;;
    --only) shift; only=${1:-} ;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "test-platforms: unknown argument $1" >&2; exit 64 ;;
  esac
  shift
done

platforms=(glibc-x86_64 glibc-nofma musl-static aarch64-qemu windows-wine wasm-node)
[ "$clean" = 1 ] && rm -rf "$work"
mkdir -p "$work/logs" "$work/results"
rm -f "$work"/results/*
start=$(date +%s)

# ---- The songs: "FILE|ARGS|WAY" per render, WAY "file", "stdout" (-o -) or
# "missing" (the song is not there: its exit status is compared).
openmsx=/usr/share/games/openttd/baseset/openmsx
renders=()
for f in "$root"/examples/*.mid; do renders+=("$f|0 22050|file" "$f|255 22050|file"); done
for f in "$root"/examples/*.ray; do renders+=("$f|0 22050|file"); done
renders+=("$root/examples/demo.mid|0 22050|stdout" "nothere.mid|0 22050|missing")
missing_songs=""
for s in flying_scotsman tttheme2 5432gone_redfarn; do
  if [ -f "$openmsx/$s.mid" ]; then
    renders+=("$openmsx/$s.mid|0 22050|file" "$openmsx/$s.mid|255 22050|file")
  else
    missing_songs+=" $s"
  fi
done
[ -n "$missing_songs" ] && echo "test-platforms: openmsx songs missing (Debian: openttd-openmsx):$missing_songs" >&2

# ---- What each platform needs, and how it is built and run.
wine_prefix=""
cleanup() {
  if [ -n "$wine_prefix" ]; then
    WINEPREFIX="$wine_prefix" wineserver -k >/dev/null 2>&1
    rm -rf "$wine_prefix"
  fi
}
trap cleanup EXIT

# Prints why the platform cannot be tested here, nothing when it can.
missing_tools() {
  local need=()
  case "$1" in
    glibc-x86_64) command -v cmake >/dev/null || need+=(cmake); command -v g++ >/dev/null || need+=(g++) ;;
    glibc-nofma)
      command -v getconf >/dev/null && getconf GNU_LIBC_VERSION >/dev/null 2>&1 || need+=("glibc")
      [ "$(uname -m)" = x86_64 ] || need+=("an x86-64 machine") ;;
    musl-static)
      [ -f /usr/lib/x86_64-linux-musl/libc.a ] || need+=("musl-tools")
      [ "$(uname -m)" = x86_64 ] || need+=("an x86-64 machine") ;;
    aarch64-qemu)
      command -v aarch64-linux-gnu-g++ >/dev/null || need+=("g++-aarch64-linux-gnu")
      command -v qemu-aarch64 >/dev/null || need+=("qemu-user") ;;
    windows-wine)
      command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=("g++-mingw-w64-x86-64-posix")
      command -v wine >/dev/null || need+=("wine64") ;;
    wasm-node)
      command -v emcmake >/dev/null || need+=("emscripten")
      command -v node >/dev/null || need+=("nodejs")
      command -v node >/dev/null && ! NODE_PATH=/usr/share/nodejs node -e "require('acorn')" >/dev/null 2>&1 &&
        need+=("node-acorn") ;;
  esac
  [ ${#need[@]} -eq 0 ] || echo "missing ${need[*]}"
}

common=(-DCMAKE_BUILD_TYPE=Release -DMELKORA_WERROR=ON -DBUILD_TESTING=OFF -DMELKORA_BENCH=OFF -DMELKORA_PYTHON=OFF)
cross=("${common[@]}" -DMELKORA_PREVIEW=OFF -DMELKORA_ENCODERS=OFF)

# Builds the platform's program into $work/NAME; returns non-zero on failure.
build_platform() {
  local name=$1 dir=$work/$1
  case "$name" in
    glibc-x86_64)
      cmake -S "$root" -B "$dir" "${common[@]}" && cmake --build "$dir" -j"$jobs" --target melkora ;;
    glibc-nofma) return 0 ;;
    musl-static)
      cmake -S "$root" -B "$dir" "${cross[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/tools/platforms/x86_64-linux-musl.cmake" &&
        cmake --build "$dir" -j"$jobs" --target melkora ;;
    aarch64-qemu)
      cmake -S "$root" -B "$dir" "${cross[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/tools/platforms/aarch64-linux-gnu.cmake" &&
        cmake --build "$dir" -j"$jobs" --target melkora ;;
    windows-wine)
      MELKORA_WINDOWS_BUILD_DIR="$dir" MELKORA_JOBS="$jobs" "$root/tools/build-windows.sh" "$dir/dist" ;;
    wasm-node)
      NODE_PATH=/usr/share/nodejs emcmake cmake -S "$root" -B "$dir" "${cross[@]}" -Wno-dev &&
        NODE_PATH=/usr/share/nodejs cmake --build "$dir" -j"$jobs" --target melkora ;;
  esac
}

# The command that runs the platform's program, one word per line.
runner() {
  case "$1" in
    glibc-x86_64) echo "$work/glibc-x86_64/melkora" ;;
    glibc-nofma) printf '%s\n' env GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA "$work/glibc-x86_64/melkora" ;;
    musl-static) echo "$work/musl-static/melkora" ;;
    aarch64-qemu) printf '%s\n' qemu-aarch64 -L /usr/aarch64-linux-gnu "$work/aarch64-qemu/melkora" ;;
    windows-wine) printf '%s\n' env WINEPREFIX="$wine_prefix" WINEDEBUG=-all wine "$work/windows-wine/dist/melkora.exe" ;;
    wasm-node) printf '%s\n' node "$work/wasm-node/melkora.js" ;;
  esac
}

# Renders every song with the platform's program in a folder of its own
# (the song copied in as "song", so that every platform reads the same
# relative names); writes "INDEX VALUE" lines: the WAV's hash, "FAIL" for a
# failed render, "status=N" for a missing song.
render_all() {
  local name=$1 out=$work/results/$1.txt t
  local -a cmd
  mapfile -t cmd < <(runner "$name")
  t=$(mktemp -d "$work/render-$name.XXXXXX")
  : > "$out.part"
  local i=0 entry file args way hash ok
  for entry in "${renders[@]}"; do
    IFS='|' read -r file args way <<< "$entry"
    # shellcheck disable=SC2086
    case "$way" in
      file)
        cp "$file" "$t/song"
        (cd "$t" && "${cmd[@]}" --no-preview -q -o out.wav song $args >out.txt 2>&1) ;;
      stdout)
        cp "$file" "$t/song"
        (cd "$t" && "${cmd[@]}" --no-preview -q -o - song $args >out.wav 2>out.txt) ;;
      missing)
        rm -f "$t/song"
        (cd "$t" && "${cmd[@]}" --no-preview -q -o out.wav song $args >out.txt 2>&1)
        echo "$i status=$?" >> "$out.part"
        i=$((i + 1))
        continue ;;
    esac
    ok=$?
    if [ "$ok" = 0 ] && [ -s "$t/out.wav" ]; then
      hash=$(sha256sum < "$t/out.wav" | cut -c1-64)
    else
      hash=FAIL
      { echo "== $file [$args]"; tail -n 5 "$t/out.txt"; } >> "$work/logs/$name.render.log"
    fi
    echo "$i $hash" >> "$out.part"
    rm -f "$t/out.wav" "$t/out.txt"
    i=$((i + 1))
  done
  rm -rf "$t"
  mv "$out.part" "$out"
}

declare -A status
selected() { [ -z "$only" ] || [ "$1" = glibc-x86_64 ] || [[ ",$only," == *",$1,"* ]]; }

pids=()
for p in "${platforms[@]}"; do
  if ! selected "$p"; then status[$p]="not selected"; continue; fi
  why=$(missing_tools "$p")
  if [ -n "$why" ]; then status[$p]="skipped: $why"; continue; fi
  if [ "$p" = windows-wine ]; then
    wine_prefix=$(mktemp -d "${TMPDIR:-/tmp}/melkora-wine.XXXXXX")
    # A fresh prefix is made on the first run; made here, it overlaps the builds.
    WINEPREFIX="$wine_prefix" WINEDEBUG=-all wineboot -i >/dev/null 2>&1 &
  fi
  t0=$(date +%s)
  if ! build_platform "$p" > "$work/logs/$p.build.log" 2>&1; then
    status[$p]="build failed (see ${work#"$root"/}/logs/$p.build.log)"
    continue
  fi
  echo "test-platforms: $p built in $(( $(date +%s) - t0 )) s" >&2
  [ "$p" = windows-wine ] && wait $!
  render_all "$p" &
  pids+=($!)
done
wait "${pids[@]}" 2>/dev/null

# ---- The table.
ref=$work/results/glibc-x86_64.txt
declare -A hash_of
for p in "${platforms[@]}"; do
  [ -f "$work/results/$p.txt" ] || continue
  while read -r i h; do hash_of[$p,$i]=$h; done < "$work/results/$p.txt"
done
printf '%-26s %-10s' song args
for p in "${platforms[@]}"; do printf ' %-16s' "$p"; done
printf '\n'
declare -A differs different failed
i=0
for entry in "${renders[@]}"; do
  IFS='|' read -r file args way <<< "$entry"
  label=$(basename "$file")
  [ "$way" = file ] || label="$label ($way)"
  printf '%-26s %-10s' "$label" "$args"
  r=${hash_of[glibc-x86_64,$i]:-}
  for p in "${platforms[@]}"; do
    h=${hash_of[$p,$i]:-}
    if [ -z "$h" ]; then cell="-"
    elif [ "$h" = FAIL ]; then cell=FAIL; failed[$p]=$(( ${failed[$p]:-0} + 1 ))
    elif [ "$p" = glibc-x86_64 ]; then cell=${h:0:16}
    elif [ "$h" = "$r" ]; then cell="="
    else
      cell=DIFF
      differs[$p]="${differs[$p]:-} $(basename "$file" .mid)[$args]$([ "$way" = file ] || echo "($way)")"
      different[$p]=$(( ${different[$p]:-0} + 1 ))
    fi
    printf ' %-16s' "$cell"
  done
  printf '\n'
  i=$((i + 1))
done

# ---- One line per platform, and the exit status.
total=${#renders[@]}
result=0
echo
for p in "${platforms[@]}"; do
  if [ -n "${status[$p]:-}" ]; then
    line=${status[$p]}
    case "$line" in
      build*) result=2 ;;
      skipped*) [ "$require_all" = 1 ] && [ "$result" = 0 ] && result=1 ;;
    esac
  elif [ ! -f "$work/results/$p.txt" ]; then
    line="no results"; result=2
  elif [ -n "${failed[$p]:-}" ]; then
    line="${failed[$p]} of $total renders failed (see ${work#"$root"/}/logs/$p.render.log)"; result=2
  elif [ -n "${differs[$p]:-}" ]; then
    line="differs in ${different[$p]} of $total:${differs[$p]}"
    [ "$allow_diff" = 0 ] && [ "$result" = 0 ] && result=1
  elif [ "$p" = glibc-x86_64 ]; then
    line="reference ($total renders)"
  else
    line="identical ($total of $total)"
  fi
  printf '%-14s %s\n' "$p" "$line"
done
echo "test-platforms: $(( $(date +%s) - start )) s"
exit "$result"
