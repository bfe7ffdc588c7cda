#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds examples/render.c
# against it twice, through pkg-config and through find_package(melkora);
# each must write the WAV the installed command line writes. With PYTHON and
# the Python module's folder under the prefix, the installed module must too.
# Usage: tests/install_test.sh BUILD_DIR SOURCE_DIR [PYTHON SITE_DIR]
set -euo pipefail
build=$1
src=$2
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
cmake --install "$build" --prefix "$t/prefix" > /dev/null
pc=$(dirname "$(find "$t/prefix" -name melkora.pc | head -n1)")
libdir=$(dirname "$pc")
export PKG_CONFIG_PATH=$pc
export LD_LIBRARY_PATH=$libdir
test -f "$t/prefix/include/melkora.h"
cc -std=c99 -Wall -Wextra -Werror "$src/examples/render.c" $(pkg-config --cflags --libs melkora) -o "$t/render-pc"
cmake -S "$src/tests/install" -B "$t/client" -DCMAKE_PREFIX_PATH="$t/prefix" -DEXAMPLE_SOURCE="$src/examples/render.c" > /dev/null
cmake --build "$t/client" > /dev/null
song=$src/examples/demo.mid
"$t/prefix/bin/melkora" --no-preview -q -o "$t/program.wav" "$song" 8 22050 > /dev/null
for client in "$t/render-pc" "$t/client/render"; do
  "$client" "$song" "$t/library.wav" rate=22050 > /dev/null
  cmp "$t/program.wav" "$t/library.wav"
  rm -f "$t/library.wav"
done
if [ $# -ge 4 ]; then
  test -f "$t/prefix/$4/melkora.pyi"
  PYTHONPATH="$t/prefix/$4" "$3" -c 'import melkora, sys; melkora.render(sys.argv[1], rate=22050).write(sys.argv[2])' \
    "$song" "$t/library.wav"
  cmp "$t/program.wav" "$t/library.wav"
fi
# The shared library's name carries the major version (before 1.0 also the minor one).
readelf -d "$libdir"/libmelkora.so | grep -q 'SONAME.*libmelkora\.so\.0\.2\]'
echo "install: the installed clients write the command line's WAV"
