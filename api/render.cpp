// melkora_render: the two passes of a song in stages (check and count, then
// render, scale to full level and sum up), with the console text of each.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "api/melkora.h"
#include "api/normalise.h"
#include "api/output_file.h"
#include "api/records.h"
#include "core/worker_pool.h"
#include "opna/fm_apu.h"

namespace {

constexpr int kCancelReason = -1;   // the stop flag's reason after a callback asked to stop

// The settings the run ends with, after the scaling.
void print_summary(Console& console, const RunSettings& settings, SynthKind chosen) {
    const char* synth = chosen == SynthKind::Fm ? "FM" : chosen == SynthKind::NesPulse ? "NES PSG" : "unknown";
    say(console, "デフォルト音源=%s\n", synth);
    say(console, "SAMPLE_RATE=%d\n", settings.SAMPLE_RATE);
    say(console, "NES_PSG_VOICES=%d\n", settings.PSG_VOICES);
    say(console, "NES_NOISES=%d\n", settings.NES_NOISES);
    say(console, "OPNA_FM_VOICES=%d\n", kFmSlots);
    say(console, "OPNA_SSG_VOICES=%d\n", kSsgVoices);
    // TRIANGLE_PART is 0-based, so one is added back for the 1-based channel: 2 prints as 3, and
    // -1 (none) prints as 0.
    say(console, "NES_TRIANGLE_PART=%d\n", settings.TRIANGLE_PART + 1);
    // The sign and the channel are printed separately. A drum channel of 10 is held as 9 and
    // prints as " 10"; the silenced form is held as -9 and prints as "-10". Taking the magnitude
    // in unsigned arithmetic keeps the negation defined even for the lowest int32_t.
    const int32_t drum = settings.DRUM_PART;
    // |DRUM_PART| + 1 wraps in 32 bits (a DRUM_PART of -2147483647 shows -2147483648).
    const uint32_t magnitude = drum < 0 ? 0u - static_cast<uint32_t>(drum) : static_cast<uint32_t>(drum);
    say(console, "DRUM_PART=%c%d\n", drum < 0 ? '-' : ' ', static_cast<int32_t>(magnitude + 1u));
}

// Polled by the passes: the caller's cancel, then (rendering) its progress.
int ask_owner(void* user, uint64_t frames) {
    melkora_render& r = *static_cast<melkora_render*>(user);
    bool stop = r.callbacks.cancel_asked();
    // Progress is told only while `rendering` is set, so the counting pass can be cancelled but
    // reports nothing. At least kBlockFrames must have been added since the last report, which
    // limits how often the caller is called; the remainder is reported by render_counted after the
    // pass.
    if (!stop && r.rendering && r.callbacks.progress != nullptr && frames >= r.reported + kBlockFrames) {
        r.reported = frames;
        stop = r.callbacks.progress_stops(frames, r.counted.frames);
    }
    if (stop) r.stop.reason.store(kCancelReason, std::memory_order_relaxed);
    return stop ? 1 : 0;
}

// Records a failure and hands `status` back, so a caller can return the call itself. Clearing
// `ready` is what makes melkora_render_run refuse the render from then on and answer with the
// stored status.
int fail(melkora_render& r, int status, const std::string& subject, const std::string& reason) {
    r.status = status;
    r.error = subject + ": " + reason;
    r.ready = false;
    return status;
}

// The settings' checks, then the counting pass.
int count_song(melkora_render& r) {
    Console& console = r.console;
    RunSettings& run = r.run;
    // Both rate checks come before the rate is cast to unsigned and used: a negative one would
    // turn into a huge value, and zero would later be a divisor in render_counted.
    if (run.SAMPLE_RATE <= 0) {
        say(console, "SAMPLE_RATEには1以上の値を指定してください。\n");
        return fail(r, MELKORA_ERROR_BAD_SETTING, "SAMPLE_RATE", "must be 1 or more, not " + std::to_string(run.SAMPLE_RATE));
    }
    // The header's byte rate is 4 * SAMPLE_RATE in 32 bits.
    if (run.SAMPLE_RATE > kMaxSampleRate) {
        say(console, "SAMPLE_RATEには%d以下の値を指定してください。\n", kMaxSampleRate);
        return fail(r, MELKORA_ERROR_BAD_SETTING, "SAMPLE_RATE",
                    "must be at most " + std::to_string(kMaxSampleRate) + ", not " + std::to_string(run.SAMPLE_RATE));
    }
    // From here on `run` is the render's own copy. The tail and the mute mask written into it are
    // seen by the rendering pass too, so both passes work from the same settings.
    const uint32_t rate = static_cast<uint32_t>(run.SAMPLE_RATE);
    // The cap keeps the product inside uint32_t before the cast, as converting a larger double
    // would be undefined. 30 s at 44100 gives 1323000 frames; 100000 s would give 4.41e9 and is
    // held at 4.0e9. Without tail_seconds, the tail_frames already in `run` stays.
    if (r.settings.tail_seconds)
        run.tail_frames = static_cast<uint32_t>(std::min(*r.settings.tail_seconds * rate, 4.0e9));
    const uint16_t solo = r.settings.solo;
    // A solo mask mutes its complement, and the cast drops the upper bits that ~ sets in int. With
    // solo 0x0001 the result is 0xFFFE, so only channel 1 is left. A channel in both masks is
    // silent, since `mute` is or-ed in.
    run.muted = static_cast<uint16_t>(r.settings.mute | (solo != 0 ? ~solo : 0));

    // The counting pass gets no output and no capacity, unlike the one in render_counted. Its
    // outcome supplies the length, the synth and the peaks that are used later.
    SongPass pass;
    pass.song = r.source;
    pass.settings = &run;
    pass.console = &console;
    pass.stop = &r.stop;
    r.counted = render_song(pass);
    // Interruption is tested before the load failure, so a cancelled count is reported as
    // cancelled and prints no load message.
    if (r.counted.interrupted) return fail(r, MELKORA_ERROR_CANCELLED, r.name, "cancelled");
    if (r.counted.failure != LoadFailure::None) {
        print_load_failure(console, r.counted);
        return fail(r, MELKORA_ERROR_SONG_REFUSED, r.name, load_failure_reason(r.counted));
    }
    // Tested on frames_wide before `ready` is set, so melkora_render_frames gives out no length
    // for a song that is over the limit.
    if (r.counted.frames_wide > kMaxOutputFrames) {
        say(console, "曲の長さ%llu サンプルはWAVファイルに収まりません(最大%llu サンプル)。\n",
            static_cast<unsigned long long>(r.counted.frames_wide), static_cast<unsigned long long>(kMaxOutputFrames));
        return fail(r, MELKORA_ERROR_TOO_LONG, r.name,
                    "too long: " + std::to_string(r.counted.frames_wide) + " frames do not fit a WAV file");
    }
    r.ready = true;
    return MELKORA_OK;
}

// Shared by the three open functions: builds the render, then runs the counting pass at once.
// Except when the object itself cannot be allocated, `*out` is set even on failure, so the caller
// can read the error and console text and must still free it.
int open_render(const SongSource& source, const char* name, const melkora_settings* settings, melkora_render** out) {
    *out = nullptr;
    melkora_render* r = new (std::nothrow) melkora_render;
    if (r == nullptr) return MELKORA_ERROR_NO_MEMORY;
    *out = r;
    try {
        // A null `settings` leaves the defaults of melkora_settings in place.
        if (settings != nullptr) r->settings = *settings;
        r->settings.error.clear();
        r->name = name;
    } catch (const std::exception&) {
        // The status is set directly here; fail() would have to build a string for its reason, and
        // memory has just run out.
        r->status = MELKORA_ERROR_NO_MEMORY;
        return r->status;
    }
    r->callbacks = r->settings.callbacks;
    r->run = r->settings.run;
    // Only the pointer to a song in memory is taken, not its bytes. Both passes and
    // melkora_render_info read through it, so the caller's buffer has to outlive those calls.
    r->source = source;
    // A path is pointed at the render's own copy of the name, because the file is needed again
    // after this call has returned. The name is not changed later and a render cannot be copied,
    // so the pointer holds.
    if (source.path != nullptr) r->source.path = r->name.c_str();
    if (r->settings.console_stream != nullptr) {
        r->console.stream = r->settings.console_stream;
        r->console.encoding = r->settings.console_encoding;
    } else {
        open_memory_stream(r->text);
        r->console.stream = r->text.stream;
        r->console.encoding = ConsoleEncoding::Utf8;
        if (r->console.stream == nullptr) return fail(*r, MELKORA_ERROR_NO_MEMORY, r->name, std::strerror(ENOMEM));
    }
    r->console.language = r->settings.messages;
    r->console.quiet = r->settings.quiet;
    // Set before count_song, so that the cancel callback from the settings already works while the
    // song is counted.
    r->stop.ask = ask_owner;
    r->stop.user = r;
    try {
        return count_song(*r);
    } catch (const std::exception&) {
        return fail(*r, MELKORA_ERROR_NO_MEMORY, r->name, std::strerror(ENOMEM));
    }
}

// The rendering pass into `samples`, then the scaling and the summary.
int render_counted(melkora_render& r, int16_t* samples, uint64_t* frames_made) {
    Console& console = r.console;
    const uint32_t frames = r.counted.frames;
    say(console, "%sから合成中\n", r.name.c_str());
    SongPass pass;
    pass.song = r.source;
    pass.settings = &r.run;
    // Hands on the synth found by the counting pass, so that the second pass starts from the same
    // choice.
    pass.default_synth = r.counted.synth;
    // The counted length bounds what the pass may write into the caller's buffer.
    pass.capacity = frames;
    pass.output = reinterpret_cast<StereoFrame*>(samples);
    pass.console = &console;
    pass.stop = &r.stop;
    r.rendering = true;
    r.reported = 0;
    r.rendered = render_song(pass);
    r.rendering = false;
    // The count is passed out before the outcome is examined, so a cancelled or failed run still
    // tells how many frames were made.
    const uint32_t made = r.rendered.frames;
    *frames_made = made;
    if (r.rendered.interrupted) return fail(r, MELKORA_ERROR_CANCELLED, r.name, "cancelled");
    const uint32_t rate = static_cast<uint32_t>(r.run.SAMPLE_RATE);
    // Whole seconds, with the fraction dropped: 5512500 frames at 44100 are 125 s, shown as
    // 00:02:05.
    const uint32_t seconds = made / rate;
    say(console, "変換完了。サンプル数=%ld、演奏時間=%02d:%02d:%02d\n", static_cast<long>(made),
        static_cast<int>(seconds / 3600), static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
    if (r.rendered.failure != LoadFailure::None)
        return fail(r, MELKORA_ERROR_SONG_REFUSED, r.name, load_failure_reason(r.rendered));
    const melkora_settings& s = r.settings;
    // The closing report, made whatever remained since the last one. A non-zero answer here still
    // cancels the run, before the samples are scaled.
    if (r.callbacks.progress_stops(made, frames))
        return fail(r, MELKORA_ERROR_CANCELLED, r.name, "cancelled");
    const uint32_t threads = r.run.threads != 0 ? r.run.threads : default_thread_count();
    StereoFrame* frames_out = reinterpret_cast<StereoFrame*>(samples);
    // False from normalise_samples is taken as a stop request, as it is given the same stop flag.
    if (s.normalize && !normalise_samples(console, frames_out, made, &r.stop, threads, !r.run.thread_seated))
        return fail(r, MELKORA_ERROR_CANCELLED, r.name, "cancelled");
    // Applied after the scaling, so with `normalize` on the gain is relative to full level: -6 dB
    // means a factor of about 0.5.
    if (s.gain_db != 0) apply_gain(frames_out, made, s.gain_db);
    // Set only once no later step can cancel the run; melkora_render_info relies on it before it
    // reports the rendered figures.
    r.ran = true;
    say_bytes(console, "\n", 1);
    print_summary(console, r.run, r.rendered.synth);
    r.status = MELKORA_OK;
    return MELKORA_OK;
}

}  // namespace

// Two macros are needed because # does not expand its operand. The version macros are expanded as
// arguments of MELKORA_VERSION_TEXT first, then turned into text: 1, 2, 3 gives "1" "." "2" "."
// "3", which the compiler joins into "1.2.3".
#define MELKORA_TEXT(x) #x
#define MELKORA_VERSION_TEXT(major, minor, patch) MELKORA_TEXT(major) "." MELKORA_TEXT(minor) "." MELKORA_TEXT(patch)
// The build's version (the project's, from CMake) and the header's macros must agree.
static_assert(std::string_view(MELKORA_VERSION) ==
                  MELKORA_VERSION_TEXT(MELKORA_VERSION_MAJOR, MELKORA_VERSION_MINOR, MELKORA_VERSION_PATCH),
              "the project's version in CMakeLists.txt differs from MELKORA_VERSION_* in api/melkora.h");

const char* melkora_version(void) { return MELKORA_VERSION; }

unsigned long melkora_version_number(void) { return MELKORA_VERSION_NUMBER; }

// Returns string literals, so the result is not to be freed and stays valid; a status outside the
// list gets the default text rather than null.
const char* melkora_strerror(int status) {
    switch (status) {
    case MELKORA_OK: return "no error";
    case MELKORA_ERROR_ARGUMENT: return "invalid argument";
    case MELKORA_ERROR_BAD_SETTING: return "bad setting";
    case MELKORA_ERROR_NO_MEMORY: return "out of memory";
    case MELKORA_ERROR_SONG_REFUSED: return "the song cannot be opened, read or recognised";
    case MELKORA_ERROR_TOO_LONG: return "the song is too long for a WAV file";
    case MELKORA_ERROR_OUTPUT: return "the output file cannot be created, sized or replaced";
    case MELKORA_ERROR_OUTPUT_MAP: return "the output file cannot be mapped";
    case MELKORA_ERROR_OUTPUT_LOST: return "the output could not be kept";
    case MELKORA_ERROR_CANCELLED: return "cancelled";
    default: return "unknown status";
    }
}

int melkora_render_open_file(const char* path, const melkora_settings* settings, melkora_render** render) {
    if (render == nullptr) return MELKORA_ERROR_ARGUMENT;
    SongSource source;
    // A null path becomes empty text, since open_render builds a std::string from it and a
    // non-null `path` is what marks the source as a file.
    source.path = path != nullptr ? path : "";
    return open_render(source, source.path, settings, render);
}

int melkora_render_open_memory(const void* data, size_t size, const melkora_settings* settings,
                               melkora_render** render) {
    return melkora_render_open_named_memory(data, size, "-", settings, render);
}

int melkora_render_open_named_memory(const void* data, size_t size, const char* name, const melkora_settings* settings,
                                     melkora_render** render) {
    if (render == nullptr) return MELKORA_ERROR_ARGUMENT;
    SongSource source;
    source.bytes = static_cast<const uint8_t*>(data);
    // Null data counts as zero bytes whatever `size` says. `bytes` is then pointed at a dummy
    // byte, which is static because the render keeps the pointer after this call.
    source.size = data != nullptr ? size : 0;
    static const uint8_t kNothing = 0;
    if (source.bytes == nullptr) source.bytes = &kNothing;
    return open_render(source, name != nullptr ? name : "-", settings, render);
}

namespace {

// The song's bytes for its markings: those in memory, or the file's (at most
// 256 MiB; a file that cannot be read has none).
SongMetadata read_metadata(const SongSource& source) {
    if (source.path == nullptr) return read_song_metadata(source.bytes, source.size);
    std::vector<uint8_t> bytes;
#ifdef _WIN32
    // Without O_BINARY, Windows would translate line ends and could stop at a Ctrl-Z byte inside
    // the song.
    const int fd = open(source.path, O_RDONLY | O_BINARY | O_NOINHERIT);
#else
    const int fd = open(source.path, O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0) return SongMetadata{};
    uint8_t chunk[65536];
    // Ends at the end of the file, on a read error, or once the limit is reached, which takes 4096
    // full chunks. The chunk read on reaching the limit is dropped, and the bytes gathered so far
    // are used.
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0 && bytes.size() < (size_t{256} << 20);)
        bytes.insert(bytes.end(), chunk, chunk + n);
    close(fd);
    return read_song_metadata(bytes.data(), bytes.size());
}

// The pointers put into `info` refer to strings and arrays inside the render, so they are valid
// only until it is freed.
void fill_metadata(const melkora_render& r, melkora_song_info* info) {
    // A bad_alloc leaves the flag unset: the next call tries again.
    std::call_once(r.metadata_read, [&r] {
        r.metadata = read_metadata(r.source);
        // An earlier attempt may have thrown after filling part of these lists; its pointers would
        // refer to strings that the new metadata has replaced.
        r.texts.clear();
        r.markers.clear();
        for (const std::string& t : r.metadata.texts) r.texts.push_back(t.c_str());
        for (const std::string& t : r.metadata.markers) r.markers.push_back(t.c_str());
    });
    const SongMetadata& m = r.metadata;
    info->title = m.title.c_str();
    info->copyright = m.copyright.c_str();
    info->texts = r.texts.data();
    info->text_count = static_cast<uint32_t>(r.texts.size());
    info->markers = r.markers.data();
    info->marker_count = static_cast<uint32_t>(r.markers.size());
    info->lyric_count = m.lyric_count;
    info->tempo = m.tempo;
    info->time_numerator = m.time_numerator;
    info->time_denominator = m.time_denominator;
    info->key_sharps = m.key_sharps;
    // Three values: -1 when the song gives no key, 0 for major, 1 for minor.
    info->key_minor = m.has_key ? (m.key_minor ? 1 : 0) : -1;
    info->lyrics = m.lyrics.c_str();
    info->ray_signature = m.ray_header.signature;
    info->ray_fm_tracks = m.ray_header.fm_tracks;
    info->ray_ssg_tracks = m.ray_header.ssg_tracks;
    info->ray_voices = m.ray_header.voice_records;
    info->ray_envelope_bytes = m.ray_header.envelope_bytes;
}

}  // namespace

