#!/usr/bin/env bash
# Fault sweep: runs melkora with one kind of call failing at a time, through
# a preloaded shim of our own (tools/fault/fault_shim.c): open, read, write,
# pwrite, mmap, munmap, madvise, ftruncate, fallocate, fsync, rename,
# linkat, unlink, mkdir and every memory allocation. First the Nth call of
# each kind for every N up to the count of a plain run (deterministic: a
# failure can be replayed with the line printed for it), then at random;
# then a disk that fills at every point of each output (a small tmpfs,
# stepped up in pages to the finished file; needs root).
#
# Outputs: WAV, FLAC, Ogg, Opus, MP3, "-o -" into a file and into a pipe,
# --batch into a folder (and into one it makes), --info --json, the library's melkora_song_write
# and Python's Song.write, each with an old output in place. A run is good
# when it ends with status 0 and the complete output (its mode kept), or
# with a status below 128, a reason on standard error and the old output
# byte for byte; never a temporary file left, a crash or a hang. A kind a
# run never calls (unlink: only on the way out of a failure) gets no runs.
#
# Usage: tools/fault-sweep.sh [--sample] [--random RUNS] [--only CASE] [MELKORA]
#   --sample   a few N per output and call (CI), and fewer disk sizes
#   --random   random runs per output and call (default: 4, with --sample 1)
# Prints a table of output x call x outcome; exits 1 on any bad outcome.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
sample=0
random_runs=""
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sample) sample=1; shift ;;
    --random) random_runs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) break ;;
  esac
done
[ -n "$random_runs" ] || random_runs=$([ $sample = 1 ] && echo 1 || echo 4)
M=$(readlink -f "${1:-$root/build/melkora}")
[ -x "$M" ] || { echo "fault-sweep: no melkora program at $M" >&2; exit 2; }
bindir=$(dirname "$M")

t=$(mktemp -d)
trap 'mountpoint -q "$t/disk" 2>/dev/null && umount -l "$t/disk"; rm -rf "$t"' EXIT
cc -O2 -shared -fPIC -o "$t/shim.so" "$here/fault/fault_shim.c" -ldl || exit 2
cc -O2 -o "$t/decoded_frames" "$here/fault/decoded_frames.c" -lsndfile || exit 2

kinds=(open read write pwrite mmap munmap madvise ftruncate fallocate fsync rename linkat unlink mkdir malloc)
cases=(wav flac ogg opus mp3 stdout-file stdout-pipe batch batch-new info library python)
skipped=()
if [ -f "$bindir/libmelkora.so" ] &&
   cc -O2 -I"$root/api" -o "$t/library_write" "$here/fault/library_write.c" -L"$bindir" -lmelkora \
      -Wl,-rpath,"$bindir" -ldl 2>"$t/cc.err"; then :; else
  skipped+=("library: skipped, no libmelkora.so beside $M to link against")
fi
pymodule="$bindir/python/module"
if ! ls "$pymodule"/melkora*.so >/dev/null 2>&1; then skipped+=("python: skipped, no Python module in $pymodule"); fi
if [ -n "$only" ]; then cases=("$only"); fi

# The song: one second of a note, a second track to give the passes some work.
song="$t/song.mid"
printf 'MThd\0\0\0\6\0\1\0\2\1\340MTrk\0\0\0\15\0\220\74\144\207\100\200\74\100\0\377\57\0MTrk\0\0\0\15\0\221\100\120\203\140\201\100\100\0\377\57\0' > "$song"
printf 'old output\n' > "$t/old"
common=(--no-preview --rate 48000)

# Where case $1 writes (the first of a batch's outputs), relative to the run's folder.
output_of() {
  case "$1" in
    wav|flac|ogg|opus|mp3) echo "out.$1" ;;
    stdout-file|stdout-pipe) echo "out.wav" ;;
    batch) echo "song.mid.wav" ;;
    batch-new) echo "new/song.mid.wav" ;;
    info) echo "info.json" ;;
    library) echo "out.mp3" ;;
    python) echo "out.ogg" ;;
  esac
}
# Whether case $1 has an old output that must survive a failure.
keeps_old() { case "$1" in stdout-file|stdout-pipe|info|batch-new) return 1 ;; *) return 0 ;; esac; }

