#!/usr/bin/env bash
# Serves the web player for trying it out: builds it (tools/build-web.sh)
# unless it is there, then a static server on localhost only.
#
# Usage: tools/serve-web.sh [PORT] [FOLDER]   PORT defaults to 8000, FOLDER to build/web
# Then open http://localhost:PORT/ in a browser.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=${1:-8000}
folder=${2:-$root/build/web}
if [ ! -f "$folder/melkora.wasm" ]; then
  "$root/tools/build-web.sh" "$folder"
fi
echo "serve-web: http://localhost:$port/ (Ctrl-C stops it)"
exec python3 -m http.server "$port" --bind 127.0.0.1 --directory "$folder"
