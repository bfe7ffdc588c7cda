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

namespace {

#ifdef _WIN32
// Through UTF-16 with the system's code page 932; a character it lacks
// becomes '?'.
std::string to_cp932(const char* utf8) {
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
    while (in_left > 0) {
        char* o = buffer;
        size_t o_left = sizeof buffer;
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, static_cast<size_t>(o - buffer));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // A character CP932 lacks: keep its byte as it is and go on.
            out.push_back(*in);
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}
#endif

// The text in the console's encoding; valid until the next call.
const char* console_text(Console& console, const char* utf8) {
    if (console.encoding == ConsoleEncoding::Utf8) return utf8;
    ConsoleTextCache& cache = console.cache;
    const auto found = cache.texts.find(std::string_view(utf8));
    if (found != cache.texts.end()) return found->second.c_str();
    if (cache.texts.size() < ConsoleTextCache::kCapacity)
        return cache.texts.emplace(utf8, to_cp932(utf8)).first->second.c_str();
    cache.scratch = to_cp932(utf8);
    return cache.scratch.c_str();
}

FILE* stream_of(const Console& console) { return console.stream != nullptr ? console.stream : stdout; }

}  // namespace

void console_vsay(Console& console, const char* utf8_format, va_list args) {
    if (console.discard) return;
    std::vfprintf(stream_of(console), console_text(console, utf8_format), args);
}

void say(Console& console, const char* utf8_format, ...) {
    va_list args;
    va_start(args, utf8_format);
    console_vsay(console, utf8_format, args);
    va_end(args);
}

void say_text(Console& console, const char* utf8) {
    if (console.discard) return;
    std::fputs(console_text(console, utf8), stream_of(console));
}

void say_bytes(Console& console, const char* bytes, size_t length) {
    if (console.discard) return;
    std::fwrite(bytes, 1, length, stream_of(console));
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
    std::setlocale(LC_CTYPE, "C");
    return encoding;
#endif
}
