/*
 * Turns a UTF-8 source text into the bytes a console should show and writes them to its stream.
 * console_vsay, which say wraps, and say_text get their bytes from console_text, which picks the
 * language, applies the quiet filter, encodes the text and keeps the result in the console's
 * cache. say_bytes and say_made write bytes that are already finished. The cache is keyed by
 * source text alone, so a console's language, encoding and quiet have to be set before its first
 * text.
 */
#include "core/console.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#include <langinfo.h>
#endif

#include <cerrno>
#include <clocale>
#include <cstring>

#include "core/console_messages.h"

namespace {

#ifdef _WIN32
// Through UTF-16 with the system's code page 932; a character it lacks
// becomes '?'.
std::string to_cp932(const char* utf8) {
    // A length of -1 makes the counts include the terminating null: a single two-byte character
    // gives a `length` of 3 below, and the resize leaves 2.
    const int wide_length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (wide_length <= 0) return utf8;
    std::wstring wide(static_cast<size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), wide_length);
    const int length = WideCharToMultiByte(932, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return utf8;
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(932, 0, wide.c_str(), -1, out.data(), length, nullptr, nullptr);
    out.resize(static_cast<size_t>(length - 1));
    return out;
}
#else
std::string to_cp932(const char* utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    std::string out;
    size_t in_left = std::strlen(utf8);
    char* in = const_cast<char*>(utf8);
    char buffer[512];
    // Each pass yields at most 512 bytes. E2BIG only means the buffer is full, so the next pass
    // goes on from where iconv left `in`.
    while (in_left > 0) {
        char* o = buffer;
        size_t o_left = sizeof buffer;
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, static_cast<size_t>(o - buffer));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // A character CP932 lacks: keep its byte as it is and go on.
            out.push_back(*in);
            // iconv leaves `in` at the bytes it refused, so without this step the loop would not
            // end.
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}
#endif

// The text as this console writes it, or nullptr when a quiet console
// drops it; valid until the next call.
const char* console_text(Console& console, const char* utf8) {
    const bool as_given = console.language == ConsoleLanguage::Japanese && !console.quiet;
    if (as_given && console.encoding == ConsoleEncoding::Utf8) return utf8;
    ConsoleTextCache& cache = console.cache;
    const auto found = cache.texts.find(std::string_view(utf8));
    if (found != cache.texts.end()) return found->second.dropped ? nullptr : found->second.bytes.c_str();
    ConsoleText made;
    const ConsoleMessage* message = as_given ? nullptr : find_console_message(utf8);
    // A text without a row counts as information. The drop is cached too, which spares the next
    // search.
    made.dropped = console.quiet && (message == nullptr || message->kind == MessageKind::Info);
    const char* text = console.language == ConsoleLanguage::English && message != nullptr ? message->english : utf8;
    if (!made.dropped) made.bytes = console.encoding == ConsoleEncoding::Utf8 ? std::string(text) : to_cp932(text);
    // With 256 texts kept, a further one goes to scratch, which the next uncached text overwrites;
    // hence the pointer's short life.
    ConsoleText& kept = cache.texts.size() < ConsoleTextCache::kCapacity
                            ? cache.texts.emplace(utf8, std::move(made)).first->second
                            : (cache.scratch = std::move(made));
    return kept.dropped ? nullptr : kept.bytes.c_str();
}

FILE* stream_of(const Console& console) { return console.stream != nullptr ? console.stream : stdout; }

}  // namespace

// Trail bytes in code page 932 start at 0x40, so encoding a format cannot bring in a stray '%'
// (0x25).
void console_vsay(Console& console, const char* utf8_format, va_list args) {
    if (console.discard) return;
    // The English form has the Japanese form's conversions in the same order
    // (tests/test_console.cpp checks every row).
    if (const char* format = console_text(console, utf8_format); format != nullptr)
        std::vfprintf(stream_of(console), format, args);
}

void say(Console& console, const char* utf8_format, ...) {
    va_list args;
    va_start(args, utf8_format);
    console_vsay(console, utf8_format, args);
    va_end(args);
}

void say_text(Console& console, const char* utf8) {
    if (console.discard) return;
    if (const char* text = console_text(console, utf8); text != nullptr) std::fputs(text, stream_of(console));
}

void say_bytes(Console& console, const char* bytes, size_t length) {
    if (console.discard || console.quiet) return;
    std::fwrite(bytes, 1, length, stream_of(console));
}

// Quiet is not tested here: the console that made the text has already filtered it.
void say_made(Console& console, const std::string& bytes) {
    if (console.discard) return;
    std::fwrite(bytes.data(), 1, bytes.size(), stream_of(console));
}

// The copy starts with an empty cache and with discard off, even when `like` discards.
Console console_like(const Console& like, FILE* stream) {
    Console made;
    made.encoding = like.encoding;
    made.language = like.language;
    made.quiet = like.quiet;
    made.stream = stream;
    return made;
}

FILE* console_stream(const Console& console) { return stream_of(console); }

ConsoleEncoding console_encoding_from_locale() {
#ifdef _WIN32
    // The console's own code page: UTF-8 (65001) or, as everywhere else, Shift_JIS.
    return GetConsoleOutputCP() == CP_UTF8 ? ConsoleEncoding::Utf8 : ConsoleEncoding::ShiftJis;
#else
    ConsoleEncoding encoding = ConsoleEncoding::ShiftJis;
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
        const char* codeset = nl_langinfo(CODESET);
        if (codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0))
            encoding = ConsoleEncoding::Utf8;
    }
    // Comes after the comparison because setlocale may overwrite the string that nl_langinfo
    // returned.
    std::setlocale(LC_CTYPE, "C");
    return encoding;
#endif
}
