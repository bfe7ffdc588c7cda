/* melkora: renders a Standard MIDI File or a RAY file to 16-bit stereo
 * samples with a built-in NES APU model and an OPNA-style FM model, exactly
 * as the melkora command line does.
 *
 * Threads: every call may be made on any thread. Objects are not locked:
 * one settings object may be read by any number of calls at once (a render
 * copies it when it is opened and never reads it again), but must not be
 * changed during such a call; a song or a render belongs to one thread at a
 * time. Renders share nothing, so any number may run at once.
 *
 * The library prints nothing on the process's standard output or error
 * (unless a console stream is given), installs no signal handler and never
 * exits: every failure is a status, with a reason to read.
 *
 * Ownership: whatever a *_new or render call hands out is the caller's and
 * goes back through the matching *_free. Strings returned by the library
 * belong to the object they come from and live as long as it does. */
#ifndef MELKORA_H
#define MELKORA_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

#define MELKORA_VERSION_MAJOR 0
#define MELKORA_VERSION_MINOR 2
#define MELKORA_VERSION_PATCH 0
/* The header's version as one number, to compare with melkora_version_number(). */
#define MELKORA_VERSION_NUMBER (MELKORA_VERSION_MAJOR * 10000 + MELKORA_VERSION_MINOR * 100 + MELKORA_VERSION_PATCH)

/* Statuses of the library's calls: 0 or negative. (The command line maps
 * them to its own exit statuses; they are not the same numbers.) */
enum {
    MELKORA_OK = 0,                   /* done (a valid song may have no frames) */
    MELKORA_ERROR_ARGUMENT = -1,      /* a null pointer, a call out of order */
    MELKORA_ERROR_BAD_SETTING = -2,   /* a setting's name or value refused (also SAMPLE_RATE out of range) */
    MELKORA_ERROR_NO_MEMORY = -3,
    MELKORA_ERROR_SONG_REFUSED = -4,  /* the song cannot be opened, read or recognised */
    MELKORA_ERROR_TOO_LONG = -5,      /* the song's frames do not fit a WAV file */
    MELKORA_ERROR_OUTPUT = -6,        /* an output file that cannot be created, sized or replaced */
    MELKORA_ERROR_OUTPUT_MAP = -7,    /* the output file cannot be mapped */
    MELKORA_ERROR_OUTPUT_LOST = -8,   /* the output could not be kept: moved into place or written */
    MELKORA_ERROR_CANCELLED = -9      /* stopped by a progress or cancel callback; what was rendered stays */
};

/* A status in English, e.g. "out of memory"; "unknown status" for a number
 * that is none of the above. The text is static. */
const char* melkora_strerror(int status);

/* Encodings of a console stream. */
enum { MELKORA_CONSOLE_UTF8 = 0, MELKORA_CONSOLE_SHIFT_JIS = 1 };

typedef struct melkora_settings melkora_settings;
typedef struct melkora_song melkora_song;
typedef struct melkora_render melkora_render;

/* The library's version, e.g. "0.2.0". */
const char* melkora_version(void);
/* The library's version as MELKORA_VERSION_NUMBER gives the header's: a
 * program built against one header can check the library it runs with, e.g.
 * melkora_version_number() / 100 == MELKORA_VERSION_NUMBER / 100 (the same
 * MAJOR and MINOR). */
unsigned long melkora_version_number(void);

/* ---- Settings ---------------------------------------------------------- */

/* The command line's defaults; NULL when memory runs out. */
melkora_settings* melkora_settings_new(void);
melkora_settings* melkora_settings_copy(const melkora_settings* settings);
void melkora_settings_free(melkora_settings* settings);

