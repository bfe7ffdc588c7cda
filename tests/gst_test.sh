#!/usr/bin/env bash
# The GStreamer plugin against the command line, one case per run:
#   inspect     gst-inspect-1.0 finds melkoradec and the type finders
#   samples     filesrc ! melkoradec ! filesink writes the WAV's samples (NES, FM, RAY, settings, decodebin)
#   discoverer  gst-discoverer-1.0 reports the WAV's duration, the title, copyright, texts and synthesizer;
#               gst-launch-1.0 every text and the progress of the level's pass
#   seek        seeks in time and in samples give the WAV's frames from there (tests/gst_element_test.c)
#   errors      a text file, an empty one, bad properties: an error on the bus, the pipeline goes down;
#               gst-launch-1.0 exits non-zero
#   install     cmake --install puts the plugin where GST_PLUGIN_PATH=<prefix>/<plugin folder> finds it
# Exits 77 with "skipped: <why>" when the plugin is not built or GStreamer's programs are missing
# (tools/setup-deps.sh installs them).
# Usage: tests/gst_test.sh CASE MELKORA PLUGIN SOURCE_DIR CORPUS_DIR BUILD_DIR PLUGIN_FOLDER [ELEMENT_TEST]
set -euo pipefail
case=$1 melkora=$2 plugin=$3 src=$4 corpus=$5 build=$6 plugin_folder=$7 element_test=${8:-}

skip() { echo "skipped: $*"; exit 77; }
[ -n "$plugin" ] && [ -f "$plugin" ] ||
  skip "the GStreamer plugin is not built (a sanitizer build, -DMELKORA_GSTREAMER=OFF, or no libgstreamer1.0-dev and libgstreamer-plugins-base1.0-dev)"
for tool in gst-launch-1.0 gst-inspect-1.0 gst-discoverer-1.0; do
  command -v "$tool" > /dev/null ||
    skip "$tool is missing (Debian: gstreamer1.0-tools, gstreamer1.0-plugins-base, gstreamer1.0-plugins-base-apps)"
done

t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
# A registry of this run's own, so no other plugin folder or stale cache is seen.
export GST_REGISTRY=$t/registry.bin GST_PLUGIN_PATH=$(dirname "$plugin")
unset GST_PLUGIN_PATH_1_0 GST_REGISTRY_1_0

