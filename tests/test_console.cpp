// Console text conversion: texts are converted by content, so a buffer
// reused for another text is written as that text, in either encoding.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/console.h"

namespace {

// A console writing into memory.
struct MemoryConsole {
    char* data = nullptr;
    size_t size = 0;
    Console console;
    explicit MemoryConsole(ConsoleEncoding encoding) {
        console.encoding = encoding;
        console.stream = open_memstream(&data, &size);
    }
    ~MemoryConsole() {
        std::fclose(console.stream);
        std::free(data);
    }
    std::string text() {
        std::fflush(console.stream);
        return std::string(data, size);
    }
};

}  // namespace

TEST(Console, ReusedBufferIsConvertedByItsContent) {
    MemoryConsole sjis(ConsoleEncoding::ShiftJis);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s", "あ=%d\n");
    say(sjis.console, buffer, 1);
    std::snprintf(buffer, sizeof buffer, "%s", "い=%d\n");
    say(sjis.console, buffer, 2);
    std::snprintf(buffer, sizeof buffer, "%s", "あ\n");
    say_text(sjis.console, buffer);
    EXPECT_EQ(sjis.text(), "\x82\xA0=1\n\x82\xA2=2\n\x82\xA0\n");

    MemoryConsole utf8(ConsoleEncoding::Utf8);
    std::snprintf(buffer, sizeof buffer, "%s", "あ\n");
    say_text(utf8.console, buffer);
    std::snprintf(buffer, sizeof buffer, "%s", "い\n");
    say_text(utf8.console, buffer);
    EXPECT_EQ(utf8.text(), "あ\nい\n");
}

// Past the cache's capacity every further text is still converted.
TEST(Console, TextsBeyondTheCacheCapacityStillConvert) {
    MemoryConsole sjis(ConsoleEncoding::ShiftJis);
    std::string expected;
    char buffer[32];
    for (size_t i = 0; i < ConsoleTextCache::kCapacity + 40; ++i) {
        std::snprintf(buffer, sizeof buffer, "い%zu\n", i);
        say_text(sjis.console, buffer);
        expected += "\x82\xA2" + std::to_string(i) + "\n";
    }
    std::snprintf(buffer, sizeof buffer, "い%d\n", 7);   // a cached text once more
    say_text(sjis.console, buffer);
    expected += "\x82\xA2" "7\n";
    EXPECT_EQ(sjis.text(), expected);
    EXPECT_EQ(sjis.console.cache.texts.size(), ConsoleTextCache::kCapacity);
}
