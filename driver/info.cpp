/*
 * Opens each song through the melkora library and prints what it reports to standard output, as a
 * line of text or a JSON object. run_info builds one settings object from the named options, uses
 * it for all the songs, and hands each song's melkora_song_info to print_text or print_json. A
 * song that fails to open is reported on standard error and the loop goes on to the next.
 */
#include "driver/info.h"

#include <cstdio>
#include <string>

#include "api/melkora.h"

namespace {

std::string json_string(const char* text) {
    std::string out = "\"";
    // Read as unsigned char because a signed one would make bytes from 0x80 up negative, and the
    // test for control characters would catch them.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", *p);
            out += escaped;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

const char* format_name(int format) { return format == 2 ? "RAY" : format == 1 ? "SMF format 1" : "SMF format 0"; }
const char* format_key(int format) { return format == 2 ? "ray" : format == 1 ? "smf1" : "smf0"; }

void print_text(const char* path, const melkora_song_info& i) {
    // Rounded down to whole seconds: 3969000 frames at 44100 Hz are 90 seconds, printed as 1:30.
    // The test keeps a rate of 0 from dividing by zero.
    const uint64_t seconds = i.rate != 0 ? i.frames / i.rate : 0;
    std::printf("%s: %s, %u tracks, %llu frames at %u Hz (%llu:%02llu), peak voices: pulse %u, triangle %u, "
                "noise %u, FM %u, SSG %u; melodic channels: %s; module mode %s\n",
                path, format_name(i.format), i.tracks, static_cast<unsigned long long>(i.frames), i.rate,
                static_cast<unsigned long long>(seconds / 60), static_cast<unsigned long long>(seconds % 60),
                i.peak_pulse, i.peak_triangle, i.peak_noise, i.peak_fm, i.peak_ssg,
                i.synth == MELKORA_SYNTH_FM ? "FM" : "NES", i.module_mode);
}

// Ends without a newline because run_info writes what stands between the objects.
void print_json(const char* path, const melkora_song_info& i) {
    std::printf("{\"path\": %s, \"format\": \"%s\", \"tracks\": %u, \"frames\": %llu, \"seconds\": %.3f, "
                "\"rate\": %u, \"synth\": \"%s\", \"peak_voices\": {\"pulse\": %u, \"triangle\": %u, \"noise\": %u, "
                "\"fm\": %u, \"ssg\": %u}, \"module_mode\": \"%s\"}",
                json_string(path).c_str(), format_key(i.format), i.tracks, static_cast<unsigned long long>(i.frames),
                i.rate != 0 ? static_cast<double>(i.frames) / i.rate : 0.0, i.rate,
                i.synth == MELKORA_SYNTH_FM ? "fm" : "nes", i.peak_pulse, i.peak_triangle, i.peak_noise, i.peak_fm,
                i.peak_ssg, i.module_mode);
}

}  // namespace

int run_info(const Options& options) {
    if (options.positionals.empty()) {
        std::fprintf(stderr, "melkora: --info needs at least one song\n");
        return 1;
    }
    melkora_settings* settings = melkora_settings_new();
    if (settings == nullptr) return 2;
    // Applied in command-line order, so a repeated option is set again with its later value.
    for (const auto& [name, value] : options.settings) melkora_settings_set(settings, name.c_str(), value.c_str());
    int worst = 0;
    if (options.json) std::printf("[");
    bool first = true;
    for (const char* path : options.positionals) {
        melkora_render* render = nullptr;
        const int status = melkora_render_open_file(path, settings, &render);
        melkora_song_info info{};
        if (status == MELKORA_OK) melkora_render_info(render, &info);
        // The comma is written before each song but the first, so none is left over before the
        // closing bracket.
        if (options.json) std::printf("%s\n  ", first ? "" : ",");
        first = false;
        if (status == MELKORA_OK) {
            options.json ? print_json(path, info) : print_text(path, info);
        } else {
            // After a failed open render can still be null, and then there is no object to ask for
            // the reason.
            const char* why = render != nullptr ? melkora_render_error(render) : "out of memory";
            // Buffered output of earlier songs goes out first, which keeps the order right when
            // both streams share a terminal.
            std::fflush(stdout);
            std::fprintf(stderr, "melkora: %s\n", why);
            if (options.json)
                std::printf("{\"path\": %s, \"error\": %s}", json_string(path).c_str(), json_string(why).c_str());
        }
        worst = status > worst ? status : worst;
        melkora_render_free(render);
    }
    if (options.json) std::printf("%s]\n", first ? "" : "\n");
    melkora_settings_free(settings);
    return worst;
}
