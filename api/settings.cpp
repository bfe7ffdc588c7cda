// melkora_settings: the command line's settings, set by name or as its
// positional numbers.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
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
    // Refuses a lone "-" and also what strtoll would let through by itself: " 5" and "+5" both
    // fail here.
    if (*p < '0' || *p > '9') return false;
    // strtoll reports overflow through errno and does not reset it on success, so an error left by
    // an earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text, &end, 10);
    // `end` is the first character not taken: "12x" leaves it at 'x' and is refused. *value is
    // stored only past this check, so a refused text leaves the caller's number as it was.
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
    // "1" becomes 0 and "16" becomes 15. A typed "0" is refused instead of turning into -1, so
    // only the word "none" gives -1.
    if (!read_whole_number(value, 1, 16, &n)) return false;
    *index = static_cast<int32_t>(n) - 1;
    return true;
}

// A decimal number: digits with at most one '.', and a '-' first where
// `negative` allows it; no exponent, no blanks, no hexadecimal.
bool read_decimal(const char* value, bool negative, double* out) {
    const char* p = value;
    // This is the one place a '-' can pass; the loop below refuses it, so with `negative` false
    // "-1" fails at its first character.
    if (negative && *p == '-') ++p;
    bool digits = false, point = false;
    for (; *p != '\0'; ++p) {
        // The characters are checked before strtod sees them, because strtod would also take
        // "1e3", "0x10", "inf", "nan" and leading blanks.
        if (*p >= '0' && *p <= '9') digits = true;
        else if (*p == '.' && !point) point = true;
        else return false;
    }
    // "", "-" and "." come through the loop without a digit and are refused; ".5" and "5." are
    // taken.
    if (!digits) return false;
    *out = std::strtod(value, nullptr);
    return true;
}

// "1,2,10": MIDI channels 1-16 as bits 0-15.
bool read_channel_list(const char* value, uint16_t* bits) {
    // Gathered apart from *bits, which is replaced only once the whole list has been read: a bad
    // item changes nothing, and a later list replaces an earlier one instead of adding to it.
    uint16_t set = 0;
    const char* p = value;
    for (;;) {
        const char* end = std::strchr(p, ',');
        // read_whole_number needs a terminated text, so each item is copied out. The copy can
        // throw bad_alloc, which melkora_settings_set catches.
        const std::string item = end != nullptr ? std::string(p, end) : std::string(p);
        long long n = 0;
        // An empty item has no digit, so "", "1," and "1,,2" are all refused. A list that is taken
        // therefore has at least one bit set.
        if (!read_whole_number(item.c_str(), 1, 16, &n)) return false;
        // "1,2,10" gives 0x0001 | 0x0002 | 0x0200 = 0x0203. A channel named twice sets the same
        // bit again.
        set = static_cast<uint16_t>(set | 1u << (n - 1));
        if (end == nullptr) break;
        p = end + 1;
    }
    *bits = set;
    return true;
}

bool read_switch(const char* value, bool* on) {
    if (std::strcmp(value, "on") == 0) *on = true;
    else if (std::strcmp(value, "off") == 0) *on = false;
    else return false;
    return true;
}

// Every name melkora_settings_set takes, in the order the header lists them;
// a name missing here is refused whatever apply_setting knows of it.
constexpr const char* kSettingNames[] = {"synth",        "force-nes", "rate",     "pulse-voices", "noise-voices",
                                         "triangle-channel", "drum-channel", "tail", "threads",    "fm-cache",
                                         "quiet",        "messages",  "normalize", "gain",        "mute",
                                         "solo",         "quality",   "bitrate"};

bool is_setting_name(const char* name) {
    for (const char* known : kSettingNames)
        if (std::strcmp(name, known) == 0) return true;
    return false;
}

