/*
 * Turns argv into an Options structure in a single left-to-right walk, stopping at the first
 * refusal. Each argument is sorted as a batch song, a positional or an option; options are split
 * from an attached value, reduced to one spelling, then handled as value options or plain flags.
 * Named settings are tried out on a temporary library object and stored as text for later replay.
 * messages_language is a separate scan that changes no options, so it can run before the main
 * walk.
 */
#include "driver/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/console.h"
#include "api/melkora.h"
#include "driver/help_ja.h"

namespace {

bool refuse_value(const char* option, const char* why) {
    std::fprintf(stderr, "melkora: %s %s (see melkora --help)\n", option, why);
    return false;
}

// Handles a named option that takes a value; false after printing why. The
// named settings are checked by the library as they come and replayed in
// their order when the song is rendered.
bool take_value_option(const std::string& name, const char* value, Options& options, Console& console) {
    if (name == "-o") {
        options.output = value;
        return true;
    }
    // Skipping the two dashes gives the library's name for the setting: "--rate" becomes "rate".
    // Only -j needs a name of its own.
    const char* setting = name == "-j" ? "threads" : name.c_str() + 2;
    // A fresh object for each option, so the verdict concerns this value alone and nothing carries
    // over from earlier options.
    melkora_settings* check = melkora_settings_new();
    if (check == nullptr) return refuse_value(name.c_str(), std::strerror(ENOMEM));
    const bool taken = melkora_settings_set(check, setting, value) == 0;
    // Copied into a string because the settings object is freed before the message is printed.
    const std::string why = melkora_settings_error(check);
    melkora_settings_free(check);
    if (!taken) {
        if (name == "-j") {
            say(console, "melkora: -j にはスレッド数(1〜1024)が必要です。\n");
            print_usage_line(console);
        }
        return refuse_value(name.c_str(), why.c_str());
    }
    if (name == "-j") options.threads_given = true;
    options.settings.emplace_back(setting, value);
    return true;
}

// Expects the reduced spelling: --output and --jobs are missing from the list because
// parse_command_line has turned them into -o and -j by then. A new option with a value must be
// added here, or it is refused as unknown.
bool takes_value(const std::string& name) {
    for (const char* o : {"-o", "-j", "--synth", "--force-nes", "--rate", "--pulse-voices", "--noise-voices",
                          "--triangle-channel", "--drum-channel", "--tail", "--normalize", "--gain", "--mute", "--solo",
                          "--quality", "--bitrate", "--messages"})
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

// Reading a[1] is valid for a lone "-", where it is the terminator, and an empty argument already
// fails the first test.
bool looks_like_option(const char* a) {
    if (a[0] != '-') return false;
    const char c = a[1];
    return c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool parse_command_line(int argc, char** argv, Options& options, Console& console) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Tested before anything else, so after --batch even "--" or "--json" is stored as a song
        // path. Options for the run must come before it.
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
        // "--name=value" is the same as "--name value", "-j4" as "-j 4".
        std::string name = a;
        const char* value = nullptr;
        if (a[1] == '-') {
            // Splits at the first '=', so the value may contain others. "--rate=" yields an empty
            // value, not a missing one, and the next argument is left alone.
            if (const char* equals = std::strchr(a, '='); equals != nullptr) {
                name.assign(a, static_cast<size_t>(equals - a));
                value = equals + 1;
            }
        } else if ((a[1] == 'o' || a[1] == 'j') && a[2] != '\0') {
            // Only -o and -j accept an attached value. Other short options stay whole, so "-qh" is
            // refused as unknown and not read as two flags.
            name.assign(a, 2);
            value = a + 2;
        }
        if (name == "--output") name = "-o";
        if (name == "--jobs") name = "-j";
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
                // Advancing i consumes the value, so the loop does not see it again.
                // "--triangle-channel -1" works because a dash and a digit do not look like an
                // option. An attached value skips this test, so "--output=-x.wav" can name a file
                // that starts with a dash.
                value = argv[++i];
                // "-o -o v.wav": a missing value, not an output named "-o".
                if (looks_like_option(value)) {
                    std::fprintf(stderr, "melkora: %s needs a value, not the option '%s' (see melkora --help)\n",
                                 name.c_str(), value);
                    return false;
                }
            }
            if (!take_value_option(name, value, options, console)) return false;
            continue;
        }
        // Only flags and unknown names get here, and neither takes a value: "--quiet=1" is
        // refused, showing the argument as typed.
        if (value != nullptr) return refuse_unknown(a, console);
        if (name == "-h" || name == "--help") options.help = true;
        else if (name == "--version") options.version = true;
        else if (name == "--no-preview") options.no_preview = true;
        else if (name == "--play") options.play = true;
        else if (name == "-q" || name == "--quiet") options.quiet = true;
        else if (name == "--stats") options.stats = true;
        else if (name == "--no-fm-cache") options.settings.emplace_back("fm-cache", "off");
        else if (name == "--batch") options.batch = true;
        else if (name == "--info") options.info = true;
        else if (name == "--json") options.json = true;
        else return refuse_unknown(a, console);
    }
    return true;
}

// Starts from Japanese and lets the last --messages win; a value other than "en" selects Japanese.
// The scan prints nothing and ends at "--".
ConsoleLanguage messages_language(int argc, char** argv) {
    ConsoleLanguage language = ConsoleLanguage::Japanese;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const char* value = nullptr;
        if (std::strncmp(argv[i], "--messages=", 11) == 0) value = argv[i] + 11;
        else if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) value = argv[i + 1];
        if (value != nullptr)
            language = std::strcmp(value, "en") == 0 ? ConsoleLanguage::English : ConsoleLanguage::Japanese;
    }
    return language;
}

// Index 0 is the song and 1 to 6 are its numbers, so extras start at index 7. A song with eight
// numbers makes nine positionals: the last two are quoted in the warning and 6 is returned.
// Without positionals the count is 0, not -1.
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
