#!/usr/bin/env bash
# The web tests for CTest, one per word:
#   build WEB                       tools/build-web.sh into WEB
#   node WEB MELKORA SOURCE         node_test.mjs: melkora.mjs against the native bytes
#   browser WEB MELKORA SOURCE      browser_test.mjs: the player page in headless Chromium
# A missing tool prints "skipped: <why>" and exits 77 (CTest's SKIP_RETURN_CODE).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
what=$1
web=$2
skip() {
  echo "skipped: $* (tools/setup-web-deps.sh installs it)"
  exit 77
}
export NODE_PATH=/usr/share/nodejs
command -v node >/dev/null || skip "Node.js is missing (Debian: nodejs)"
case "$what" in
  build)
    command -v emcmake >/dev/null || skip "Emscripten is missing (Debian: emscripten)"
    node -e "require('acorn')" >/dev/null 2>&1 || skip "acorn is missing (Debian: node-acorn)"
    exec "$root/tools/build-web.sh" "$web" ;;
  node|browser)
    [ -f "$web/melkora.wasm" ] || skip "the web build is missing: $web (the web_build test needs Emscripten)"
    if [ "$what" = node ]; then
      exec node "$here/node_test.mjs" "$web" "$3" "$4"
    fi
    chromium=$(command -v chromium) || skip "Chromium is missing (Debian: chromium)"
    [ -d "$here/node_modules/puppeteer-core" ] || skip "puppeteer-core is missing (npm ci in tests/web)"
    exec node "$here/browser_test.mjs" "$web" "$3" "$4" "$chromium" ;;
  *) echo "run.sh: unknown test $what" >&2; exit 64 ;;
esac
