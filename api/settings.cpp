// melkora_settings: the command line's settings, set by name or as its
// positional numbers.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/melkora.h"
#include "api/positional.h"
#include "api/records.h"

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

// A MIDI channel 1..16 as its 0-based index, or "none" as -1 (which, as the
// positional DRUM_PART's 0, also silences MIDI channel 2 when it is the drum channel).
bool read_channel(const char* value, int32_t* index) {
    if (std::strcmp(value, "none") == 0) {
        *index = -1;
        return true;
    }
    long long n = 0;
    if (!read_whole_number(value, 1, 16, &n)) return false;
    *index = static_cast<int32_t>(n) - 1;
    return true;
}

bool read_switch(const char* value, bool* on) {
    if (std::strcmp(value, "on") == 0) *on = true;
    else if (std::strcmp(value, "off") == 0) *on = false;
    else return false;
    return true;
}

// Applies one setting; returns what a bad value needs, or nullptr when it was taken.
const char* apply_setting(melkora_settings& s, const char* name, const char* value, bool* known) {
    *known = true;
    RunSettings& run = s.run;
    long long n = 0;
    if (std::strcmp(name, "synth") == 0) {
        // The synthesizer choice is the polyphony threshold FORCE_NES: NES up
        // to 255 voices (always), FM above 0 (always), or the default 8.
        if (std::strcmp(value, "nes") == 0) run.FORCE_NES = 255;
        else if (std::strcmp(value, "fm") == 0) run.FORCE_NES = 0;
        else if (std::strcmp(value, "auto") == 0) run.FORCE_NES = 8;
        else return "nes, fm or auto";
    } else if (std::strcmp(name, "force-nes") == 0) {
        if (!read_whole_number(value, 0, 255, &n)) return "a voice count 0-255";
        run.FORCE_NES = static_cast<uint32_t>(n);
    } else if (std::strcmp(name, "rate") == 0) {
        if (!read_whole_number(value, 1, 0x7FFFFFFF, &n)) return "a rate in Hz, 1 or more";
        run.SAMPLE_RATE = static_cast<int32_t>(n);
    } else if (std::strcmp(name, "pulse-voices") == 0) {
        if (!read_whole_number(value, 0, 255, &n)) return "a voice count 0-255";
        run.PSG_VOICES = static_cast<uint16_t>(n);
    } else if (std::strcmp(name, "noise-voices") == 0) {
        if (!read_whole_number(value, 0, 16, &n)) return "a voice count 0-16";
        run.NES_NOISES = static_cast<uint16_t>(n);
    } else if (std::strcmp(name, "triangle-channel") == 0) {
        if (!read_channel(value, &run.TRIANGLE_PART)) return "a MIDI channel 1-16 or none";
    } else if (std::strcmp(name, "drum-channel") == 0) {
        if (!read_channel(value, &run.DRUM_PART)) return "a MIDI channel 1-16 or none";
    } else if (std::strcmp(name, "tail") == 0) {
        char* end = nullptr;
        const double seconds = value[0] != '\0' ? std::strtod(value, &end) : -1.0;
        if (end == nullptr || *end != '\0' || !(seconds >= 0.0 && seconds <= 3600.0)) return "a number of seconds 0-3600";
        s.tail_seconds = seconds;
    } else if (std::strcmp(name, "threads") == 0) {
        // Read as "%d" reads, as the positional numbers are.
        uint32_t threads = 0;
        if (read_number(value, &threads) != NumberRead::Number || static_cast<int32_t>(threads) < 1 || threads > 1024)
            return "a thread count 1-1024";
        run.threads = threads;
    } else if (std::strcmp(name, "fm-cache") == 0) {
        if (!read_switch(value, &run.fm_cache)) return "on or off";
    } else if (std::strcmp(name, "quiet") == 0) {
        bool quiet = false;
        if (!read_switch(value, &quiet)) return "on or off";
        run.progress_line = !quiet;
    } else {
        *known = false;
        return "";
    }
    return nullptr;
}

}  // namespace

melkora_settings* melkora_settings_new(void) { return new (std::nothrow) melkora_settings; }

melkora_settings* melkora_settings_copy(const melkora_settings* settings) {
    if (settings == nullptr) return melkora_settings_new();
    try {
        return new melkora_settings(*settings);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void melkora_settings_free(melkora_settings* settings) { delete settings; }

int melkora_settings_set(melkora_settings* settings, const char* name, const char* value) {
    if (settings == nullptr) return 1;
    try {
        settings->error.clear();
        if (name == nullptr || value == nullptr) {
            settings->error = "needs a name and a value";
            return 1;
        }
        melkora_settings changed = *settings;
        bool known = false;
        const char* wanted = apply_setting(changed, name, value, &known);
        if (!known) {
            settings->error = "is not a setting";
            return 1;
        }
        if (wanted != nullptr) {
            settings->error = std::string("needs ") + wanted + ", not '" + value + "'";
            return 1;
        }
        *settings = changed;
        return 0;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

void melkora_settings_set_positional(melkora_settings* settings, int count, const char* const* numbers) {
    if (settings == nullptr || numbers == nullptr || count <= 0) return;
    apply_positional_numbers(count < 6 ? count : 6, numbers, settings->run);
}

const char* melkora_settings_error(const melkora_settings* settings) {
    return settings != nullptr ? settings->error.c_str() : "";
}

uint32_t melkora_settings_rate(const melkora_settings* settings) {
    const int32_t rate = settings != nullptr ? settings->run.SAMPLE_RATE : RunSettings{}.SAMPLE_RATE;
    return rate > 0 && rate <= kMaxSampleRate ? static_cast<uint32_t>(rate) : 0;
}

void melkora_settings_set_progress(melkora_settings* settings,
                                   int (*progress)(uint64_t frames_done, uint64_t frames_total, void* user),
                                   void* user) {
    if (settings == nullptr) return;
    settings->progress = progress;
    settings->progress_user = user;
}

void melkora_settings_set_cancel(melkora_settings* settings, int (*cancelled)(void* user), void* user) {
    if (settings == nullptr) return;
    settings->cancelled = cancelled;
    settings->cancel_user = user;
}

void melkora_settings_set_console(melkora_settings* settings, FILE* stream, int encoding) {
    if (settings == nullptr) return;
    settings->console_stream = stream;
    settings->console_encoding = encoding == MELKORA_CONSOLE_SHIFT_JIS ? ConsoleEncoding::ShiftJis : ConsoleEncoding::Utf8;
}
