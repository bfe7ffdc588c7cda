#!/usr/bin/env bash
# Installs what the web build and its tests need, when missing: Debian's
# emscripten, nodejs, node-acorn and chromium, npm when Node.js came without
# it, and the browser test's puppeteer-core at the version pinned in
# tests/web/package-lock.json (npm ci).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup-deps.sh" emscripten nodejs node-acorn chromium
command -v npm >/dev/null || "$root/tools/setup-deps.sh" npm
web=$root/tests/web
# npm ci again only when the lock file changed since the last install.
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.melkora-installed-lock" 2>/dev/null; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$web/package-lock.json" "$web/node_modules/.melkora-installed-lock"
fi