/* Sets one named setting: `name` is a long option of the command line
 * without its dashes, `value` the text typed after it:
 *   synth             nes, fm or auto
 *   force-nes         the polyphony above which FM plays: 0-255
 *   rate              the sample rate in Hz: 1 or more
 *   pulse-voices      0-255
 *   noise-voices      0-16
 *   triangle-channel  a MIDI channel 1-16, or none
 *   drum-channel      a MIDI channel 1-16, or none
 *   tail              seconds rendered after the last event: 0-3600, or auto (until every
 *                     voice has finished and the mix is silent, at most 30 s)
 *   threads           worker threads, 1-1024 (the command line's -j; by default one per core, at most 8)
 *   fm-cache          on or off
 *   quiet             on or off: the console text holds only warnings and errors
 *   messages          ja or en: the console text in Japanese (the default) or English
 *   normalize         on or off: scale the render to full level (off keeps the rendered level)
 *   gain              dB, -100 to 100: scales the samples by 10^(dB/20) after normalisation,
 *                     rounded to the nearest integer and clipped to 16 bits
 *   mute, solo        MIDI channels 1-16 separated by commas ("1,10"): their contributions are
 *                     left out of the mix (solo: those of every other channel), while their voices
 *                     play and hold their slots; for RAY songs channel N is the track
 *                     the console prints as Track(N-1)
 *   quality           for melkora_song_write to .ogg, .opus or .mp3: 0-10, higher is better
 *                     (a variable bit rate; default MP3 8, Ogg 7, Opus at 192 kbps)
 *   bitrate           for melkora_song_write to .ogg, .opus or .mp3: kbit/s (MP3: constant;
 *                     not with quality)
 * Returns MELKORA_OK, or MELKORA_ERROR_BAD_SETTING for an unknown name or a
 * bad value (the setting is left as it was; melkora_settings_error says why),
 * MELKORA_ERROR_ARGUMENT for a null pointer, MELKORA_ERROR_NO_MEMORY. */
int melkora_settings_set(melkora_settings* settings, const char* name, const char* value);

/* The names melkora_settings_set takes, in the order listed above: index 0
 * up; NULL past the last. The text is static. */
const char* melkora_settings_name(unsigned index);

/* Applies the command line's positional numbers after the song, in order:
 * FORCE_NES SAMPLE_RATE PSG_VOICES TRIANGLE_PART DRUM_PART APU_NOISES
 * (at most 6; further ones are not read), read exactly as the command line
 * reads them, blanks, out-of-range and unreadable values included. A NULL
 * entry ends the numbers there, as the end of the command line does. */
void melkora_settings_set_positional(melkora_settings* settings, int count, const char* const* numbers);

/* Why the last melkora_settings_set failed, e.g. "needs a voice count 0-255,
 * not '300'"; "" after a success. Every text returned stays valid until the
 * settings are freed, also after later calls. */
const char* melkora_settings_error(const melkora_settings* settings);

/* The sample rate the settings ask for; 0 when it is out of range. */
uint32_t melkora_settings_rate(const melkora_settings* settings);

/* The progress and cancel callbacks every render made with these settings
 * starts with (melkora_render_set_progress and _cancel replace them for one
 * render). The settings object itself is only read by renders: they copy the
 * callbacks when they are opened.
 * Progress is called on the rendering thread after each block of rendered
 * frames, and once at the end; a non-zero return cancels the render. */
void melkora_settings_set_progress(melkora_settings* settings,
                                   int (*progress)(uint64_t frames_done, uint64_t frames_total, void* user),
                                   void* user);

/* Cancel is asked between events and blocks of frames in both passes (often:
 * keep it cheap, e.g. a load of a flag); a non-zero return cancels the
 * render. Only the settings' callback can stop the counting pass of
 * melkora_render_file or of a render being opened. */
void melkora_settings_set_cancel(melkora_settings* settings, int (*cancelled)(void* user), void* user);

/* Writes the console text to `stream` as it is printed, in `encoding`,
 * instead of keeping it in the song (melkora_song_console is then "").
 * NULL keeps it (the default). The stream is not closed. */
void melkora_settings_set_console(melkora_settings* settings, FILE* stream, int encoding);

