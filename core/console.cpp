#include "core/console.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

ConsoleEncoding g_encoding = ConsoleEncoding::ShiftJis;
FILE* g_stream = nullptr;

// Converted texts, keyed by the address of their UTF-8 literal.
struct CachedText {
    const char* key;
    std::string text;
};
constexpr int kCacheSize = 256;
CachedText g_cache[kCacheSize];
int g_cached = 0;
std::string g_scratch;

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

}  // namespace

void console_init() {
    const char* set = std::setlocale(LC_CTYPE, "");
    g_encoding = ConsoleEncoding::ShiftJis;
    if (set != nullptr) {
        const char* codeset = nl_langinfo(CODESET);
        if (codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0))
            g_encoding = ConsoleEncoding::Utf8;
    }
    std::setlocale(LC_CTYPE, "C");
}

void console_set_encoding(ConsoleEncoding encoding) {
    if (encoding != g_encoding) g_cached = 0;
    g_encoding = encoding;
}

ConsoleEncoding console_encoding() { return g_encoding; }

void console_set_stream(FILE* stream) { g_stream = stream; }

FILE* console_stream() { return g_stream != nullptr ? g_stream : stdout; }

const char* console_text(const char* utf8) {
    if (g_encoding == ConsoleEncoding::Utf8) return utf8;
    for (int i = 0; i < g_cached; ++i)
        if (g_cache[i].key == utf8) return g_cache[i].text.c_str();
    if (g_cached < kCacheSize) {
        g_cache[g_cached] = CachedText{utf8, to_cp932(utf8)};
        return g_cache[g_cached++].text.c_str();
    }
    g_scratch = to_cp932(utf8);
    return g_scratch.c_str();
}

void say(const char* utf8_format, ...) {
    const char* format = console_text(utf8_format);
    va_list args;
    va_start(args, utf8_format);
    std::vfprintf(console_stream(), format, args);
    va_end(args);
}

void say_text(const char* utf8) { std::fputs(console_text(utf8), console_stream()); }

void say_bytes(const char* bytes, size_t length) { std::fwrite(bytes, 1, length, console_stream()); }
