/*
 * Opens each song through the melkora library, renders it into a scratch buffer and prints what
 * the library then reports. run_info turns the options into one settings object shared by the
 * songs, then takes the songs one at a time: read or open, rehearse, fetch the info, print, free.
 * The rehearsal must come before the info is fetched, because the render's own figures exist only
 * after it. Reports go to standard output and failures to standard error. One failed song does not
 * stop the others; it only raises the returned status.
 */
#include "driver/info.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/exit_status.h"
#include "api/info_json.h"
#include "api/melkora.h"
#include "driver/run.h"
#include "driver/song_input.h"

namespace {

const char* format_name(int format) { return format == 2 ? "RAY" : format == 1 ? "SMF format 1" : "SMF format 0"; }

// Five numbers of at most ten digits plus 36 characters of wording need 87 bytes with the
// terminator, so the 160-byte buffer cannot cut the text.
std::string peaks_text(uint32_t pulse, uint32_t triangle, uint32_t noise, uint32_t fm, uint32_t ssg) {
    char text[160];
    std::snprintf(text, sizeof text, "pulse %u, triangle %u, noise %u, FM %u, SSG %u", pulse, triangle, noise, fm, ssg);
    return text;
}

// A song's text on one line: control characters (line ends among them) as blanks.
std::string one_line(const char* text) {
    std::string line = text;
    // The cast matters where char is signed: bytes of 0x80 and up, as in UTF-8 Japanese titles,
    // would otherwise compare as negative and be blanked.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return line;
}

void print_text(const char* path, const melkora_song_info& i) {
    const uint64_t frames = render_frames(i);
    // Whole seconds, rounded down: 3307500 frames at 44100 Hz give 75, printed as 1:15. A rate of
    // 0 gives 0 instead of a division by zero.
    const uint64_t seconds = i.rate != 0 ? frames / i.rate : 0;
    std::string counted;
    // The counting pass's frames are mentioned only when they differ from the number shown first.
    if (frames != i.frames) counted = "; counted " + std::to_string(i.frames);
    std::string peaks = i.rendered ? "peak voices of the render: " +
                                         peaks_text(i.rendered_peak_pulse, i.rendered_peak_triangle, i.rendered_peak_noise,
                                                    i.rendered_peak_fm, i.rendered_peak_ssg) +
                                         "; of the counting pass: "
                                   : std::string("peak voices of the counting pass: ");
    peaks += peaks_text(i.peak_pulse, i.peak_triangle, i.peak_noise, i.peak_fm, i.peak_ssg);
    std::printf("%s: %s, %u tracks, %llu frames at %u Hz (%llu:%02llu%s), %s; melodic channels: %s; module mode %s\n", path,
                format_name(i.format), i.tracks, static_cast<unsigned long long>(frames), i.rate,
                static_cast<unsigned long long>(seconds / 60), static_cast<unsigned long long>(seconds % 60),
                counted.c_str(), peaks.c_str(), i.synth == MELKORA_SYNTH_FM ? "FM" : "NES", i.module_mode);
    if (i.title[0] != '\0') std::printf("  title: %s\n", one_line(i.title).c_str());
    if (i.copyright[0] != '\0') std::printf("  copyright: %s\n", one_line(i.copyright).c_str());
    for (uint32_t k = 0; k < i.text_count; ++k) std::printf("  text: %s\n", one_line(i.texts[k]).c_str());
    for (uint32_t k = 0; k < i.marker_count; ++k) std::printf("  marker: %s\n", one_line(i.markers[k]).c_str());
    if (i.lyric_count != 0) std::printf("  lyrics: %u events\n", i.lyric_count);
    if (i.lyrics[0] != '\0') std::printf("  lyrics text: %s\n", one_line(i.lyrics).c_str());
    // 500000 microseconds per quarter note print as 120.000 BPM. A tempo of 0 prints no line,
    // which also keeps the division valid.
    if (i.tempo != 0) std::printf("  tempo: %.3f BPM (%u microseconds per quarter note)\n", 60000000.0 / i.tempo, i.tempo);
    if (i.time_numerator != 0) std::printf("  time signature: %u/%u\n", i.time_numerator, i.time_denominator);
    if (i.key_minor >= 0) std::printf("  key signature: %s\n", key_name(i).c_str());
    if (i.format == 2)
        std::printf("  RAY header: signature %s; tracks: %u FM, %u SSG; FM voice records: %u; SSG envelope area: %u bytes\n",
                    one_line(i.ray_signature).c_str(), i.ray_fm_tracks, i.ray_ssg_tracks, i.ray_voices,
                    i.ray_envelope_bytes);
}

// The rendering pass into memory of its own, its console text kept and
// dropped: what the render reports. Without the memory the song's counting
// pass is all there is to tell, and standard error says so.
void rehearse(melkora_render* render, const char* path) {
    const uint64_t frames = melkora_render_frames(render);
    // A stereo frame of 16-bit samples takes 4 bytes. A song of no frames still asks for 4, since
    // malloc(0) may return null and would then look like a lack of memory.
    int16_t* samples = static_cast<int16_t*>(std::malloc(frames != 0 ? frames * 4 : 4));
    if (samples == nullptr) {
        // Standard output is buffered, so it is flushed first to keep this message after the text
        // of earlier songs when both streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "melkora: %s: the render's own figures are left out: %s\n", path, std::strerror(ENOMEM));
        return;
    }
    uint64_t made = 0;
    // The result is not looked at here; run_info learns of a failure from the melkora_render_info
    // call that follows.
    melkora_render_run(render, samples, &made);
    std::free(samples);
}

bool refuse(const char* why) {
    std::fprintf(stderr, "melkora: --info %s (see melkora --help)\n", why);
    return false;
}

// Runs before anything is written to standard output, so a refused command line leaves no
// half-open JSON array.
bool check_info_options(const Options& options, const std::vector<const char*>& songs) {
    if (options.output != nullptr) return refuse("writes nothing; -o cannot be given with it");
    if (options.play) return refuse("plays nothing; --play cannot be given with it");
    if (songs.empty()) return refuse("needs at least one song");
    return true;
}

}  // namespace

