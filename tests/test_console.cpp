// Console text conversion: texts are converted by content, so a buffer
// reused for another text is written as that text, in either encoding.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/console_messages.h"

namespace {

// A console writing into memory.
struct MemoryConsole {
    // open_memstream keeps the addresses of these two members and updates them at each flush or
    // close, so a MemoryConsole must stay where it was built: a copy would not follow the stream.
    char* data = nullptr;
    size_t size = 0;
    Console console;
    explicit MemoryConsole(ConsoleEncoding encoding) {
        console.encoding = encoding;
        console.stream = open_memstream(&data, &size);
    }
    ~MemoryConsole() {
        // Closing comes first because it can still write to the buffer or move it; the buffer then
        // belongs to the caller and is released with free.
        std::fclose(console.stream);
        std::free(data);
    }
    std::string text() {
        // data and size are only up to date after a flush. The stream stays open, so more can be
        // written and read again later.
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
    // In Shift JIS the two letters are 82 A0 and 82 A2. A conversion remembered by the buffer's
    // address would repeat 82 A0 on the second line, and one that kept the format would print
    // "=%d" again on the third.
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
    // Each number makes a new text, so the last 40 find the cache full and have to be converted
    // without being stored.
    for (size_t i = 0; i < ConsoleTextCache::kCapacity + 40; ++i) {
        std::snprintf(buffer, sizeof buffer, "い%zu\n", i);
        say_text(sjis.console, buffer);
        expected += "\x82\xA2" + std::to_string(i) + "\n";
    }
    std::snprintf(buffer, sizeof buffer, "い%d\n", 7);   // a cached text once more
    say_text(sjis.console, buffer);
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the 7 would become part of \xA2.
    expected += "\x82\xA2" "7\n";
    EXPECT_EQ(sjis.text(), expected);
    // A full cache neither grows nor loses entries, however many texts come after.
    EXPECT_EQ(sjis.console.cache.texts.size(), ConsoleTextCache::kCapacity);
}

namespace {

// The printf conversions of a format in order ("%s", "%02d", "%llu"; "%%" is none).
std::vector<std::string> conversions(const std::string& format) {
    std::vector<std::string> found;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        // Flags, width, precision and length letters are passed over up to the conversion letter,
        // so "%02d" is kept whole. In "%%" the scan stops at the second sign, nothing is stored,
        // and i moves onto it so that it does not start a conversion of its own.
        size_t end = i + 1;
        while (end < format.size() && std::strchr("0123456789.-+ #lhz", format[end]) != nullptr) ++end;
        if (end < format.size() && format[end] != '%') found.push_back(format.substr(i, end - i + 1));
        i = end;
    }
    return found;
}

bool is_ascii(const std::string& text) {
    // The bytes are taken as unsigned because those of a UTF-8 letter are 0x80 or more and would
    // be negative in a signed char, passing the test below. An empty text counts as ASCII.
    for (const unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// The non-ASCII string literals of a C++ source file (adjacent literals joined,
// comments and character literals skipped; escapes kept as written but "\n").
std::vector<std::string> japanese_literals(const std::string& source) {
    std::vector<std::string> found;
    std::string literal;
    // Tells that a literal has been read and may still be continued by another one after white
    // space. Anything else, a comment included, ends it.
    bool open_literal = false;
    for (size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
            while (i < source.size() && source[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
            i = source.find("*/", i + 2);
            if (i == std::string::npos) break;
            ++i;
        } else if (c == '\'') {
            // Character literals are skipped so that '"' does not open a string. A backslash takes
            // the next character with it, which keeps '\'' from ending too early.
            for (++i; i < source.size() && source[i] != '\''; ++i)
                if (source[i] == '\\') ++i;
        } else if (c == '"') {
            for (++i; i < source.size() && source[i] != '"'; ++i) {
                if (source[i] == '\\' && i + 1 < source.size()) {
                    ++i;
                    // An escaped quote is added without ending the string. \n and \r become the
                    // real characters, because the text is looked up as the compiled program holds
                    // it; of other escapes only the character after the backslash is added.
                    literal += source[i] == 'n' ? '\n' : source[i] == 'r' ? '\r' : source[i];
                } else {
                    literal += source[i];
                }
            }
            open_literal = true;
            // Skips the flush below, so "あ" followed by "\n" on the next source line comes out as
            // the single text that the compiler would make of them.
            continue;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        if (open_literal && !is_ascii(literal)) found.push_back(literal);
        literal.clear();
        open_literal = false;
    }
    return found;
}

}  // namespace

// Every row's English form prints the same arguments in the same order, on
// as many lines, in ASCII.
TEST(ConsoleMessages, EnglishFormsMatchTheirJapaneseLineForLine) {
    size_t count = 0;
    const ConsoleMessage* rows = console_messages(&count);
    // Keeps an empty or nearly empty table from passing the loop below without testing anything.
    ASSERT_GT(count, 50u);
    for (size_t i = 0; i < count; ++i) {
        const std::string japanese = rows[i].japanese, english = rows[i].english;
        SCOPED_TRACE(japanese);
        // The same arguments are printed through whichever form is chosen, so a conversion that
        // differs or changes place would read the wrong argument. "Track%d：%ldバイト\n" yields "%d"
        // and "%ld", and its English form must yield the same two.
        EXPECT_EQ(conversions(english), conversions(japanese));
        EXPECT_EQ(std::count(english.begin(), english.end(), '\n'), std::count(japanese.begin(), japanese.end(), '\n'));
        EXPECT_EQ(english.front() == '\n', japanese.front() == '\n');
        EXPECT_TRUE(is_ascii(english));
        // The lookup is compared by address: of two rows with the same Japanese text it can return
        // only one, and the other fails here.
        EXPECT_EQ(find_console_message(japanese), &rows[i]) << "a second row with this text";
    }
}

// A Japanese text printed anywhere in the program has its row: none is left
// untranslated by --messages en or unclassified for -q.
TEST(ConsoleMessages, EveryJapaneseTextOfTheProgramIsInTheCatalogue) {
    const std::string root = MELKORA_SOURCE_DIR;
    size_t checked = 0;
    for (const char* folder : {"core", "channel", "nes", "opna", "midi", "song", "api", "driver"}) {
        const std::string path = root + "/" + folder;
        DIR* dir = opendir(path.c_str());
        ASSERT_NE(dir, nullptr) << path;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // The length test comes first because size() - 4 would wrap around for a short name
            // such as ".." and make substr throw.
            if (name.size() < 4 || (name.substr(name.size() - 4) != ".cpp" && name.substr(name.size() - 2) != ".h")) continue;
            // The catalogue's own literals would merely be found in itself.
            if (name == "console_messages.cpp") continue;
            std::ifstream in(path + "/" + name);
            // The extra parentheses around the first iterator keep the line from being parsed as a
            // function declaration.
            const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (const std::string& literal : japanese_literals(source)) {
                ++checked;
                EXPECT_NE(find_console_message(literal), nullptr) << folder << "/" << name << ": \"" << literal << "\"";
            }
        }
        closedir(dir);
    }
    EXPECT_GT(checked, 50u);
}

// English, quiet, and both: the same text source, filtered and translated.
TEST(ConsoleMessages, LanguageAndQuietnessChooseWhatIsWritten) {
    const struct {
        ConsoleLanguage language;
        bool quiet;
        // Written in UTF-8 for both encodings. When quiet, the track line, the sample rate and the
        // raw "12 " disappear and only the failure remains, in the chosen language.
        const char* expected;
    } cases[] = {
        {ConsoleLanguage::Japanese, false, "Track1：12バイト\nSAMPLE_RATE=8000\n12 SMF/RAYファイルのオープンに失敗しました。エラーコード0x2\n終了します。\n"},
        {ConsoleLanguage::English, false, "Track1: 12 bytes\nSAMPLE_RATE=8000\n12 Could not open the SMF/RAY file. Error code 0x2\nExiting.\n"},
        {ConsoleLanguage::Japanese, true, "SMF/RAYファイルのオープンに失敗しました。エラーコード0x2\n終了します。\n"},
        {ConsoleLanguage::English, true, "Could not open the SMF/RAY file. Error code 0x2\nExiting.\n"},
    };
    for (const ConsoleEncoding encoding : {ConsoleEncoding::Utf8, ConsoleEncoding::ShiftJis}) {
        for (const auto& c : cases) {
            MemoryConsole memory(encoding);
            memory.console.language = c.language;
            memory.console.quiet = c.quiet;
            say(memory.console, "Track%d：%ldバイト\n", 1, 12L);
            say(memory.console, "SAMPLE_RATE=%d\n", 8000);
            say_bytes(memory.console, "12 ", 3);
            // Two lines in one call form one row of the catalogue, so they are translated, and
            // kept or dropped, together.
            say(memory.console, "SMF/RAYファイルのオープンに失敗しました。エラーコード0x%x\n終了します。\n", 2u);
            if (encoding == ConsoleEncoding::ShiftJis) {
                // A second console converts the expected text to Shift JIS, so this compares the
                // choice of texts only; the bytes of the conversion are pinned by the Console
                // tests above.
                MemoryConsole converted(encoding);
                say_text(converted.console, c.expected);
                EXPECT_EQ(memory.text(), converted.text());
            } else {
                EXPECT_EQ(memory.text(), c.expected);
            }
        }
    }
}
