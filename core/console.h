// Console text. Every text lives once in the source, as UTF-8 Japanese; it is
// written as Shift_JIS (code page 932), or as UTF-8 where the locale's
// codeset is UTF-8, or in English (core/console_messages.h holds both forms).
// A quiet console writes only warnings and errors. Output is buffered by
// stdio and never flushed per event.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

enum class ConsoleEncoding { ShiftJis, Utf8 };
enum class ConsoleLanguage { Japanese, English };

// A text as the console writes it: translated, encoded, or dropped.
struct ConsoleText {
    std::string bytes;
    bool dropped = false;   // a quiet console does not write it
};

// The texts written so far as the console writes them, keyed by their
// UTF-8 source text, so a caller may reuse a buffer for another text.
struct ConsoleTextCache {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    static constexpr size_t kCapacity = 256;
    std::unordered_map<std::string, ConsoleText, Hash, std::equal_to<>> texts;
    ConsoleText scratch;   // the latest text converted while the cache is full
};

// Where a render's console text goes and how it is encoded. The caller makes
// one and hands it to the passes.
struct Console {
    ConsoleEncoding encoding = ConsoleEncoding::ShiftJis;
    FILE* stream = nullptr;   // stdout while null
    ConsoleTextCache cache;
    bool discard = false;     // nothing is written (a pass that only looks ahead)
    ConsoleLanguage language = ConsoleLanguage::Japanese;
    bool quiet = false;       // only warnings and errors are written
};

// printf-style through `console`; the format is UTF-8 text, the arguments are
// passed as they are.
void console_vsay(Console& console, const char* utf8_format, va_list args);
void say(Console& console, const char* utf8_format, ...) __attribute__((format(printf, 2, 3)));
// Writes a text through `console` without formatting.
void say_text(Console& console, const char* utf8);
// Writes bytes that need no conversion (ASCII); a quiet console drops them.
void say_bytes(Console& console, const char* bytes, size_t length);
// Writes text that a console of the same language, encoding and quietness
// has already made (a failure's text, formatted before it is reported).
void say_made(Console& console, const std::string& bytes);

// A console for text made now and written later: `like`'s language,
// encoding and quietness, writing to `stream`.
Console console_like(const Console& like, FILE* stream);

// Where the console's texts go.
FILE* console_stream(const Console& console);

// The encoding the locale asks for (LC_CTYPE only, so numbers keep '.'):
// UTF-8 where its codeset is UTF-8, Shift_JIS otherwise. It sets the
// process's locale for the moment it reads it, so only a program's start
// calls it.
ConsoleEncoding console_encoding_from_locale();