# Runs case $1 in folder $2 with the environment assignments that follow.
run_case() {
  local c=$1 d=$2; shift 2
  local env=(env "MELKORA_FAULT_STATE=$t/run/state" "LD_PRELOAD=$t/shim.so" "$@") err="$t/run/err"
  case "$c" in
    wav|flac|ogg|opus|mp3) timeout -k 2 30 "${env[@]}" "$M" "${common[@]}" -o "$d/out.$c" "$song" > /dev/null 2> "$err" ;;
    stdout-file) timeout -k 2 30 "${env[@]}" "$M" "${common[@]}" -o - "$song" > "$d/out.wav" 2> "$err" ;;
    stdout-pipe)
      timeout -k 2 30 "${env[@]}" "$M" "${common[@]}" -o - "$song" 2> "$err" | cat > "$d/out.wav"
      return "${PIPESTATUS[0]}" ;;
    batch) (cd "$t/run" && timeout -k 2 30 "${env[@]}" "$M" --rate 48000 -o "$d/" --batch song.mid second.mid > /dev/null 2> "$err") ;;
    batch-new) (cd "$t/run" && timeout -k 2 30 "${env[@]}" "$M" --rate 48000 -o "$d/new/" --batch song.mid second.mid > /dev/null 2> "$err") ;;
    info) timeout -k 2 30 "${env[@]}" "$M" --info --json "$song" > "$d/info.json" 2> "$err" ;;
    library) timeout -k 2 30 "${env[@]}" MELKORA_FAULT_ARM=call "$t/library_write" "$song" "$d/out.mp3" 2> "$err" ;;
    python)
      timeout -k 2 30 "${env[@]}" MELKORA_FAULT_ARM=call PYTHONPATH="$pymodule" python3 -c '
import ctypes, sys
import melkora
shim = ctypes.CDLL(None)
song = melkora.render(sys.argv[1], rate=48000)
shim.melkora_fault_arm()
try:
    song.write(sys.argv[2])
except melkora.Error as e:
    shim.melkora_fault_disarm()
    sys.stderr.write("melkora: %s\n" % e)
    sys.exit(-e.status)
shim.melkora_fault_disarm()
' "$song" "$d/out.ogg" 2> "$err" ;;
  esac
}

# A fresh folder for one run of case $1, with the old outputs in place.
prepare() {
  local c=$1 d="$t/run/out"
  rm -rf "$t/run"; mkdir -p "$d"
  cp "$song" "$t/run/song.mid"; cp "$song" "$t/run/second.mid"
  head -c 256 /dev/zero > "$t/run/state"
  if keeps_old "$c"; then
    for f in "$(output_of "$c")" $([ "$c" = batch ] && echo second.mid.wav); do
      cp "$t/old" "$d/$f"; chmod 640 "$d/$f"
    done
  fi
}

# Counter $2 (calls) or $2 + 15 (injected) of kind index $1 from state file $3.
counter() { od -A n -t u8 -j $(( ($1 + $2) * 8 )) -N 8 "$3" | tr -d ' '; }

# The complete output of each case, from a run with nothing failing.
declare -A reference counts
for c in "${cases[@]}"; do
  case " ${skipped[*]} " in *" $c: "*) continue ;; esac
  prepare "$c"
  run_case "$c" "$t/run/out"; status=$?
  if [ $status -ne 0 ]; then echo "fault-sweep: $c fails with nothing injected (status $status):" >&2; cat "$t/run/err" >&2; exit 2; fi
  f="$t/run/out/$(output_of "$c")"
  case "$c" in
    ogg|opus|mp3|library|python) reference[$c]=$("$t/decoded_frames" "$f") ;;
    *) reference[$c]=$(sha256sum < "$f" | cut -c1-64) ;;
  esac
  [ "$c" = batch ] && reference[$c]="${reference[$c]} $(sha256sum < "$t/run/out/second.mid.wav" | cut -c1-64)"
  [ "$c" = batch-new ] && reference[$c]="${reference[$c]} $(sha256sum < "$t/run/out/new/second.mid.wav" | cut -c1-64)"
  for k in "${!kinds[@]}"; do counts[$c,$k]=$(counter "$k" 0 "$t/run/state"); done
