// The command line: help text, the reading of the positional numbers, the
// options, the summary, and the output file's header and normalisation.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/help_ja.h"
#include "api/normalise.h"
#include "api/output_file.h"
#include "api/positional.h"
#include "core/settings.h"
#include "support/console_capture.h"
#include "support/program_run.h"
#include "support/smf_builder.h"

namespace {

// The help text as the program must print it, with its numbers filled in.
const char* const kExpectedHelp =
    "melkora.exe input.mid|input.ray [FORCE_NES [SAMPLE_RATE [PSG_VOICES [TRIANGLE_PART [DRUM_PART [APU_NOISES]]]]]\n\n"
    "input.mid(SMF0/1)かinput.ray(PC-98 RAYファイル)を読み取ってinput.mid.wav/input.ray.wavにソフトシンセで出力します。\n"
    "シンセサイザーはNES APUとFM(OPNA仕様)を内蔵しています。FMのSSGはAY-3-8910仕様のDAC出力です。\n"
    "同時再生音数がFORCE_NES音以下の場合にNES APU(ドラムはNESノイズ)を使用し、超えればFM(ドラムもFM)を使用します。\n\n"
    "FORCE_NES  　 再生音数がこの数値以下であればシンセサイザーにNES APUを使用し、超えればFMを使用します。\n"
    "           　 ファミコンでは矩形波2ch、三角波1ch、ノイズ1chの4音が使用されています。\n"
    "           　 シンセサイザーにNES APUを使用したければ255を、FMを使用したければ0を設定してください。\n"
    "           　 省略すると8が設定されます。最大値は255です。無効な値が指定されると4が設定されます。\n"
    "SAMPLE_RATE　 出力ファイルのサンプリングレートです。\n"
    "           　 NES APUではこのサンプリングレートを分周して音を発生しますので、低値では音痴になります。\n"
    "           　 省略すると44100が設定されます。無効な値が指定されると44100が設定されます。\n"
    "NESPSG_VOICES NES PSGシミュレータの矩形波同時発音数です。\n"
    "           　 省略すると32が設定されます。最大値は255です。無効な値が指定されると64が設定されます。\n"
    "TRIANGLE_PART NES三角波を割り当てるMIDIチャンネルです。\n"
    "　　　　　　　NES三角波を使いたくない場合は-1を指定してください。\n"
    "           　 省略すると3が設定されます。無効な値が指定されると3が設定されます。\n"
    "[-]DRUM_PART  ドラムパートのMIDIチャンネルはノイズで再生します。\n"
    "              負の値を指定するとこのチャンネルをドラムパートとして無視します。\n"
    "              ドラムが存在しない場合は0を指定してください。\n"
    "              省略すると10が指定されます。\n"
    "NES_NOISES    NESノイズの最大同時発音数を指定します。省略すると16が指定されます。\n"
    "※注意：SMFフォーマット1の最大再生可能トラック数は256です。\n\n"
    "仕様\n"
    "NES APUシンセサイザー部：\n"
    "　PSG 4duty比　最大同時発音数=255\n"
    "　三角波　最大同時発音数=1\n"
    "　16種×長短周期ノイズ　最大同時発音数=16\n"
    "FMシンセサイザー部：\n"
    "　4オペレータ8アルゴリズムLFO付きFM(OPM DT2追加)　最大同時発音数=255\n"
    "　OPNA SSG PSG+ノイズ(AY-3-8910仕様DAC)　最大同時発音数=255\n";

// Gives the expected bytes for a Japanese console from the same UTF-8 literal, so the help text is
// kept in one place.
std::string to_cp932(const std::string& utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    // A code page 932 character takes at most two bytes and a UTF-8 one at least one, so twice the
    // input length always has room for the result.
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* o = out.data();
    size_t o_left = out.size();
    iconv(cd, &in, &in_left, &o, &o_left);
    iconv_close(cd);
    // iconv lowers o_left by what it writes; the unused rest is cut off here, or the string would
    // end in zero bytes.
    out.resize(out.size() - o_left);
    return out;
}

// A song of exactly one quarter note (22050 frames at 44100 Hz).
std::string write_short_song(const ScratchDir& dir, const std::string& name = "song.mid") {
    SmfTrack t;
    // The times are ticks since the event before: the note starts at 0 and ends 480 ticks later,
    // one quarter at the division of 480 used below. At the default tempo that is half a second.
    t.note_on(0, 0, 69, 100).note_off(480, 0, 69).end_of_track();
    const std::string path = dir.file(name);
    write_song_file(path, smf_file(0, 480, {t}));
    return path;
}

// Builds the number byte by byte, so the host's byte order does not matter: A0 0F 00 00 gives
// 4000. The top byte is widened to unsigned first, because shifting 0x80 or more by 24 would not
// fit an int. Four bytes must exist from `at` on.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

TEST(Help, NoArgumentsPrintsTheHelpTextAndCreatesNothing) {
    ScratchDir dir;
    const ChildRun utf8 = run_melkora_program({});
    EXPECT_EQ(utf8.status, 1);
    EXPECT_EQ(utf8.out, kExpectedHelp);

    // With LANG=C the program writes code page 932 instead of UTF-8.
    const ChildRun sjis = run_melkora_program({}, with_env({"LANG=C"}));
    EXPECT_EQ(sjis.status, 1);
    // This comparison leans on iconv for the expected text; the byte check that follows spells out
    // one heading by hand and so does not depend on it.
    EXPECT_EQ(sjis.out, to_cp932(kExpectedHelp));
    // Line 23, "仕様", in code page 932.
    EXPECT_NE(sjis.out.find("\n\x8e\x64\x97\x6c\n"), std::string::npos);
}

TEST(Options, UnknownOptionIsRefusedWithTheUsageLine) {
    const ChildRun r = run_melkora_program({"--loud", "song.mid"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("--loud"), std::string::npos);
    EXPECT_NE(r.out.find("melkora.exe input.mid|input.ray [FORCE_NES"), std::string::npos);
}

TEST(Options, OutputNamingTheSongItselfIsRefusedBeforeAnythingIsWritten) {
    ScratchDir dir;
    const std::string song = write_short_song(dir);
    const std::vector<uint8_t> before = read_file_bytes(song);
    // The same path is both input and output. Writing would destroy the song while it is still
    // needed, so the test compares its bytes before and after, and also looks for a file under the
    // default output name.
    const ChildRun r = run_melkora_program({"--no-preview", "-o", song, song});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file_bytes(song), before);
    EXPECT_FALSE(file_exists(song + ".wav"));
}

TEST(Options, OutputOptionWritesElsewhere) {
    ScratchDir dir;
    const std::string song = write_short_song(dir);
    const ChildRun r = run_melkora_program({"--no-preview", "-o", dir.file("out.wav"), song});
    EXPECT_EQ(r.status, 0);
    // 44 bytes of header and four bytes per frame, two channels of 16 bits: 88244 bytes in total.
    EXPECT_EQ(read_file_bytes(dir.file("out.wav")).size(), 44u + 4u * 22050u);
    EXPECT_FALSE(file_exists(song + ".wav"));
}

TEST(Arguments, ReadingANumberFollowsPercentD) {
    struct Case {
        const char* text;
        NumberRead kind;
        uint32_t value;
    };
    // Leading blanks and a sign are accepted and reading stops at the first character that is not
    // a digit. Larger numbers keep their low 32 bits: 4294967297 is 2^32 + 1 and becomes 1, and
    // its negative becomes 0xFFFFFFFF.
    const Case cases[] = {
        {"", NumberRead::Blank, 0},           {"  \t", NumberRead::Blank, 0},
        {"abc", NumberRead::Unreadable, 0},   {"-", NumberRead::Unreadable, 0},
        {"+x", NumberRead::Unreadable, 0},    {"12abc", NumberRead::Number, 12},
        {"  -5", NumberRead::Number, static_cast<uint32_t>(-5)},
        {"+7", NumberRead::Number, 7},
        {"4294967297", NumberRead::Number, 1},   // low 32 bits
        {"-4294967297", NumberRead::Number, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(read_number(c.text, &v), c.kind) << c.text;
        // The value counts for a number alone; what a blank or unreadable text leaves in v is not
        // laid down here.
        if (c.kind == NumberRead::Number) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(Arguments, TableOfCasesWithTheirSummary) {
    // The expected fields are in stored form, with channels counted from 0 and -1 for none,
    // whereas the arguments and the summary count from 1.
    struct Case {
        std::vector<std::string> args;   // after the song path
        uint32_t force_nes;
        int32_t rate;
        uint16_t psg;
        int32_t triangle;
        int32_t drum;
        uint16_t noises;
        const char* summary_tail;   // the summary from NES_PSG_VOICES on
    };
    // The summary moves DRUM_PART one away from zero: a stored 9 prints as " 10", -9 as "-10" and
    // -1 as "-2". Rows with nullptr check the parsing alone and start no program, which keeps the
    // table quick.
    const Case cases[] = {
        {{}, 8, 44100, 32, -1, 9, 16, "NES_PSG_VOICES=32\nNES_NOISES=16\nOPNA_FM_VOICES=64\nOPNA_SSG_VOICES=64\nNES_TRIANGLE_PART=0\nDRUM_PART= 10\n"},
        {{"-5"}, 255, 44100, 32, -1, 9, 16, nullptr},
        {{"300"}, 255, 44100, 32, -1, 9, 16, nullptr},
        {{""}, 4, 44100, 32, -1, 9, 16, nullptr},
        {{"abc"}, 8, 44100, 32, -1, 9, 16, nullptr},
        {{"8", "", ""}, 8, 44100, 64, -1, 9, 16, nullptr},
        {{"8", "22050", "-1"}, 8, 22050, 255, -1, 9, 16, nullptr},
        {{"8", "x", "0"}, 8, 44100, 0, -1, 9, 16, nullptr},
        {{"8", "44100", "abc"}, 8, 44100, 32, -1, 9, 16, nullptr},
        {{"8", "44100", "65537"}, 8, 44100, 1, -1, 9, 16, nullptr},
        {{"8", "44100", "32", "0"}, 8, 44100, 32, -1, 9, 16, nullptr},
        {{"8", "44100", "32", "-1"}, 8, 44100, 32, 2, 9, 16, "NES_PSG_VOICES=32\nNES_NOISES=16\nOPNA_FM_VOICES=64\nOPNA_SSG_VOICES=64\nNES_TRIANGLE_PART=3\nDRUM_PART= 10\n"},
        {{"8", "44100", "32", "abc"}, 8, 44100, 32, 2, 9, 16, nullptr},
        {{"8", "44100", "32", ""}, 8, 44100, 32, 2, 9, 16, nullptr},
        {{"8", "44100", "32", "1"}, 8, 44100, 32, 0, 9, 16, nullptr},
        {{"8", "44100", "32", "0", "0"}, 8, 44100, 32, -1, -1, 16, "NES_PSG_VOICES=32\nNES_NOISES=16\nOPNA_FM_VOICES=64\nOPNA_SSG_VOICES=64\nNES_TRIANGLE_PART=0\nDRUM_PART=-2\n"},
        {{"8", "44100", "32", "0", "-1"}, 8, 44100, 32, -1, 0, 16, "NES_PSG_VOICES=32\nNES_NOISES=16\nOPNA_FM_VOICES=64\nOPNA_SSG_VOICES=64\nNES_TRIANGLE_PART=0\nDRUM_PART= 1\n"},
        {{"8", "44100", "32", "0", "-10"}, 8, 44100, 32, -1, -9, 16, "NES_PSG_VOICES=32\nNES_NOISES=16\nOPNA_FM_VOICES=64\nOPNA_SSG_VOICES=64\nNES_TRIANGLE_PART=0\nDRUM_PART=-10\n"},
        {{"8", "44100", "32", "0", "abc"}, 8, 44100, 32, -1, 8, 16, nullptr},
        {{"8", "44100", "32", "0", ""}, 8, 44100, 32, -1, 9, 16, nullptr},
        {{"8", "44100", "32", "0", "10", "20"}, 8, 44100, 32, -1, 9, 16, nullptr},
        {{"8", "44100", "32", "0", "10", "-1"}, 8, 44100, 32, -1, 9, 16, nullptr},
        {{"8", "44100", "32", "0", "10", "15"}, 8, 44100, 32, -1, 9, 15, "NES_PSG_VOICES=32\nNES_NOISES=15\nOPNA_FM_VOICES=64\nOPNA_SSG_VOICES=64\nNES_TRIANGLE_PART=0\nDRUM_PART= 10\n"},
        {{"8", "44100", "32", "0", "10", ""}, 8, 44100, 32, -1, 9, 16, nullptr},
        {{"8", "44100", "32", "0", "10", "16", "ignored"}, 8, 44100, 32, -1, 9, 16, nullptr},
    };
    ScratchDir dir;
    const std::string song = write_short_song(dir);
    for (const Case& c : cases) {
        std::vector<const char*> argv;
        // The pointers refer to the strings inside the table, which outlive the call.
        for (const std::string& a : c.args) argv.push_back(a.c_str());
        RunSettings s;
        // Six numbers are the most that are passed on, so the seventh argument of the last row is
        // dropped here.
        apply_positional_numbers(argv.size() > 6 ? 6 : static_cast<int>(argv.size()), argv.data(), s);
        std::string label;
        for (const std::string& a : c.args) label += "[" + a + "]";
        EXPECT_EQ(s.FORCE_NES, c.force_nes) << label;
        EXPECT_EQ(s.SAMPLE_RATE, c.rate) << label;
        EXPECT_EQ(s.PSG_VOICES, c.psg) << label;
        EXPECT_EQ(s.TRIANGLE_PART, c.triangle) << label;
        EXPECT_EQ(s.DRUM_PART, c.drum) << label;
        EXPECT_EQ(s.NES_NOISES, c.noises) << label;
        // The expected tail begins with SAMPLE_RATE=44100, so a row with a summary has to leave
        // the rate at that value.
        if (c.summary_tail != nullptr) {
            std::vector<std::string> args = {"--no-preview", song};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ChildRun r = run_melkora_program(args);
            EXPECT_EQ(r.status, 0) << label;
            const std::string tail = std::string("SAMPLE_RATE=44100\n") + c.summary_tail;
            // Must stop the test when the output is too short: the subtraction below would wrap
            // around and substr would throw.
            ASSERT_GE(r.out.size(), tail.size()) << label;
            EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << label;
        }
    }
}

namespace {

// The field of positional number `position` (0: FORCE_NES ... 5: APU_NOISES).
int64_t positional_field(const RunSettings& s, int position) {
    // The 64-bit result holds signed and unsigned fields without changing their values, so one
    // comparison serves the six of them.
    switch (position) {
    case 0: return s.FORCE_NES;
    case 1: return s.SAMPLE_RATE;
    case 2: return s.PSG_VOICES;
    case 3: return s.TRIANGLE_PART;
    case 4: return s.DRUM_PART;
    default: return s.NES_NOISES;
    }
}

}  // namespace

// Each positional number on its own, the ones before it given as the numbers
// that keep their defaults: blank, in range, out of range, negative, not a
// number, and beyond 32 bits.
TEST(Arguments, EachPositionalNumberForEveryKindOfArgument) {
    struct Case {
        int position;
        const char* text;
        int64_t value;
    };
    // Numbers beyond 32 bits wrap first and are limited afterwards: 4294967396 is 2^32 + 100, so
    // FORCE_NES gets 100 and not 255. Text that is no number sends the default through the same
    // conversion, so "x" turns the drum default 9 into 8 and the triangle default -1, being
    // negative, into 2.
    const Case cases[] = {
        // FORCE_NES: 255 at most, also for every negative number.
        {0, "", 4}, {0, "   ", 4}, {0, "100", 100}, {0, "255", 255}, {0, "256", 255}, {0, "-1", 255},
        {0, "x", 8}, {0, "4294967396", 100}, {0, "4294967295", 255},
        // SAMPLE_RATE: stored as read, signed; the run refuses what is not 1 or more.
        {1, "", 44100}, {1, " \t", 44100}, {1, "22050", 22050}, {1, "0", 0}, {1, "-8000", -8000},
        {1, "x", 44100}, {1, "4294989346", 22050}, {1, "2147483648", INT32_MIN}, {1, "3000000000", -1294967296},
        // PSG_VOICES: the low 16 bits, then 255 at most.
        {2, "", 64}, {2, "  ", 64}, {2, "7", 7}, {2, "256", 255}, {2, "-1", 255}, {2, "x", 32},
        {2, "4294967303", 7}, {2, "65537", 1},
        // TRIANGLE_PART: 1-based; 0 is none, a negative number and text give channel 3.
        {3, "", 2}, {3, "  ", 2}, {3, "1", 0}, {3, "16", 15}, {3, "17", 16}, {3, "0", -1}, {3, "-1", 2},
        {3, "-100", 2}, {3, "x", 2}, {3, "4294967297", 0}, {3, "2147483648", 2},
        // DRUM_PART: 1-based; 0 gives -1, a negative number is moved one towards 0.
        {4, "", 9}, {4, "  ", 9}, {4, "10", 9}, {4, "1", 0}, {4, "17", 16}, {4, "0", -1}, {4, "-1", 0},
        {4, "-10", -9}, {4, "x", 8}, {4, "4294967306", 9}, {4, "4294967295", 0}, {4, "2147483648", INT32_MIN + 1},
        // APU_NOISES: the low 16 bits, then 16 at most.
        {5, "", 16}, {5, "  ", 16}, {5, "15", 15}, {5, "17", 16}, {5, "-1", 16}, {5, "x", 16},
        {5, "4294967311", 15}, {5, "65536", 0},
    };
    // These are written as a user would type them, so they differ from the stored defaults: "0" is
    // stored as -1 for the triangle and "10" as 9 for the drums.
    const char* const kDefaultTexts[6] = {"8", "44100", "32", "0", "10", "16"};
    const RunSettings defaults;
    for (const Case& c : cases) {
        // Filled up to the tested position and no further. The count passed below must match, as
        // the entries after it are uninitialised.
        const char* argv[6];
        for (int i = 0; i < c.position; ++i) argv[i] = kDefaultTexts[i];
        argv[c.position] = c.text;
        RunSettings s;
        apply_positional_numbers(c.position + 1, argv, s);
        // Looks at the other five fields too, so a number that ends up in the wrong field, or
        // disturbs a later one, is noticed.
        for (int p = 0; p < 6; ++p) {
            EXPECT_EQ(positional_field(s, p), p == c.position ? c.value : positional_field(defaults, p))
                << "position " << c.position << " [" << c.text << "], field " << p;
        }
    }
}

// A blank argument sets its value whatever was there; text that is not a
// number puts the value that was there through the same clamp or conversion
// as a number (SAMPLE_RATE: kept as it is).
TEST(Arguments, PositionalNumbersOverSettingsNotAtTheirDefaults) {
    // Four of these values lie outside what an argument could store or are negative, so it shows
    // whether unreadable text sends the old value through the limits.
    RunSettings start;
    start.FORCE_NES = 300;
    start.SAMPLE_RATE = 8000;
    start.PSG_VOICES = 300;
    start.TRIANGLE_PART = 5;
    start.DRUM_PART = -5;
    start.NES_NOISES = 20;
    struct Case {
        const char* text;
        int64_t values[6];
    };
    // For "x", 300 comes down to 255, 20 to 16, triangle 5 is taken as a channel counted from 1
    // and gives 4, and drum -5 moves to -4. For "3", both channels become 2.
    const Case cases[] = {
        {"x", {255, 8000, 255, 4, -4, 16}},
        {"", {4, 44100, 64, 2, 9, 16}},
        {"3", {3, 3, 3, 2, 2, 3}},
    };
    for (const Case& c : cases) {
        const char* const argv[6] = {c.text, c.text, c.text, c.text, c.text, c.text};
        // A fresh copy for each text, or the second case would start from the results of the
        // first.
        RunSettings s = start;
        apply_positional_numbers(6, argv, s);
        for (int p = 0; p < 6; ++p) EXPECT_EQ(positional_field(s, p), c.values[p]) << "[" << c.text << "], field " << p;
    }
}

TEST(Arguments, SampleRateOfZeroOrLessIsRefusedAndTheOutputRemoved) {
    ScratchDir dir;
    const std::string song = write_short_song(dir);
    // Parsing stores both rates unchanged, as the table above shows for 0 and -8000, so the
    // refusal has to come from the run itself. By then the output may have been opened, hence the
    // check that no file stays behind.
    for (const char* rate : {"0", "-44100"}) {
        const ChildRun r = run_melkora_program({"--no-preview", song, "8", rate});
        EXPECT_EQ(r.status, 1) << rate;
        EXPECT_FALSE(file_exists(song + ".wav")) << rate;
    }
}

TEST(Run, ASongRendersWithTheRunTextsInOrder) {
    ScratchDir dir;
    const std::string song = write_short_song(dir);
    const ChildRun r = run_melkora_program({"--no-preview", song});
    EXPECT_EQ(r.status, 0);
    const std::string& o = r.out;
    const size_t to = o.find(song + ".wavへ出力します。\n");
    const size_t from = o.find(song + "から合成中\n");
    const size_t done = o.find("変換完了。サンプル数=22050、演奏時間=00:00:00\n");
    const size_t volume = o.find("音量調整中...");
    const size_t summary = o.find("\nデフォルト音源=NES PSG\nSAMPLE_RATE=44100\n");
    // A text that is missing gives npos, the largest size_t, which fails the next "less than" in
    // the chain. The summary is last and has no such follower, so it needs its own check at the
    // end.
    EXPECT_EQ(to, 0u);
    EXPECT_LT(to, from);
    EXPECT_LT(from, done);
    EXPECT_LT(done, volume);
    EXPECT_LT(volume, summary);
    EXPECT_NE(summary, std::string::npos);
}

TEST(Run, AValidSongOfNoFramesGivesAHeaderOnlyWav) {
    ScratchDir dir;
    SmfTrack t;
    // Note on and note off share tick 0, so the song is valid but has no length.
    t.note_on(0, 0, 60, 100).note_off(0, 0, 60).end_of_track();
    const std::string song = dir.file("empty.mid");
    write_song_file(song, smf_file(0, 480, {t}));
    const ChildRun r = run_melkora_program({"--no-preview", song});
    EXPECT_EQ(r.status, 0);
    const std::vector<uint8_t> wav = read_file_bytes(song + ".wav");
    ASSERT_EQ(wav.size(), 44u);
    EXPECT_EQ(le32(wav, 40), 0u);
    // The RIFF size counts the file without its first eight bytes: 44 - 8 is 36, with no sample
    // data to add.
    EXPECT_EQ(le32(wav, 4), 36u);
    EXPECT_NE(r.out.find("変換完了。サンプル数=0、演奏時間=00:00:00\n音量調整中...調整完了。\n"), std::string::npos);
    // Both passes are counting passes: each prints the synthesizer it ran with.
    const std::string first = "デフォルト音源=NES\n";
    // The line break right after NES keeps the closing summary, which says "NES PSG", from
    // matching. The second search starts behind the first hit, so two separate lines are required.
    const size_t a = r.out.find(first);
    ASSERT_NE(a, std::string::npos);
    EXPECT_NE(r.out.find(first, a + first.size()), std::string::npos);
}

TEST(Run, PlayingTimeIsHoursMinutesSeconds) {
    // 3723 seconds of silence at 100 Hz: one note of 3723 * 2 quarter notes.
    ScratchDir dir;
    SmfTrack t;
    // Two quarters a second at the default tempo and 480 ticks each. 3723 seconds are 3600 + 120 +
    // 3, so hours, minutes and seconds each get a different digit and a mix-up would show.
    t.note_on(0, 0, 60, 100).note_off(3723u * 2 * 480, 0, 60).end_of_track();
    const std::string song = dir.file("long.mid");
    write_song_file(song, smf_file(0, 480, {t}));
    // A rate of 100 keeps an hour of song down to 372300 frames, about 1.5 MB.
    const ChildRun r = run_melkora_program({"--no-preview", song, "8", "100"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("変換完了。サンプル数=372300、演奏時間=01:02:03\n"), std::string::npos);
}

TEST(OutputFile, HeaderFieldsAndSizes) {
    ScratchDir dir;
    OutputFile file;
    ASSERT_EQ(open_output_file(file, dir.file("x.wav").c_str()), 0);
    int stage = 0;
    // Room for 1500 frames is mapped although 1000 are kept, so the test also covers cutting the
    // file to its final length.
    ASSERT_EQ(map_output_file(file, 1500, &stage), 0);
    write_wav_header(file, 22050);
    // The two length fields are still zero at this point. 22050 is 0x5622, stored low byte first,
    // and the byte rate is 22050 * 4 = 88200, or 0x15888. The 4 and 16 after it are bytes per
    // frame and bits per sample.
    const std::vector<uint8_t> expected_start = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                                 16, 0, 0, 0, 1, 0, 2, 0, 0x22, 0x56, 0, 0, 0x88, 0x58, 1, 0,
                                                 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(file.view, file.view + 44), expected_start);
    // The lengths are filled in once the frame count is known, and before the file is closed off:
    // 4000 bytes of data, and 36 more for the RIFF size.
    finish_wav_header(file, 1000);
    ASSERT_EQ(keep_output_file(file, 1000, nullptr), 0);
    const std::vector<uint8_t> wav = read_file_bytes(dir.file("x.wav"));
    ASSERT_EQ(wav.size(), 44u + 4u * 1000u);
    EXPECT_EQ(le32(wav, 40), 4000u);
    EXPECT_EQ(le32(wav, 4), 4036u);
}

TEST(Normalise, FactorLineAndAppliedFactor) {
    struct Case {
        int16_t peak_sample;
        const char* line;   // nullptr: no factor line
        int16_t scaled;     // the peak sample afterwards
    };
    // The printed factor is 32768 / peak, but the samples are multiplied by the whole part of
    // 32767 / peak. For 10000 that prints 3.2768 and applies 3; for 16384 it prints 2 and applies
    // 1, since 32768 would not fit. A peak of -32768 stays as it is, and silence has no factor,
    // which avoids dividing by zero.
    const Case cases[] = {
        {10000, "音量調整で3.276800倍します。\n", 30000},
        {100, "音量調整で327.679993倍します。\n", 32700},
        {-100, "音量調整で327.679993倍します。\n", -32700},
        {16384, "音量調整で2.000000倍します。\n", 16384},
        {32767, "音量調整で1.000031倍します。\n", 32767},
        {-32768, "音量調整で1.000000倍します。\n", -32768},
        {1, "音量調整で32768.000000倍します。\n", 32767},
        {0, nullptr, 0},
    };
    for (const Case& c : cases) {
        // The other channel gets half the value, so the left sample is sure to be the peak.
        std::vector<StereoFrame> frames = {{0, 0}, {c.peak_sample, static_cast<int16_t>(c.peak_sample / 2)}, {0, 0}};
        ConsoleCapture console;
        normalise_samples(console.console(), frames.data(), 3);
        const std::string expected = std::string("音量調整中...") + (c.line ? c.line : "") + "調整完了。\n";
        EXPECT_EQ(console.text(), expected) << c.peak_sample;
        EXPECT_EQ(frames[1].left, c.scaled) << c.peak_sample;
    }
    ConsoleCapture console;
    // A song without frames may come with a null pointer; both texts are still printed.
    normalise_samples(console.console(), nullptr, 0);
    EXPECT_EQ(console.text(), "音量調整中...調整完了。\n");
}

TEST(Normalise, SweptSideBySideLikeOnOneThread) {
    // A song of several stretches whose peak is in the last, partial one.
    std::mt19937 random(3);
    std::vector<StereoFrame> one(2'000'003);
    for (StereoFrame& f : one)
        f = StereoFrame{static_cast<int16_t>(random() % 1001 - 500), static_cast<int16_t>(random() % 101 - 50)};
    // The noise stays within 500, so this sample alone sets the factor. It is negative, in the
    // right channel and in the second-last frame: a sweep that ignored any of these would arrive
    // at another factor.
    one[one.size() - 2].right = -700;
    // Copied before the first call, because normalising works in place and both runs need the same
    // input.
    std::vector<StereoFrame> several = one;
    std::string texts[2];
    for (int run = 0; run < 2; ++run) {
        ConsoleCapture console;
        EXPECT_TRUE(normalise_samples(console.console(), run == 0 ? one.data() : several.data(), static_cast<uint32_t>(one.size()),
                                      nullptr, run == 0 ? 1 : 6));
        texts[run] = console.text();
    }
    EXPECT_EQ(texts[0], "音量調整中...音量調整で46.811428倍します。\n調整完了。\n");
    EXPECT_EQ(texts[1], texts[0]);
    // 32768 / 700 prints as 46.811428, while the whole 46 is applied and gives -32200.
    EXPECT_EQ(one[one.size() - 2].right, -700 * 46);
    // Compares raw bytes, so a stretch scaled twice, or left out between two threads, would be
    // found wherever it lies.
    EXPECT_EQ(std::memcmp(one.data(), several.data(), one.size() * sizeof(StereoFrame)), 0);
}

TEST(Normalise, StopRequestLeavesTheSamplesAsRendered) {
    std::vector<StereoFrame> frames(200000, StereoFrame{100, -50});
    StopFlag stop;
    // The stop is already requested when the call starts, which makes the result independent of
    // timing.
    stop.reason = 2;
    ConsoleCapture console;
    EXPECT_FALSE(normalise_samples(console.console(), frames.data(), static_cast<uint32_t>(frames.size()), &stop));
    // Neither the factor nor the closing text may appear after a stop.
    EXPECT_EQ(console.text(), "音量調整中...");
    // With a peak of 100 the factor would be 327, so even one scaled frame would stand out as
    // 32700.
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](StereoFrame f) { return f.left == 100 && f.right == -50; }));
}
