// The command line: options (anywhere before "--"), named forms of the
// positional numbers, and the song with its positional numbers.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/console.h"
#include "core/settings.h"

struct Options {
    bool help = false;            // --help, -h: the English help
    bool version = false;
    bool no_preview = false;
    bool play = false;            // play the finished file from start to end
    bool quiet = false;           // -q: no progress line
    bool stats = false;           // renderer statistics on standard error at the end
    bool batch = false;           // every argument after --batch is a song
    bool fm_cache = true;         // --no-fm-cache turns it off
    const char* output = nullptr;
    std::optional<uint32_t> threads;                // -j N
    std::optional<double> tail_seconds;             // --tail SECONDS
    // The song path, then its positional numbers, in the order given.
    std::vector<const char*> positionals;
    std::vector<const char*> batch_songs;
    // Named settings, each the value in RunSettings that the positional
    // number with the same meaning sets; they override the positional ones.
    std::optional<uint32_t> force_nes;              // FORCE_NES
    std::optional<int32_t> sample_rate;             // SAMPLE_RATE
    std::optional<uint16_t> psg_voices;             // PSG_VOICES
    std::optional<int32_t> triangle_part;           // TRIANGLE_PART (0-based, -1 none)
    std::optional<int32_t> drum_part;               // DRUM_PART (0-based, negative: silenced channel)
    std::optional<uint16_t> nes_noises;             // NES_NOISES
};

// Reads the command line. Returns false after printing why on an unknown
// option, an option without its value, or a value out of range.
bool parse_command_line(int argc, char** argv, Options& options, Console& console);

// True when `argument` is read as an option: a '-' followed by a letter or
// by a second '-'. Everything else (a number such as -5, a lone "-", an empty
// argument, a word) is positional.
bool looks_like_option(const char* argument);

// Writes the named settings into `settings`, over what the positional numbers set.
void apply_named_settings(const Options& options, RunSettings& settings);

// The positional numbers a run reads: at most six after the song path. One
// line on standard error names the arguments beyond them, which are ignored.
int positional_number_count(const Options& options);
