// Console text. Every text lives once in the source, as UTF-8; it is written
// as Shift_JIS (code page 932), or as UTF-8 where the locale's codeset is
// UTF-8. Output is buffered by stdio and never flushed per event.
#pragma once
#include <cstddef>
#include <cstdio>

enum class ConsoleEncoding { ShiftJis, Utf8 };

// Chooses the encoding from the locale (LC_CTYPE only, so numbers keep '.').
void console_init();
void console_set_encoding(ConsoleEncoding encoding);
ConsoleEncoding console_encoding();
// Where the texts go; stdout unless a test redirects it.
void console_set_stream(FILE* stream);
FILE* console_stream();

// printf-style; the format is UTF-8 text, the arguments are passed as they are.
void say(const char* utf8_format, ...) __attribute__((format(printf, 1, 2)));
// Writes a text without formatting.
void say_text(const char* utf8);
// Writes bytes that need no conversion (ASCII).
void say_bytes(const char* bytes, size_t length);

// The text converted to the console encoding (for tests and for callers that
// build their own lines).
const char* console_text(const char* utf8);