/* ---- Rendering a song into memory ------------------------------------- */

/* Render the song at `path` (or the `size` bytes at `data`, which are read in
 * place and must stay unchanged during the call) with `settings` (NULL: the
 * defaults). Returns a status; *song is set on failure too, so that its
 * console text and reason can be read (NULL only when memory runs out). */
int melkora_render_file(const char* path, const melkora_settings* settings, melkora_song** song);
int melkora_render_memory(const void* data, size_t size, const melkora_settings* settings, melkora_song** song);

uint64_t melkora_song_frames(const melkora_song* song);
uint32_t melkora_song_rate(const melkora_song* song);
/* Interleaved left, right: exactly the data of the WAV the command line writes. */
const int16_t* melkora_song_samples(const melkora_song* song);
/* The passes' console text, UTF-8 (the song's path as it was given). */
const char* melkora_song_console(const melkora_song* song);
/* One English line with the reason of a failure, or "". Every text returned
 * stays valid until the song is freed, also after later failing writes. */
const char* melkora_song_error(const melkora_song* song);
/* The render's status, as melkora_render_file returned it. */
int melkora_song_status(const melkora_song* song);
/* Writes the samples in the format `path`'s extension names: .wav (or none),
 * .flac, .ogg (Vorbis), .opus or .mp3 (at the settings' quality or bitrate;
 * Opus takes 8000, 12000, 16000, 24000 or 48000 Hz), and puts the file in
 * place as the command line does (a temporary file beside
 * it, renamed over it at the end; "-" is standard output). Returns a status;
 * the reason goes to melkora_song_error, so the song is changed by the call
 * (one thread at a time; the samples are only read). Ogg, Opus and MP3 are
 * encoded in a child process of the caller (fork), which the call waits for. */
int melkora_song_write(melkora_song* song, const char* path);
void melkora_song_free(melkora_song* song);
/* A song holding a copy of `frames` frames of interleaved samples at `rate`,
 * with `console` as its console text (NULL: ""), to be written as a rendered
 * one is: samples that were kept or sent elsewhere, for example. NULL when
 * memory runs out or `samples` is NULL with frames to copy. */
melkora_song* melkora_song_new(uint32_t rate, uint64_t frames, const int16_t* samples, const char* console);

/* ---- Rendering in stages, into the caller's memory --------------------- */

/* Checks the settings and runs the counting pass over the song; returns a
 * status and sets *render (NULL only when memory runs out). The song's
 * bytes at `data` must stay unchanged until melkora_render_free. */
int melkora_render_open_file(const char* path, const melkora_settings* settings, melkora_render** render);
int melkora_render_open_memory(const void* data, size_t size, const melkora_settings* settings,
                               melkora_render** render);
/* The same, with `name` for the song in the console text and the reason. */
int melkora_render_open_named_memory(const void* data, size_t size, const char* name, const melkora_settings* settings,
                                     melkora_render** render);

enum { MELKORA_SYNTH_NES = 0, MELKORA_SYNTH_FM = 1 };

