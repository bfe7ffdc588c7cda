#!/usr/bin/env bash
# Fails when a source file includes from a folder above its own. The layers,
# from the bottom up: core < channel < nes, opna < midi < song < api < driver, python, web, gstreamer;
# nes and opna, and driver, python, web and gstreamer, stand side by side and never include each other.
# Usage: tools/check-layers.sh [ROOT]   (ROOT defaults to the repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
rank() {
  case "$1" in
    core) echo 1 ;; channel) echo 2 ;; nes|opna) echo 3 ;; midi) echo 4 ;; song) echo 5 ;; api) echo 6 ;; driver|python|web|gstreamer) echo 7 ;;
    *) echo 0 ;;
  esac
}
status=0
for folder in core channel nes opna midi song api driver python web gstreamer; do
  [ -d "$root/$folder" ] || continue
  own=$(rank "$folder")
  while IFS= read -r -d '' file; do
    line_no=0
    while IFS= read -r line; do
      line_no=$((line_no + 1))
      [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([a-z_]+)/ ]] || continue
      inc=${BASH_REMATCH[1]}
      r=$(rank "$inc")
      [ "$r" = 0 ] && continue
      if [ "$r" -gt "$own" ] || { [ "$r" = "$own" ] && [ "$inc" != "$folder" ]; }; then
        echo "${file#"$root"/}:$line_no: includes from $inc/, a layer above or beside $folder/" >&2
        status=1
      fi
    done < "$file"
  done < <(find "$root/$folder" -type f \( -name '*.h' -o -name '*.c' -o -name '*.cpp' -o -name '*.inc' \) -print0 | sort -z)
done
[ "$status" = 0 ] && echo "layers: every include goes down"
exit "$status"
