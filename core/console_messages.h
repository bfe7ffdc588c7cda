// The console's texts in their two languages. Every Japanese text printed
// through a Console is a row of the catalogue, keyed by its exact UTF-8
// bytes, with its English form (the same lines, the same conversions in
// the same order) and its kind, which a quiet console filters on. Texts
// that are not rows (numbers, ASCII lines such as "SAMPLE_RATE=%d\n") are
// the same in both languages and count as information.
#pragma once
#include <cstddef>
#include <string_view>

enum class MessageKind { Info, Warning, Error };

struct ConsoleMessage {
    const char* japanese;
    const char* english;
    MessageKind kind;
};

// The row whose Japanese text is `japanese`, or nullptr.
const ConsoleMessage* find_console_message(std::string_view japanese);

// Every row, for the tests.
const ConsoleMessage* console_messages(size_t* count);
