#include "driver/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/console.h"
#include "driver/cmdline.h"
#include "driver/help_ja.h"

namespace {

// Reads a whole decimal number in [low, high]; no sign other than '-', no
// blanks, nothing after the digits.
bool read_whole_number(const char* text, long long low, long long high, long long* value) {
    if (text == nullptr || *text == '\0') return false;
    const char* p = text;
    if (*p == '-') ++p;
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || n < low || n > high) return false;
    *value = n;
    return true;
}

bool refuse_value(const char* option, const char* value, const char* wanted) {
    std::fprintf(stderr, "melkora: %s needs %s, not '%s' (see melkora --help)\n", option, wanted,
                 value != nullptr ? value : "");
    return false;
}

// A MIDI channel 1..16, or "none"; `none` receives whether it was "none".
bool read_channel(const char* option, const char* value, int32_t* channel, bool* none) {
    *none = value != nullptr && std::strcmp(value, "none") == 0;
    if (*none) return true;
    long long n = 0;
    if (!read_whole_number(value, 1, 16, &n)) return refuse_value(option, value, "a MIDI channel 1-16 or none");
    *channel = static_cast<int32_t>(n);
    return true;
}

// Handles a named option that takes a value; false after printing why.
bool take_value_option(const std::string& name, const char* value, Options& options, Console& console) {
    const char* option = name.c_str();
    long long n = 0;
    if (name == "-o") {
        options.output = value;
    } else if (name == "-j") {
        // Read as "%d" reads, as the positional numbers are.
        uint32_t threads = 0;
        if (read_number(value, &threads) != NumberRead::Number || static_cast<int32_t>(threads) < 1 || threads > 1024) {
            say(console, "melkora: -j にはスレッド数(1〜1024)が必要です。\n");
            print_usage_line(console);
            return refuse_value(option, value, "a thread count 1-1024");
        }
        options.threads = threads;
    } else if (name == "--synth") {
        // The synthesizer choice is the polyphony threshold FORCE_NES: NES up
        // to 255 voices (always), FM above 0 (always), or the default 8.
        if (std::strcmp(value, "nes") == 0) options.force_nes = 255;
        else if (std::strcmp(value, "fm") == 0) options.force_nes = 0;
        else if (std::strcmp(value, "auto") == 0) options.force_nes = 8;
        else return refuse_value(option, value, "nes, fm or auto");
    } else if (name == "--force-nes") {
        if (!read_whole_number(value, 0, 255, &n)) return refuse_value(option, value, "a voice count 0-255");
        options.force_nes = static_cast<uint32_t>(n);
    } else if (name == "--rate") {
        if (!read_whole_number(value, 1, 0x7FFFFFFF, &n)) return refuse_value(option, value, "a rate in Hz, 1 or more");
        options.sample_rate = static_cast<int32_t>(n);
    } else if (name == "--pulse-voices") {
        if (!read_whole_number(value, 0, 255, &n)) return refuse_value(option, value, "a voice count 0-255");
        options.psg_voices = static_cast<uint16_t>(n);
    } else if (name == "--noise-voices") {
        if (!read_whole_number(value, 0, 16, &n)) return refuse_value(option, value, "a voice count 0-16");
        options.nes_noises = static_cast<uint16_t>(n);
    } else if (name == "--triangle-channel") {
        int32_t channel = 0;
        bool none = false;
        if (!read_channel(option, value, &channel, &none)) return false;
        // As the positional TRIANGLE_PART: channel n is index n - 1; none is -1.
        options.triangle_part = none ? -1 : channel - 1;
    } else if (name == "--drum-channel") {
        int32_t channel = 0;
        bool none = false;
        if (!read_channel(option, value, &channel, &none)) return false;
        // As the positional DRUM_PART: channel n is index n - 1; none is the
        // positional 0, stored -1, which also silences MIDI channel 2.
        options.drum_part = none ? -1 : channel - 1;
    } else if (name == "--tail") {
        char* end = nullptr;
        const double seconds = value[0] != '\0' ? std::strtod(value, &end) : -1.0;
        if (end == nullptr || *end != '\0' || !(seconds >= 0.0 && seconds <= 3600.0))
            return refuse_value(option, value, "a number of seconds 0-3600");
        options.tail_seconds = seconds;
    } else {
        return false;
    }
    return true;
}