# A song of the table below: corpus/... in the corpus folder, the others in the source tree.
song_path() {
  case $1 in corpus/*) echo "$corpus/${1#corpus/}" ;; *) echo "$src/$1" ;; esac
}

# The command line's WAV of SONG with OPTIONS, without its 44-byte header, to $t/expected.raw.
expected() {
  local song=$1; shift
  "$melkora" --no-preview -q -o "$t/expected.wav" "$@" "$song" > /dev/null
  tail -c +45 "$t/expected.wav" > "$t/expected.raw"
}

case $case in
inspect)
  gst-inspect-1.0 melkoradec > "$t/element.txt"
  grep -q "Codec/Decoder/Audio" "$t/element.txt"
  gst-inspect-1.0 melkora > "$t/plugin.txt"
  grep -q "melkora-ray: ray" "$t/plugin.txt"
  grep -q "melkora-smf: mid, midi, smf" "$t/plugin.txt"
  ;;
samples)
  # song | the element's properties | the command line's options | what stands between filesrc and filesink
  # (decodebin: found by the type finder and chosen by rank, with the default properties). Of synth and
  # force-nes, which set the same value, the one set last wins.
  while IFS='|' read -r song properties options between; do
    song=$(song_path "$song")
    expected "$song" $options
    gst-launch-1.0 -q filesrc location="$song" ! $between $properties ! filesink location="$t/element.raw"
    if ! cmp "$t/expected.raw" "$t/element.raw"; then
      echo "FAIL: $song ($properties through $between): not the WAV's samples"; exit 1
    fi
    echo "$song ($properties through $between): the WAV's samples"
  done <<ROWS
examples/demo.mid|||melkoradec
tests/fixtures/fm_song.mid|synth=fm|--synth fm|melkoradec
tests/fixtures/fm_song.mid|synth=nes force-nes=0|--synth fm|melkoradec
examples/demo.ray|||decodebin
examples/demo.ray|solo=2,3|--solo 2,3|melkoradec
corpus/long-songs/LOBET.MID|synth=fm rate=22050 gain=-3 mute=10 tail=auto threads=3|--synth fm --rate 22050 --gain -3 --mute 10 --tail auto -j 3|melkoradec
tests/fixtures/nes_song.mid|normalize=off triangle-channel=2 pulse-voices=2 force-nes=2 synth=nes|--normalize off --triangle-channel 2 --pulse-voices 2 --synth nes|melkoradec
ROWS
  ;;
discoverer)
  song=$corpus/test-midi-files/midi/test-c-major-scale.mid
  [ -f "$song" ] || { echo "FAIL: $song is missing (MELKORA_CORPUS_DIR)"; exit 1; }
  expected "$song"
  frames=$(( ($(stat -c %s "$t/expected.wav") - 44) / 4 ))
  # The length as GStreamer prints it: H:MM:SS.nnnnnnnnn of the frames' time, rounded up to the nanosecond.
  ns=$(( (frames * 1000000000 + 44099) / 44100 ))
  duration=$(printf '%d:%02d:%02d.%09d' $((ns / 3600000000000)) $((ns / 60000000000 % 60)) \
             $((ns / 1000000000 % 60)) $((ns % 1000000000)))
  gst-discoverer-1.0 -v "$song" > "$t/discovered.txt"
  # gst-discoverer-1.0 prints a tag's first value; gst-launch-1.0 -t all of them (here: every text event),
  # and the progress messages of the level's pass.
  gst-launch-1.0 -t filesrc location="$song" ! melkoradec ! fakesink > "$t/tags.txt"
  for line in "Duration: $duration" "title: C Major Scale Test" "copyright: https://jazz-soft.net" \
              "comment: This is the most basic MIDI test" "synthesizer: NES APU"; do
    if ! grep -qF "$line" "$t/discovered.txt"; then
      cat "$t/discovered.txt"; echo "FAIL: gst-discoverer-1.0 does not report: $line"; exit 1
    fi
  done
  for text in "You must hear a C-Major scale." "Now you must hear B5!" \
              "Progress: (level) Finding the level: " "Progress: (level) The level is found"; do
    grep -qF "$text" "$t/tags.txt" || { cat "$t/tags.txt"; echo "FAIL: gst-launch-1.0 -t does not print: $text"; exit 1; }
  done
  echo "gst-discoverer-1.0: duration $duration, title, copyright, texts and synthesizer"
  ;;
seek)
  [ -n "$element_test" ] || skip "tests/gst_element_test.c is not built (needs gstreamer-app-1.0)"
  # song | the element's properties | the command line's options | seconds | frame
  while IFS='|' read -r song properties options seconds frame; do
    song=$(song_path "$song")
    "$melkora" --no-preview -q -o "$t/expected.wav" $options "$song" > /dev/null
    "$element_test" seek "$song" "$t/expected.wav" "$seconds" "$frame" $properties
  done <<ROWS
examples/demo.mid|||3.3333|12345
examples/demo.ray|rate=48000|--rate 48000|1.00001|200001
corpus/long-songs/LOBET.MID|synth=fm tail=auto|--synth fm --tail auto|200.5|1000000
ROWS
  ;;
errors)
  [ -n "$element_test" ] || skip "tests/gst_element_test.c is not built (needs gstreamer-app-1.0)"
  printf 'This is a text file.\n' > "$t/text.txt"
  : > "$t/empty.mid"
  # input | the element's properties | what the error message says
  while IFS='|' read -r input properties message; do
    "$element_test" error "$input" "$message" $properties
  done <<ROWS
$t/text.txt||$t/text.txt: neither a Standard MIDI File (MThd) nor a RAY file
$t/empty.mid||The song is empty
$corpus/test-midi-files/midi/test-non-midi-track.mid||track 1 is not an MTrk chunk
$src/examples/demo.mid|rate=0|Bad property value rate=0: needs a rate in Hz, 1 or more, not '0'
$src/examples/demo.mid|rate=2000000000|SAMPLE_RATE
$src/examples/demo.mid|mute=17|Bad property value mute=17: needs MIDI channels 1-16, separated by commas, not '17'
$src/examples/demo.mid|synth=opl|Bad property value synth=opl: needs nes, fm or auto, not 'opl'
ROWS
  # gst-launch-1.0 itself: status 1 with the reason. Now and then (a few runs in a hundred on a busy machine,
  # with GStreamer's own elements failing while prerolling too) it hangs after printing the error: such a run
  # is tried again, up to three times.
  for attempt in 1 2 3; do
    status=0
    timeout 10 gst-launch-1.0 filesrc location="$t/text.txt" ! melkoradec ! fakesink > "$t/out.txt" 2>&1 || status=$?
    [ "$status" = 124 ] || break
  done
  if [ "$status" != 1 ] || ! grep -qF "neither a Standard MIDI File (MThd) nor a RAY file" "$t/out.txt"; then
    cat "$t/out.txt"; echo "FAIL: gst-launch-1.0 on a text file: status $status, not 1 with the reason"; exit 1
  fi
  echo "gst-launch-1.0 on a text file: status 1, the reason on standard error"
  ;;
install)
  cmake --install "$build" --prefix "$t/prefix" > /dev/null
  case $plugin_folder in /*) folder=$plugin_folder ;; *) folder=$t/prefix/$plugin_folder ;; esac
  [ -f "$folder/libgstmelkora.so" ] || { echo "FAIL: no libgstmelkora.so in $folder"; exit 1; }
  GST_PLUGIN_PATH=$folder gst-inspect-1.0 melkoradec > "$t/element.txt"
  grep -qF "$folder/libgstmelkora.so" "$t/element.txt"
  echo "install: GStreamer finds the installed plugin in $folder"
  ;;
*)
  echo "unknown case $case"; exit 2 ;;
esac
