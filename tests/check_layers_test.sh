#!/usr/bin/env bash
# The layer check on a small fixture tree: it must name exactly the includes
# that climb (core/ to song/, song/ to driver/) or go sideways (nes/ to opna/,
# gstreamer/ to driver/, in a C file),
# and pass the repository itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../tools/check-layers.sh"
if out=$("$check" "$here/fixtures/layers" 2>&1); then
  echo "the check passed a tree with climbing includes"; exit 1
fi
expected="core/b.h:2: includes from song/, a layer above or beside core/
nes/pulse.cpp:1: includes from opna/, a layer above or beside nes/
song/render.h:2: includes from driver/, a layer above or beside song/
gstreamer/element.c:2: includes from driver/, a layer above or beside gstreamer/"
if [ "$out" != "$expected" ]; then
  printf 'unexpected report:\n%s\nexpected:\n%s\n' "$out" "$expected"; exit 1
fi
"$check" "$here/.."