/* What the counting pass found. */
typedef struct melkora_song_info {
    int format;               /* 0 or 1: a Standard MIDI File of that format; 2: a RAY file */
    uint32_t tracks;
    uint64_t frames;          /* at `rate` */
    uint32_t rate;
    int synth;                /* what the melodic channels get: MELKORA_SYNTH_NES or MELKORA_SYNTH_FM */
    uint32_t peak_pulse, peak_triangle, peak_noise, peak_fm, peak_ssg;   /* voices at once, each kind */
    const char* module_mode;  /* "GM", "GM2", "XG" or "GS": the last one the song selected */

    /* What the rendering pass found, once melkora_render_run has rendered the
     * song (rendered is 0 before): the frames it wrote (fewer than counted
     * with tail "auto"), the peak voices it reported in its console text. */
    int rendered;
    uint64_t rendered_frames;
    uint32_t rendered_peak_pulse, rendered_peak_triangle, rendered_peak_noise, rendered_peak_fm, rendered_peak_ssg;

    /* The song's own markings (a Standard MIDI File's meta events; a RAY file
     * has none): texts in UTF-8 (Shift_JIS or Latin-1 decoded where the bytes
     * are not UTF-8, as a "{@JP}" or "{@LATIN}" mark at a text's start says or
     * as the bytes read; bytes that fit no encoding are U+FFFD), "" or 0 where
     * the song has none. The strings live as long as the render. */
    const char* title;               /* the sequence name, else the first track name */
    const char* copyright;
    const char* const* texts;        /* text events in file order (at most 256) */
    uint32_t text_count;
    const char* const* markers;      /* marker events (at most 256) */
    uint32_t marker_count;
    uint32_t lyric_count;            /* lyric events */
    uint32_t tempo;                  /* the first tempo, microseconds per quarter note (0: none, 120 BPM) */
    uint32_t time_numerator;         /* the first time signature, e.g. 3 and 4 for 3/4 (0: none) */
    uint32_t time_denominator;
    int key_sharps;                  /* the first key signature: sharps, negative for flats */
    int key_minor;                   /* 1 minor, 0 major; -1 when the song has no key signature */
    const char* lyrics;              /* the lyric events' texts joined in file order (at most 64 KiB) */

    /* What a RAY file's header says ("" and 0 for a Standard MIDI File). */
    const char* ray_signature;       /* "RAy", "Rin", "RiN" or "rin" */
    uint32_t ray_fm_tracks;          /* tracks played by FM voices (of `tracks`, at most 10) */
    uint32_t ray_ssg_tracks;         /* tracks played by SSG voices */
    uint32_t ray_voices;             /* FM voice records in the file */
    uint32_t ray_envelope_bytes;     /* the size of its SSG envelope area */
} melkora_song_info;

/* Fills `info` after a successful count, and again after a successful
 * melkora_render_run with the render's fields; returns the render's status.
 * The song's markings are read on the first call; calls on one render may
 * run on several threads at once (while no other call uses it). */
int melkora_render_info(const melkora_render* render, melkora_song_info* info);
/* The frames the counting pass counted: what melkora_render_run needs room for. */
uint64_t melkora_render_frames(const melkora_render* render);
uint32_t melkora_render_rate(const melkora_render* render);
/* Runs the rendering pass into `samples` (2 * melkora_render_frames values)
 * and scales them to full level. Returns a status; *frames_made receives the
 * frames rendered (after a cancel: those rendered so far, left at their
 * rendered level). */
int melkora_render_run(melkora_render* render, int16_t* samples, uint64_t* frames_made);
/* Callbacks of this render alone, in place of the settings' ones (NULL: none),
 * for melkora_render_run: progress is called on the rendering thread after
 * each block of frames and once at the end, cancel between events and blocks
 * (keep it cheap); a non-zero return of either cancels the render
 * (MELKORA_ERROR_CANCELLED). */
void melkora_render_set_progress(melkora_render* render,
                                 int (*progress)(uint64_t done, uint64_t total, void* user), void* user);
void melkora_render_set_cancel(melkora_render* render, int (*cancelled)(void* user), void* user);
/* What the FM renderer did in the rendering pass: voice-frames computed,
 * voice-frames replayed from stretches rendered before, the stretch cache's
 * peak bytes. */
void melkora_render_fm_stats(const melkora_render* render, uint64_t* rendered, uint64_t* replayed,
                             uint64_t* cache_bytes);
/* The console text so far. A later stage of the render may move it: the
 * text returned before melkora_render_run is not valid after it (ask again). */
const char* melkora_render_console(const melkora_render* render);
const char* melkora_render_error(const melkora_render* render);
void melkora_render_free(melkora_render* render);

/* ---- Stream: pull frames, seek ------------------------------------------ */