int melkora_render_info(const melkora_render* render, melkora_song_info* info) {
    if (render == nullptr || info == nullptr) return MELKORA_ERROR_ARGUMENT;
    // Answers only for a counted or fully rendered song. After a failure the stored status is
    // returned; while a run is under way neither flag is set and the status is still MELKORA_OK,
    // so a call from a progress callback gets MELKORA_ERROR_ARGUMENT.
    if (!render->ready && !render->ran) return render->status != MELKORA_OK ? render->status : MELKORA_ERROR_ARGUMENT;
    *info = melkora_song_info{};
    try {
        fill_metadata(*render, info);
    } catch (const std::bad_alloc&) {
        return MELKORA_ERROR_NO_MEMORY;
    }
    // Before a completed run this block is skipped, and the rendered figures keep the zeros set
    // above.
    if (render->ran) {
        const SongOutcome& o = render->rendered;
        info->rendered = 1;
        info->rendered_frames = o.frames;
        info->rendered_peak_pulse = o.peaks.pulse;
        info->rendered_peak_triangle = o.peaks.triangle;
        info->rendered_peak_noise = o.peaks.noise;
        info->rendered_peak_fm = o.peaks.fm;
        info->rendered_peak_ssg = o.peaks.ssg;
    }
    const SongOutcome& c = render->counted;
    info->format = c.format == SongFormat::Ray ? 2 : c.smf_format;
    info->tracks = c.tracks;
    info->frames = c.frames;
    info->rate = static_cast<uint32_t>(render->run.SAMPLE_RATE);
    info->synth = c.synth == SynthKind::Fm ? MELKORA_SYNTH_FM : MELKORA_SYNTH_NES;
    info->peak_pulse = c.peaks.pulse;
    info->peak_triangle = c.peaks.triangle;
    info->peak_noise = c.peaks.noise;
    info->peak_fm = c.peaks.fm;
    info->peak_ssg = c.peaks.ssg;
    // Only the rendering pass decodes the messages that select the mode.
    info->module_mode = module_mode_name(render->ran ? render->rendered.module_mode : c.module_mode);
    return MELKORA_OK;
}