done

# Judges the run just made of case $1 (status $2): prints "ok", "failed" or "BAD: why".
judge() {
  local c=$1 status=$2 d="$t/run/out" f
  f="$d/$(output_of "$c")"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then echo "BAD: hang"; return; fi
  if [ "$status" -ge 128 ]; then echo "BAD: crash (status $status)"; return; fi
  local hidden
  hidden=$(find "$d/" -mindepth 1 -maxdepth 2 -name '.*' -printf '%f ')
  if [ -n "$hidden" ]; then echo "BAD: temporary files left: $hidden"; return; fi
  if [ "$status" -eq 0 ]; then
    local got
    case "$c" in
      ogg|opus|mp3|library|python) got=$("$t/decoded_frames" "$f" 2>/dev/null) || got="undecodable" ;;
      *) got=$(sha256sum < "$f" | cut -c1-64) ;;
    esac
    [ "$c" = batch ] && got="$got $(sha256sum < "$d/second.mid.wav" | cut -c1-64)"
    [ "$c" = batch-new ] && got="$got $(sha256sum < "$d/new/second.mid.wav" | cut -c1-64)"
    # --info without the memory to rehearse the render tells the counting pass alone, and says so.
    if [ "$got" != "${reference[$c]}" ] && ! { [ "$c" = info ] && grep -q "figures are left out" "$t/run/err"; }; then
      echo "BAD: status 0 with an incomplete output ($got)"; return
    fi
    if keeps_old "$c" && [ "$(stat -c %a "$f")" != 640 ]; then echo "BAD: mode $(stat -c %a "$f"), not the old 640"; return; fi
    echo ok; return
  fi
  if ! grep -q 'melkora: \|Error' "$t/run/err"; then echo "BAD: status $status without a reason"; return; fi
  if [ "$c" = batch ]; then
    # A batch keeps the songs it finished; the others keep their old output.
    local i=1 g
    for g in "$f" "$d/second.mid.wav"; do
      if ! cmp -s "$g" "$t/old" &&
         [ "$(sha256sum < "$g" | cut -c1-64)" != "$(echo "${reference[$c]}" | cut -d' ' -f$i)" ]; then
        echo "BAD: status $status and $(basename "$g") is neither the old output nor the complete one"; return
      fi
      i=$((i + 1))
    done
  elif keeps_old "$c" && ! cmp -s "$f" "$t/old"; then
    echo "BAD: status $status and the old output is gone"; return
  fi
  echo failed
}

declare -A tally
bad=0
bad_lines=()
# One run of case $1 with the assignments that follow; $2 is the call's kind index.
try() {
  local c=$1 k=$2; shift 2
  prepare "$c"
  run_case "$c" "$t/run/out" "MELKORA_FAULT_CALL=${kinds[$k]}" "$@"; local status=$?
  local outcome
  outcome=$(judge "$c" "$status")
  [ "$(counter "$k" 15 "$t/run/state")" = 0 ] && [ "$outcome" = ok ] && outcome="not reached"
  case "$outcome" in
    BAD*) tally[$c,$k,bad]=$(( ${tally[$c,$k,bad]:-0} + 1 )); bad=$((bad + 1))
          bad_lines+=("$c ${kinds[$k]} $*: $outcome; stderr: $(tail -c 300 "$t/run/err" | tr '\n' ' ')") ;;
    failed) tally[$c,$k,failed]=$(( ${tally[$c,$k,failed]:-0} + 1 )) ;;
    *) tally[$c,$k,ok]=$(( ${tally[$c,$k,ok]:-0} + 1 )) ;;
  esac
}