/* A song rendered as it is read, into the caller's buffer at any block size.
 * The frames read, block after block from 0 to the end, are exactly the
 * samples of melkora_render_file with the same settings (normalisation and
 * gain included); a seek gives exactly the frames reading from the start
 * would have given there. A stream belongs to one thread at a time; streams
 * share nothing, so any number may run at once.
 *
 * Memory: a stream holds no frames beyond one block. It keeps snapshots of
 * the renderer's state (at most 10 MB: half a second apart, two seconds on
 * the NES voices alone, further in a song too long for that; a seek renders
 * from the last one before its frame) and the FM
 * renderer's cache of rendered notes: as large as the one-shot render's in a
 * song of up to ten minutes, 34 MB in a longer one (an hour-long song's
 * stream stays below 64 MB, and renders slower than the one-shot render). */
typedef struct melkora_stream melkora_stream;
/* Opening checks the settings and the song and runs the counting pass; it
 * does not yet find the level. Status; *stream is set on failure too (ask it
 * melkora_stream_error, then free it; NULL only when memory runs out). */
int melkora_stream_open_file(const char* path, const melkora_settings* settings, melkora_stream** stream);
int melkora_stream_open_memory(const void* data, size_t size, const melkora_settings* settings,
                               melkora_stream** stream);   /* the bytes are copied */
/* The same, with `name` for the song in the error text ("-" when NULL). */
int melkora_stream_open_named_memory(const void* data, size_t size, const char* name,
                                     const melkora_settings* settings, melkora_stream** stream);
/* With normalisation on, finds the level (a silent pass over the song that
 * keeps only the peak and the snapshots); the first read or seek does it when
 * this was not called. It costs a render of the song without its output (the
 * reads then render it again, as they do with normalisation off). Status.
 * Progress callbacks see it. */
int melkora_stream_prepare(melkora_stream* stream);
/* Callbacks of this stream: they take the place of the settings' ones (which
 * the stream starts with). The progress callback is called in the level pass
 * with the frames done and the frames counted, and once at its end; the
 * cancel callback is asked between blocks of frames as the stream renders. A
 * non-zero return of either cancels the call under way (MELKORA_ERROR_CANCELLED);
 * a later call goes on from the stream's position. */
void melkora_stream_set_progress(melkora_stream* stream,
                                 int (*progress)(uint64_t done, uint64_t total, void* user), void* user);
void melkora_stream_set_cancel(melkora_stream* stream, int (*cancelled)(void* user), void* user);
/* Fills up to `frames` interleaved frames (2 * frames int16 values), returns
 * how many; 0 at the end or on failure (melkora_stream_status tells which). */
uint64_t melkora_stream_read(melkora_stream* stream, int16_t* out, uint64_t frames);
/* Status; a frame past the end puts the stream at the end. */
int melkora_stream_seek(melkora_stream* stream, uint64_t frame);
uint64_t melkora_stream_position(const melkora_stream* stream);
/* The song's length in frames: those melkora_render_file gives. With tail
 * "auto" the song may end before the counted frames; until that end is known
 * (after melkora_stream_prepare with normalisation on, or once reading or a
 * seek has reached it) this is the counted frames, an upper bound. */
uint64_t melkora_stream_frames(const melkora_stream* stream);
uint32_t melkora_stream_rate(const melkora_stream* stream);
/* As melkora_render_info: the counting pass's findings, and once the stream
 * has rendered to the song's end (the level pass, or reading or seeking
 * there) the rendering pass's, as after melkora_render_run. The strings live
 * as long as the stream. */
int melkora_stream_info(const melkora_stream* stream, melkora_song_info* info);
/* The status of the last call on the stream (0 also at the end of the song). */
int melkora_stream_status(const melkora_stream* stream);
/* One English line with the reason of the last failure, or "". */
const char* melkora_stream_error(const melkora_stream* stream);
void melkora_stream_free(melkora_stream* stream);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
