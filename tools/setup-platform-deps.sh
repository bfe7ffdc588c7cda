#!/usr/bin/env bash
# Installs the Debian packages tools/test-platforms.sh and tools/build-windows.sh
# need, when missing: the musl, aarch64 and Windows cross compilers, qemu-user
# and Wine to run what they build, Emscripten and Node.js for WebAssembly, and
# the openmsx songs the platforms render.
exec "$(dirname "$0")/setup-deps.sh" cmake g++ musl-tools g++-aarch64-linux-gnu qemu-user g++-mingw-w64-x86-64-posix \
  wine wine64 emscripten nodejs node-acorn openttd-openmsx
