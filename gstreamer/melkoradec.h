/* melkoradec: a song (a Standard MIDI File or a RAY file) in, read to its
 * end, and its samples out, 16-bit stereo as the command line's WAV holds them.
 *
 * Threads: the sink pad's streaming thread collects the song and opens it at
 * EOS; from then on the source pad's task reads the stream, under the source
 * pad's stream lock, which a seek takes (after pausing the task) to move it.
 * The object lock guards the properties and the few values that queries read
 * (rate, length, position). */
#ifndef MELKORA_GST_MELKORADEC_H
#define MELKORA_GST_MELKORADEC_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_MELKORA_DEC (gst_melkora_dec_get_type())
G_DECLARE_FINAL_TYPE(GstMelkoraDec, gst_melkora_dec, GST, MELKORA_DEC, GstElement)

/* The custom tag naming the synthesizer the song's melodic channels play on. */
#define MELKORA_TAG_SYNTHESIZER "synthesizer"

/* The largest song the sink pad takes, as the command line reads a pipe. */
enum { kMelkoraMaxSongBytes = 256 * 1024 * 1024 };

G_END_DECLS

#endif