// Applies one setting; returns what a bad value needs, or nullptr when it was taken.
const char* apply_setting(melkora_settings& s, const char* name, const char* value, bool* known) {
    *known = is_setting_name(name);
    // The empty text only fills the return value: the caller must look at *known before it reads
    // the result as a complaint about the value.
    if (!*known) return "";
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
        // Writes the same field as "synth", so whichever of the two is set last decides.
        if (!read_whole_number(value, 0, 255, &n)) return "a voice count 0-255";
        run.FORCE_NES = static_cast<uint32_t>(n);
    } else if (std::strcmp(name, "rate") == 0) {
        // The upper bound is the largest int32_t, so the cast below keeps the value. A rate above
        // kMaxSampleRate is taken here, though melkora_settings_rate answers 0 for it.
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
        double seconds = 0;
        if (std::strcmp(value, "auto") == 0) {
            // Until every voice has finished, or this long.
            s.tail_seconds = kAutoTailSeconds;
            // Both branches of "tail" set the seconds and this flag together, so a number given
            // after "auto" ends the waiting for silence, and the reverse.
            run.tail_until_silent = true;
            return nullptr;
        }
        // No sign is allowed, so only the upper limit needs a test; a number too large for a
        // double reads as infinity and fails it too.
        if (!read_decimal(value, false, &seconds) || seconds > 3600.0) return "a number of seconds 0-3600, or auto";
        s.tail_seconds = seconds;
        run.tail_until_silent = false;
    } else if (std::strcmp(name, "threads") == 0) {
        if (!read_whole_number(value, 1, 1024, &n)) return "a thread count 1-1024";
        run.threads = static_cast<uint32_t>(n);
    } else if (std::strcmp(name, "normalize") == 0) {
        if (!read_switch(value, &s.normalize)) return "on or off";
    } else if (std::strcmp(name, "gain") == 0) {
        double db = 0;
        if (!read_decimal(value, true, &db) || db < -100.0 || db > 100.0) return "a gain in dB, -100 to 100";
        s.gain_db = db;
    } else if (std::strcmp(name, "mute") == 0 || std::strcmp(name, "solo") == 0) {
        // Only "mute" and "solo" reach this line, so the first letter is enough to choose the
        // field.
        if (!read_channel_list(value, name[0] == 'm' ? &s.mute : &s.solo))
            return "MIDI channels 1-16, separated by commas";
    } else if (std::strcmp(name, "quality") == 0) {
        if (!read_whole_number(value, 0, 10, &n)) return "a quality 0-10 (higher is better)";
        s.encode.quality = static_cast<int>(n);
    } else if (std::strcmp(name, "bitrate") == 0) {
        if (!read_whole_number(value, 1, 1000, &n)) return "a bit rate in kbps, 1-1000";
        s.encode.bitrate_kbps = static_cast<uint32_t>(n);
    } else if (std::strcmp(name, "fm-cache") == 0) {
        if (!read_switch(value, &run.fm_cache)) return "on or off";
    } else if (std::strcmp(name, "quiet") == 0) {
        if (!read_switch(value, &s.quiet)) return "on or off";
        // The progress line is kept as the opposite of quiet, so "quiet" set to "off" turns it on
        // again.
        run.progress_line = !s.quiet;
    } else if (std::strcmp(name, "messages") == 0) {
        if (std::strcmp(value, "ja") == 0) s.messages = ConsoleLanguage::Japanese;
        else if (std::strcmp(value, "en") == 0) s.messages = ConsoleLanguage::English;
        else return "ja or en";
    } else {
        *known = false;
        // A name listed in kSettingNames but without a branch above ends here as unknown, instead
        // of passing as taken with no effect.
        return "";
    }
    return nullptr;
}

}  // namespace

// Gives nullptr when memory runs out; the caller releases the settings with melkora_settings_free.
melkora_settings* melkora_settings_new(void) { return new (std::nothrow) melkora_settings; }