// All positionals count as songs here, so a number after a song path is taken as another path.
// That is why numeric settings reach --info only in their named forms.
int run_info(const Options& options) {
    // With --batch the songs follow it; either way every song is told about.
    std::vector<const char*> songs = options.positionals;
    songs.insert(songs.end(), options.batch_songs.begin(), options.batch_songs.end());
    if (!check_info_options(options, songs)) return 1;
    melkora_settings* settings = melkora_settings_new();
    if (settings == nullptr) {
        std::fprintf(stderr, "melkora: --info: %s\n", std::strerror(ENOMEM));
        return 2;
    }
    // Replayed in command-line order. Results are ignored because take_value_option has already
    // tried each value on a settings object of its own.
    for (const auto& [name, value] : options.settings) melkora_settings_set(settings, name.c_str(), value.c_str());
    int worst = 0;
    if (options.json) std::printf("[");
    bool first = true;
    for (const char* path : songs) {
        melkora_render* render = nullptr;
        // A pipe or standard input is read once, as rendering reads it.
        std::vector<uint8_t> bytes;
        // Three outcomes: -1 means not a stream, so the library opens the path itself; 0 means the
        // bytes are in memory; a positive value is the system error of the failed read, and then
        // neither open call is made and the status stays at song refused.
        const int read_error = song_is_stream(path) ? read_song_stream(path, nullptr, &bytes) : -1;
        int status = MELKORA_ERROR_SONG_REFUSED;
        const std::string read_failure =
            read_error > 0 ? std::string(path) + ": cannot read the song: " + std::strerror(read_error) : "";
        if (read_error == 0)
            status = melkora_render_open_named_memory(bytes.data(), bytes.size(), path, settings, &render);
        else if (read_error < 0)
            status = melkora_render_open_file(path, settings, &render);
        melkora_song_info info{};
        if (status == MELKORA_OK) {
            rehearse(render, path);
            // A rehearsal that failed (the song's second read, memory) leaves no info to print.
            status = melkora_render_info(render, &info);
        }
        // Each song, refused or not, adds one array element, and the separator goes before it: the
        // first gets only a line break, later ones a comma too, so no comma trails the last.
        if (options.json) std::printf("%s\n  ", first ? "" : ",");
        first = false;
        if (status == MELKORA_OK) {
            if (options.json)
                std::fputs(song_info_json(path, info).c_str(), stdout);
            else
                print_text(path, info);
        } else {
            // A failed read has its own message. Otherwise the render object holds the reason, and
            // having no object at all is told as lack of memory. The pointer may belong to the
            // render or to read_failure, so both must outlive its use below.
            const char* why = read_error > 0 ? read_failure.c_str()
                              : render != nullptr ? melkora_render_error(render) : "out of memory";
            std::fflush(stdout);
            std::fprintf(stderr, "melkora: %s\n", why);
            if (options.json) std::fputs(song_error_json(path, why).c_str(), stdout);
        }
        const int code = exit_code(exit_status_of(status));
        worst = code > worst ? code : worst;
        // Freed only after the error text has been printed, and while bytes, which the render may
        // have been opened on, is still alive.
        melkora_render_free(render);
    }
    if (options.json) std::printf("%s]\n", first ? "" : "\n");
    melkora_settings_free(settings);
    return worst;
}
