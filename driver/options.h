// The command line: options (anywhere before "--"), named forms of the
// positional numbers, and the song with its positional numbers.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/console.h"

struct Options {
    bool help = false;            // --help, -h: the English help
    bool version = false;
    bool no_preview = false;
    bool play = false;            // play the finished file from start to end
    bool quiet = false;           // -q: only warnings and errors
    bool stats = false;           // renderer statistics on standard error at the end
    bool batch = false;           // every argument after --batch is a song
    bool info = false;            // --info: what the counting pass finds in each song, no output
    bool json = false;            // --info as JSON
    const char* output = nullptr;
    bool threads_given = false;                     // -j N
    // The song path, then its positional numbers, in the order given.
    std::vector<const char*> positionals;
    std::vector<const char*> batch_songs;
    // The named settings in the order given, as the library names them
    // (-j is "threads", --no-fm-cache "fm-cache" "off"); each was checked
    // when read, and they override the positional numbers.
    std::vector<std::pair<std::string, std::string>> settings;
};

// Reads the command line. Returns false after printing why on an unknown
// option, an option without its value, or a value out of range.
bool parse_command_line(int argc, char** argv, Options& options, Console& console);

// True when `argument` is read as an option: a '-' followed by a letter or
// by a second '-'. Everything else (a number such as -5, a lone "-", an empty
// argument, a word) is positional.
bool looks_like_option(const char* argument);

// The console's language as --messages asks for it, read before the rest of
// the command line so that its refusals are printed in it too.
ConsoleLanguage messages_language(int argc, char** argv);

// The positional numbers a run reads: at most six after the song path. One
// line on standard error names the arguments beyond them, which are ignored.
int positional_number_count(const Options& options);
