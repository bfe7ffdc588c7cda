// The timeline: merges all tracks in time order, renders the frames between
// events and hands each event to the MIDI layer or the RAY interpreter.
#pragma once
#include <cstdint>

#include "song/song_context.h"

// Reads a variable-length quantity from a track: 7 bits per byte, most
// significant group first, top bit set while another byte follows. Stops at
// the end of the track. The value keeps its low 32 bits.
uint32_t read_vlq(TrackReader& in);

// The track with the smallest pending delta among those with bytes left,
// the lowest index among equal ones; -1 when no track has bytes left.
int choose_next_track(const TrackTable& tracks);

// Frames of an SMF chunk of d ticks and of a RAY chunk of d hundredths.
uint32_t smf_chunk_frames(uint32_t tempo, uint32_t d, uint16_t division, uint32_t rate);
uint32_t ray_chunk_frames(uint32_t rate, uint32_t d);

// Prints "\r" and the remaining bytes of every track, unless that text
// reaches 512 characters. `digits` holds the text of the counts printed
// last time, reused for the tracks whose count has not changed.
void print_progress(Console& console, ProgressDigits& digits, const TrackTable& tracks);

// Runs the loaded song to its end (or to an overflow of the output area).
// The tracks and channels are set up by the loader; current_track is the
// first track to play.
void run_timeline(SongContext& ctx, int current_track);

// The same in steps: timeline_begin sets the cursor at the first track, and
// each timeline_step goes on until it has rendered one block of frames (at
// most kBlockFrames, at ctx.output_position) and stops before the next, or
// until the song ends (cursor.stage Done). Returns the block's frames. The
// blocks are those run_timeline renders, so the frames are the same. The
// counting pass runs to its end in one step.
void timeline_begin(SongContext& ctx, int current_track);
uint32_t timeline_step(SongContext& ctx);