// Gives the length needed to size the sample buffer, so ask before the run: `ready` is cleared
// when the run starts, and the answer is 0 from then on.
uint64_t melkora_render_frames(const melkora_render* render) {
    return render != nullptr && render->ready ? render->counted.frames : 0;
}

uint32_t melkora_render_rate(const melkora_render* render) {
    return render != nullptr ? static_cast<uint32_t>(render->run.SAMPLE_RATE) : 0;
}

int melkora_render_run(melkora_render* render, int16_t* samples, uint64_t* frames_made) {
    uint64_t made = 0;
    if (frames_made == nullptr) frames_made = &made;
    *frames_made = 0;
    if (render == nullptr) return MELKORA_ERROR_ARGUMENT;
    // A render can be run once. A second call returns the earlier failure's status, or
    // MELKORA_ERROR_ARGUMENT if the first run succeeded.
    if (!render->ready) return render->status != MELKORA_OK ? render->status : MELKORA_ERROR_ARGUMENT;
    render->ready = false;
    // Null samples are accepted only for a song of zero frames. `ready` is already cleared, so
    // this mistake uses up the render too.
    if (samples == nullptr && render->counted.frames != 0) return fail(*render, MELKORA_ERROR_ARGUMENT, render->name, "no room for the samples");
    try {
        return render_counted(*render, samples, frames_made);
    } catch (const std::exception&) {
        return fail(*render, MELKORA_ERROR_NO_MEMORY, render->name, std::strerror(ENOMEM));
    }
}