bool takes_value(const std::string& name) {
    for (const char* o : {"-o", "-j", "--synth", "--force-nes", "--rate", "--pulse-voices", "--noise-voices",
                          "--triangle-channel", "--drum-channel", "--tail"})
        if (name == o) return true;
    return false;
}

bool refuse_unknown(const char* argument, Console& console) {
    say(console, "melkora: 不明なオプションです: %s\n", argument);
    print_usage_line(console);
    std::fprintf(stderr, "melkora: unknown option '%s' (see melkora --help)\n", argument);
    return false;
}

}  // namespace

bool looks_like_option(const char* a) {
    if (a[0] != '-') return false;
    const char c = a[1];
    return c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool parse_command_line(int argc, char** argv, Options& options, Console& console) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (options.batch) {
            options.batch_songs.push_back(a);
            continue;
        }
        if (options_ended || !looks_like_option(a)) {
            options.positionals.push_back(a);
            continue;
        }
        if (std::strcmp(a, "--") == 0) {
            options_ended = true;
            continue;
        }
        // "--name=value" is the same as "--name value".
        std::string name = a;
        const char* value = nullptr;
        if (a[1] == '-') {
            if (const char* equals = std::strchr(a, '='); equals != nullptr) {
                name.assign(a, static_cast<size_t>(equals - a));
                value = equals + 1;
            }
        }
        if (takes_value(name)) {
            if (value == nullptr) {
                if (i + 1 >= argc) {
                    if (name == "-o") {
                        say(console, "melkora: -o には出力ファイル名が必要です。\n");
                        print_usage_line(console);
                    } else if (name == "-j") {
                        say(console, "melkora: -j にはスレッド数(1〜1024)が必要です。\n");
                        print_usage_line(console);
                    }
                    std::fprintf(stderr, "melkora: %s needs a value (see melkora --help)\n", name.c_str());
                    return false;
                }
                value = argv[++i];
            }
            if (!take_value_option(name, value, options, console)) return false;
            continue;
        }
        if (value != nullptr) return refuse_unknown(a, console);
        if (name == "-h" || name == "--help") options.help = true;
        else if (name == "--version") options.version = true;
        else if (name == "--no-preview") options.no_preview = true;
        else if (name == "--play") options.play = true;
        else if (name == "-q" || name == "--quiet") options.quiet = true;
        else if (name == "--stats") options.stats = true;
        else if (name == "--no-fm-cache") options.fm_cache = false;
        else if (name == "--batch") options.batch = true;
        else return refuse_unknown(a, console);
    }
    return true;
}

void apply_named_settings(const Options& options, RunSettings& s) {
    if (options.force_nes) s.FORCE_NES = *options.force_nes;
    if (options.sample_rate) s.SAMPLE_RATE = *options.sample_rate;
    if (options.psg_voices) s.PSG_VOICES = *options.psg_voices;
    if (options.triangle_part) s.TRIANGLE_PART = *options.triangle_part;
    if (options.drum_part) s.DRUM_PART = *options.drum_part;
    if (options.nes_noises) s.NES_NOISES = *options.nes_noises;
}

int positional_number_count(const Options& options) {
    const int numbers = options.positionals.empty() ? 0 : static_cast<int>(options.positionals.size()) - 1;
    if (numbers <= 6) return numbers;
    std::string extra;
    for (size_t i = 7; i < options.positionals.size(); ++i) {
        extra += i == 7 ? "'" : " '";
        extra += options.positionals[i];
        extra += "'";
    }
    std::fprintf(stderr, "melkora: warning: ignoring %d argument%s after APU_NOISES: %s\n", numbers - 6,
                 numbers - 6 == 1 ? "" : "s", extra.c_str());
    return 6;
}