melkora_settings* melkora_settings_copy(const melkora_settings* settings) {
    // No settings to copy means the defaults, so the caller gets settings of its own either way.
    if (settings == nullptr) return melkora_settings_new();
    try {
        return new melkora_settings(*settings);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void melkora_settings_free(melkora_settings* settings) { delete settings; }

int melkora_settings_set(melkora_settings* settings, const char* name, const char* value) {
    if (settings == nullptr) return MELKORA_ERROR_ARGUMENT;
    try {
        // Cleared before the copy below is taken, so the error text speaks of the latest call only
        // and assigning the copy back cannot bring an old one with it.
        settings->error.clear();
        if (name == nullptr || value == nullptr) {
            settings->error = "needs a name and a value";
            return MELKORA_ERROR_ARGUMENT;
        }
        // The setting is applied to a copy, which replaces the settings only when the value was
        // taken. After a refusal only the error text differs.
        melkora_settings changed = *settings;
        bool known = false;
        const char* wanted = apply_setting(changed, name, value, &known);
        // Tested before `wanted`, because an unknown name also returns a text that is not nullptr.
        if (!known) {
            settings->error = "is not a setting";
            return MELKORA_ERROR_BAD_SETTING;
        }
        if (wanted != nullptr) {
            // "rate" with "0" gives "needs a rate in Hz, 1 or more, not '0'". The setting's name
            // is left out, so a caller who wants it shown puts it in front.
            settings->error = std::string("needs ") + wanted + ", not '" + value + "'";
            return MELKORA_ERROR_BAD_SETTING;
        }
        *settings = changed;
        return MELKORA_OK;
    } catch (const std::bad_alloc&) {
        return MELKORA_ERROR_NO_MEMORY;
    }
}

void melkora_settings_set_positional(melkora_settings* settings, int count, const char* const* numbers) {
    if (settings == nullptr || numbers == nullptr || count <= 0) return;
    // A NULL entry ends the numbers, as it ends an argument vector.
    int given = 0;
    while (given < count && given < 6 && numbers[given] != nullptr) ++given;
    // At most six numbers are passed on, and they go straight into the run settings: nothing is
    // reported back, and the error text stays as it was.
    if (given != 0) apply_positional_numbers(given, numbers, settings->run);
}

const char* melkora_settings_name(unsigned index) {
    // nullptr past the last name lets a caller list them all by counting up from 0 until it comes.
    return index < std::size(kSettingNames) ? kSettingNames[index] : nullptr;
}

const char* melkora_settings_error(const melkora_settings* settings) {
    // The text belongs to the settings: the next melkora_settings_set may change it and
    // melkora_settings_free ends it, so a caller who needs it longer copies it.
    return settings != nullptr ? settings->error.c_str() : "";
}

uint32_t melkora_settings_rate(const melkora_settings* settings) {
    // Without settings the answer is the default rate, taken from a fresh RunSettings.
    const int32_t rate = settings != nullptr ? settings->run.SAMPLE_RATE : RunSettings{}.SAMPLE_RATE;
    // 0 stands for a rate outside 1 to kMaxSampleRate, which the "rate" setting alone does not
    // rule out.
    return rate > 0 && rate <= kMaxSampleRate ? static_cast<uint32_t>(rate) : 0;
}

void melkora_settings_set_progress(melkora_settings* settings,
                                   int (*progress)(uint64_t frames_done, uint64_t frames_total, void* user),
                                   void* user) {
    if (settings == nullptr) return;
    // The function and its user pointer are replaced together, so a new function never meets the
    // old one's pointer. Only the pointer is kept; what it points to stays the caller's.
    settings->callbacks.progress = progress;
    settings->callbacks.progress_user = user;
}

void melkora_settings_set_cancel(melkora_settings* settings, int (*cancelled)(void* user), void* user) {
    if (settings == nullptr) return;
    settings->callbacks.cancelled = cancelled;
    settings->callbacks.cancel_user = user;
}

void melkora_settings_set_console(melkora_settings* settings, FILE* stream, int encoding) {
    if (settings == nullptr) return;
    settings->console_stream = stream;
    // Any number other than MELKORA_CONSOLE_SHIFT_JIS means UTF-8; none is refused.
    settings->console_encoding = encoding == MELKORA_CONSOLE_SHIFT_JIS ? ConsoleEncoding::ShiftJis : ConsoleEncoding::Utf8;
}