runs=0
for c in "${cases[@]}"; do
  [ -n "${reference[$c]:-}" ] || continue
  for k in "${!kinds[@]}"; do
    n=${counts[$c,$k]}
    [ "$n" -gt 0 ] || continue
    if [ $sample = 1 ]; then
      picks=$(printf '%s\n' 1 $(( (n + 2) / 3 )) $(( (2 * n + 2) / 3 )) "$n" | sort -nu)
    else
      picks=$(seq 1 "$n")
    fi
    for i in $picks; do try "$c" "$k" "MELKORA_FAULT_NTH=$i"; runs=$((runs + 1)); done
    for ((r = 1; r <= random_runs; r++)); do
      try "$c" "$k" "MELKORA_FAULT_RANDOM=0.05" "MELKORA_FAULT_SEED=$r"; runs=$((runs + 1))
    done
  done
done

# A disk that fills: the run's folder on a tmpfs of growing size.
disk_note="full disk: skipped, needs root to mount a tmpfs"
disk_runs=0
if [ "$(id -u)" = 0 ] && mkdir -p "$t/disk" && mount -t tmpfs -o size=64k tmpfs "$t/disk" 2>/dev/null; then
  umount "$t/disk"
  disk_note=""
  for c in wav flac ogg opus mp3; do
    case " ${cases[*]} " in *" $c "*) ;; *) continue ;; esac
    prepare "$c"; run_case "$c" "$t/run/out"
    full=$(( $(stat -c %s "$t/run/out/out.$c") + 4096 ))
    pages=$(( (full + 8191) / 4096 + 1 ))
    step=$([ $sample = 1 ] && echo $(( (pages + 3) / 4 )) || echo 1)
    for ((p = 1; p <= pages; p += step)); do
      prepare "$c"
      mount -t tmpfs -o size=$((p * 4096)) tmpfs "$t/disk"
      cp "$t/old" "$t/disk/out.$c"; chmod 640 "$t/disk/out.$c"
      rm -rf "$t/run/out"; ln -s "$t/disk" "$t/run/out"
      run_case "$c" "$t/run/out" "MELKORA_FAULT_CALL="; status=$?
      outcome=$(judge "$c" "$status")
      case "$outcome" in
        BAD*) tally[$c,disk,bad]=$(( ${tally[$c,disk,bad]:-0} + 1 )); bad=$((bad + 1))
              bad_lines+=("$c full disk of $((p * 4)) KiB: $outcome; stderr: $(tail -c 300 "$t/run/err" | tr '\n' ' ')") ;;
        failed) tally[$c,disk,failed]=$(( ${tally[$c,disk,failed]:-0} + 1 )) ;;
        *) tally[$c,disk,ok]=$(( ${tally[$c,disk,ok]:-0} + 1 )) ;;
      esac
      rm -f "$t/run/out"
      umount "$t/disk"
      disk_runs=$((disk_runs + 1))
    done
  done
elif [ "$(id -u)" = 0 ]; then
  disk_note="full disk: skipped, mounting a tmpfs is not allowed here"
fi

# The table: per output and call, runs that ended well, failed cleanly, went bad.
printf '%-12s %-10s %6s %7s %5s\n' output call ok failed BAD
for c in "${cases[@]}"; do
  for k in "${!kinds[@]}" disk; do
    o=${tally[$c,$k,ok]:-0}; f=${tally[$c,$k,failed]:-0}; b=${tally[$c,$k,bad]:-0}
    [ $((o + f + b)) -gt 0 ] || continue
    name=$([ "$k" = disk ] && echo "full disk" || echo "${kinds[$k]}")
    printf '%-12s %-10s %6d %7d %5d\n' "$c" "$name" "$o" "$f" "$b"
  done
done
for s in "${skipped[@]}"; do echo "$s"; done
[ -z "$disk_note" ] || echo "$disk_note"
echo "fault-sweep: $((runs + disk_runs)) runs ($runs with a failing call, $disk_runs on a full disk), $bad bad"
for line in "${bad_lines[@]}"; do echo "BAD: $line"; done
[ $bad -eq 0 ]