// Replaces the callback copied from the settings; null turns reporting off. The counting pass is
// over by the time a caller has the render, so this affects the run only.
void melkora_render_set_progress(melkora_render* render,
                                 int (*progress)(uint64_t done, uint64_t total, void* user), void* user) {
    if (render == nullptr) return;
    render->callbacks.progress = progress;
    render->callbacks.progress_user = user;
}

// To make the opening itself cancellable, the callback has to be in the settings; one set here is
// first asked during the run.
void melkora_render_set_cancel(melkora_render* render, int (*cancelled)(void* user), void* user) {
    if (render == nullptr) return;
    render->callbacks.cancelled = cancelled;
    render->callbacks.cancel_user = user;
}

void melkora_render_fm_stats(const melkora_render* render, uint64_t* rendered, uint64_t* replayed,
                             uint64_t* cache_bytes) {
    // Stands in for a null render, so the outputs get a default outcome's values instead of being
    // left unset.
    const SongOutcome none;
    const SongOutcome& o = render != nullptr ? render->rendered : none;
    if (rendered != nullptr) *rendered = o.fm_voice_frames_rendered;
    if (replayed != nullptr) *replayed = o.fm_voice_frames_replayed;
    if (cache_bytes != nullptr) *cache_bytes = o.fm_cache_bytes;
}

const char* melkora_render_console(const melkora_render* render) {
    // Text sent to the caller's own stream is not kept, so there is nothing to return for it.
    if (render == nullptr || render->console.stream == nullptr || render->console.stream == render->settings.console_stream)
        return "";
    const std::string_view text = memory_stream_bytes(render->text);
    return text.empty() ? "" : text.data();
}

const char* melkora_render_error(const melkora_render* render) { return render != nullptr ? render->error.c_str() : ""; }

// Accepts null, as delete does. Pointers obtained from melkora_render_info and
// melkora_render_error end with the render.
void melkora_render_free(melkora_render* render) { delete render; }
