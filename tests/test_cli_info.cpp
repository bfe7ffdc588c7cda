// --info against the render, its JSON over hostile path names, and songs
// from pipes by name, through the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/smf_builder.h"

namespace {

const std::string kSource = MELKORA_SOURCE_DIR;

// A Python for reading the JSON back with a strict parser.
std::string python() {
    // The path compiled in as MELKORA_PYTHON wins and is returned without checking that it runs.
    // Only when it is empty is the system Python tried, and an empty result makes the tests that
    // parse JSON skip themselves.
    const std::string configured = MELKORA_PYTHON;
    if (!configured.empty()) return configured;
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "";
}

// --info --json's output parsed and printed again as ASCII JSON, one song a
// line with sorted keys; "" when it does not parse.
std::string parsed(const std::string& json, const ScratchDir& dir) {
    // The JSON goes through a file, so its raw bytes reach Python unchanged. Each call overwrites
    // the same info.json, and fclose must come before the child starts or buffered output could
    // still be missing from the file.
    const std::string file = dir / "info.json";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(json.data(), 1, json.size(), out);
    std::fclose(out);
    const ChildRun run = run_child(python(), {"-c",
                                              "import json, sys\n"
                                              "for song in json.load(open(sys.argv[1], encoding='utf-8', errors='strict')):\n"
                                              "    print(json.dumps(song, sort_keys=True))\n",
                                              file});
    return run.status == 0 ? run.out : "";
}

std::string hex_of(const std::string& bytes) {
    std::string hex;
    char two[3];
    // The bytes must be unsigned: a signed 0xe9 would be passed as a negative int, print as
    // ffffffe9 and be cut to "ff" by the three-byte buffer, which holds two digits and the
    // terminator.
    for (const unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// The number after `key` in `text`, or -1.
long number_after(const std::string& text, const std::string& key) {
    // The first occurrence of the key counts, so a caller whose key appears more than once has to
    // cut the text down first. strtol stops at the first character that is not a digit, so commas
    // and braces after the number do no harm.
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

TEST(InfoJson, EveryPathNameGivesJsonThatParses) {
    if (python().empty()) GTEST_SKIP() << "skipped: no Python to parse the JSON with";
    ScratchDir dir;
    const std::vector<uint8_t> song = read_file_bytes(kSource + "/examples/demo.mid");
    // Names that are not UTF-8 get one U+FFFD for each bad byte, not one for each broken sequence:
    // the cut-off e3 81 shows two and the encoded surrogate ed a0 80 shows three. Each expected
    // string ends with the closing quote, so it matches the song's own record and not the one
    // whose path ends in ".missing".
    const struct {
        std::string name;
        bool utf8;
        const char* shown;   // how the "path" key ends, escaped as Python's json.dumps does
    } cases[] = {
        {"latin1-\xe9.mid", false, "latin1-\\ufffd.mid\""},
        {"cut-\xe3\x81.mid", false, "cut-\\ufffd\\ufffd.mid\""},
        {"overlong-\xc0\xaf.mid", false, "overlong-\\ufffd\\ufffd.mid\""},
        {"surrogate-\xed\xa0\x80.mid", false, "surrogate-\\ufffd\\ufffd\\ufffd.mid\""},
        {"quote\"back\\slash.mid", true, "quote\\\"back\\\\slash.mid\""},
        {"tab\tline\nend\x01\x7f.mid", true, "tab\\tline\\nend\\u0001\\u007f.mid\""},
        {"\xe6\x97\xa5\xe6\x9c\xac.mid", true, "\\u65e5\\u672c.mid\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex_of(c.name));
        const std::string path = dir / c.name;
        ASSERT_TRUE(write_song_file(path, song));
        // The song, and a missing one beside it (its "error" record names it too).
        const ChildRun run = run_melkora_program({"--info", "--json", path, path + ".missing"});
        // One missing song is enough for status 4, even though the other was read; the output must
        // still be a complete array holding both records.
        EXPECT_EQ(run.status, 4);
        const std::string songs = parsed(run.out, dir);
        ASSERT_FALSE(songs.empty()) << run.out;
        EXPECT_NE(songs.find(c.shown), std::string::npos) << songs;
        EXPECT_NE(songs.find("\"error\": \""), std::string::npos) << songs;
        // The hex covers the whole path, folder included, because the replacement characters lose
        // the original bytes. The closing quote keeps the longer ".missing" path from matching in
        // its place.
        const bool hexed = songs.find("\"path_hex\": \"" + hex_of(path) + "\"") != std::string::npos;
        EXPECT_EQ(hexed, !c.utf8) << songs;
        // This looks for the key with whatever value, so a valid UTF-8 name must have no path_hex
        // in either record, the missing song's included.
        EXPECT_EQ(songs.find("\"path_hex\"") != std::string::npos, !c.utf8) << songs;
    }
}

// What --info says is what the render does: its frames (also with --tail
// auto, where the render ends early), the peaks its report prints, its
// module mode; nothing is written, with or without --batch.
TEST(Info, TellsWhatTheRenderWillDo) {
    if (python().empty()) GTEST_SKIP() << "skipped: no Python to parse the JSON with";
    ScratchDir dir;
    for (const char* name : {"examples/demo.mid", "examples/demo.ray", "tests/fixtures/fm_song.mid"}) {
        // The first element spells out its type because a range-for over a braced list deduces the
        // element type from it; the bare braces after it cannot supply one. The same settings go
        // to the render and to --info, otherwise their frame counts could not be compared.
        for (const std::vector<std::string>& settings : {std::vector<std::string>{}, {"--tail", "auto"}}) {
            SCOPED_TRACE(std::string(name) + (settings.empty() ? "" : " --tail auto"));
            const std::string song = kSource + "/" + name;
            std::vector<std::string> args = {"--no-preview", "-o", dir / "out.wav"};
            args.insert(args.end(), settings.begin(), settings.end());
            args.push_back(song);
            const ChildRun render = run_melkora_program(args);
            ASSERT_EQ(render.status, 0);
            std::vector<std::string> info_args = {"--info", "--json"};
            info_args.insert(info_args.end(), settings.begin(), settings.end());
            info_args.push_back(song);
            const std::string info = parsed(run_melkora_program(info_args).out, dir);
            ASSERT_FALSE(info.empty());
            // The 44 header bytes come off and each frame takes 4 bytes, so a file of 176444 bytes
            // holds 44100 frames.
            const long frames = static_cast<long>(read_file_bytes(dir / "out.wav").size() - 44) / 4;
            EXPECT_EQ(number_after(info, "\"frames\": "), frames);
            const std::string& c = render.out;
            // With sorted keys "counting_pass_peak_voices" comes before "peak_voices", and both
            // hold the same inner names. Cutting here makes number_after read the render's peaks;
            // the opening quote in the search keeps it from stopping inside the longer key.
            const std::string peaks = info.substr(info.find("\"peak_voices\""));
            EXPECT_EQ(number_after(peaks, "\"pulse\": "), number_after(c, "NES PSG="));
            EXPECT_EQ(number_after(peaks, "\"triangle\": "), number_after(c, "TRIANGLE="));
            EXPECT_EQ(number_after(peaks, "\"noise\": "), number_after(c, "NOISE="));
            EXPECT_EQ(number_after(peaks, "\"fm\": "), number_after(c, "OPNA FM="));
            EXPECT_EQ(number_after(peaks, "\"ssg\": "), number_after(c, "SSG="));
            // The label is in Japanese because the render ran without --messages. It is ten
            // characters of three UTF-8 bytes each, hence the 30 skipped below; the mode is the
            // rest of that line.
            const size_t mode = c.find("最終音源処理モード：");
            ASSERT_NE(mode, std::string::npos);
            EXPECT_NE(info.find("\"module_mode\": \"" + c.substr(mode + 30, c.find('\n', mode) - mode - 30) + "\""),
                      std::string::npos);
            EXPECT_NE(info.find("\"counting_pass_peak_voices\": {"), std::string::npos);
        }
    }
    // The FM song shows why both are given: the counting pass plays its melodies on NES.
    const ChildRun text = run_melkora_program({"--info", kSource + "/tests/fixtures/fm_song.mid"});
    EXPECT_NE(text.out.find("peak voices of the render: pulse 0, triangle 0, noise 0, FM 19, SSG 0; of the counting pass: "
                            "pulse 11, triangle 0, noise 5, FM 0, SSG 0"),
              std::string::npos)
        << text.out;

    // --batch informs about every song and writes nothing; what --info cannot do is refused.
    const std::string copy = dir / "copy.mid";
    ASSERT_TRUE(write_song_file(copy, read_file_bytes(kSource + "/examples/demo.mid")));
    const ChildRun batch = run_melkora_program({"--info", "--batch", copy, kSource + "/examples/demo.ray"});
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_NE(batch.out.find(copy + ": SMF format 1"), std::string::npos);
    EXPECT_NE(batch.out.find("demo.ray: RAY"), std::string::npos);
    EXPECT_FALSE(file_exists(copy + ".wav"));
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"--info", "-o", dir / "x.wav", copy}, {"--info", "--play", copy}, {"--json", copy}}) {
        SCOPED_TRACE(refused[1]);
        const ChildRun run = run_melkora_program(refused);
        EXPECT_EQ(run.status, 1);
        // A refusal leaves standard output empty, so a program reading JSON from it never receives
        // message text.
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(file_exists(dir / "x.wav") || file_exists(copy + ".wav"));
    }
}

// The song's own markings, in the text and the JSON, decoded to UTF-8.
TEST(Info, ShowsTheSongsMarkings) {
    if (python().empty()) GTEST_SKIP() << "skipped: no Python to parse the JSON with";
    ScratchDir dir;
    const auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    SmfTrack conductor;
    // The time signature stores its denominator as a power of two, so 3, 2 means 3/4. The key
    // signature's -3 is three flats and the 1 after it means minor, which gives C minor. 600000
    // microseconds a quarter note is 60000000 / 600000 = 100 BPM.
    conductor.meta(0, 0x03, text("Sequence \xe2\x99\xaa"))           // UTF-8
        .meta(0, 0x02, text("(c) 2027 \xa9 Latin"))                  // Latin-1
        .meta(0, 0x01, text("\x93\xfa\x96\x7b"))                     // Shift_JIS
        .meta(0, 0x58, {3, 2, 24, 8})
        .meta(0, 0x59, {static_cast<uint8_t>(-3), 1})
        .tempo(0, 600000)
        .meta(480, 0x06, text("Verse"))
        .meta(480, 0x06, text("Chorus"))
        .end_of_track();
    SmfTrack melody;
    // This track has a name too, yet the title expected below is the conductor's. The lyrics come
    // in two events, the second being Shift_JIS with a line break, so they test the count, the
    // joining and the decoding together.
    melody.meta(0, 0x03, text("Lead")).meta(0, 0x05, text("la")).note_on(0, 0, 69, 100).meta(0, 0x05, text("\x93\xfa\n"))
        .note_off(480, 0, 69).end_of_track();
    const std::string song = dir / "marked.mid";
    ASSERT_TRUE(write_song_file(song, smf_file(1, 480, {conductor, melody})));
    const ChildRun shown = run_melkora_program({"--info", song});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The newlines around each string make it match whole lines, and the two markers in one string
    // also fix their order. The line break inside the lyrics is shown as a space here, so one
    // entry stays on one line; the JSON below keeps it as \n.
    for (const char* line : {"\n  title: Sequence \xe2\x99\xaa\n", "\n  copyright: (c) 2027 \xc2\xa9 Latin\n",
                             "\n  text: \xe6\x97\xa5\xe6\x9c\xac\n", "\n  marker: Verse\n  marker: Chorus\n",
                             "\n  lyrics: 2 events\n  lyrics text: la\xe6\x97\xa5 \n", "\n  tempo: 100.000 BPM (600000 microseconds per quarter note)\n",
                             "\n  time signature: 3/4\n", "\n  key signature: C minor\n"})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
    const std::string json = parsed(run_melkora_program({"--info", "--json", song}).out, dir);
    for (const char* key : {"\"title\": \"Sequence \\u266a\"", "\"copyright\": \"(c) 2027 \\u00a9 Latin\"",
                            "\"texts\": [\"\\u65e5\\u672c\"]", "\"markers\": [\"Verse\", \"Chorus\"]", "\"lyrics\": 2",
                            "\"lyrics_text\": \"la\\u65e5\\n\"", "\"ray\": null",
                            "\"tempo\": 600000", "\"bpm\": 100.0", "\"time_signature\": \"3/4\"",
                            "\"key_signature\": \"C minor\""})
        EXPECT_NE(json.find(key), std::string::npos) << key << "\n" << json;
    // A song without them: nulls and empty lists.
    const std::string plain = parsed(run_melkora_program({"--info", "--json", kSource + "/examples/demo.ray"}).out, dir);
    // Absent markings keep their keys, with null or an empty list, so a reader need not test
    // whether a key exists. The "ray" object can be matched as a single string only because
    // parsed() sorts nested keys as well.
    for (const char* key : {"\"title\": null", "\"texts\": []", "\"tempo\": null", "\"key_signature\": null",
                            "\"lyrics_text\": null",
                            "\"ray\": {\"envelope_bytes\": 22, \"fm_tracks\": 2, \"signature\": \"RAy\", \"ssg_tracks\": 2, "
                            "\"voices\": 1}"})
        EXPECT_NE(plain.find(key), std::string::npos) << key << "\n" << plain;
    EXPECT_NE(run_melkora_program({"--info", kSource + "/examples/demo.ray"})
                  .out.find("\n  RAY header: signature RAy; tracks: 2 FM, 2 SSG; FM voice records: 1; SSG envelope "
                            "area: 22 bytes\n"),
              std::string::npos);
}

// A song from a pipe or a device, given by its name, has no folder to write
// beside: without -o it is refused as "-" is, and nothing lands in /dev.
TEST(Inputs, PipesByNameNeedAnOutputName) {
    ScratchDir dir;
    const std::string song = kSource + "/examples/demo.mid";
    // The single quotes let the shell take paths with spaces; a path that itself contains a single
    // quote would end the quoting early.
    std::string m = "'";
    m += MELKORA_BINARY;
    m += "' --no-preview -q ";
    const std::string fifo = dir / "fifo";
    // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would
    // hang the test. The refusal therefore has to come before the song is read, and the same goes
    // for /dev/zero, which never ends.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string command;
    } cases[] = {
        {"/dev/stdin", "cat '" + song + "' | " + m + "/dev/stdin"},
        {"a FIFO", m + "'" + fifo + "'"},
        {"a FIFO in a batch", m + "--batch '" + song + "' '" + fifo + "'"},
        {"a device", m + "/dev/zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A shell pipeline returns the status of its last command, so in the /dev/stdin case this
        // is the program's status and not that of cat.
        const ChildRun run = run_child("/bin/sh", {"-c", c.command});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("needs -o"), std::string::npos) << run.err;
        EXPECT_FALSE(file_exists("/dev/stdin.wav") || file_exists("/dev/zero.wav") || file_exists(fifo + ".wav"));
        // In the batch case the regular song comes before the FIFO, so this shows that one refused
        // input stops the whole batch before even the good song is written.
        EXPECT_FALSE(file_exists(song + ".wav"));
    }
}

// --batch -o DIR makes every missing level of DIR.
TEST(Batch, MakesEveryMissingLevelOfItsFolder) {
    ScratchDir dir;
    const std::string folder = dir / "a/b/c";
    // With --batch, -o names a folder rather than a file. Each output keeps the song's full name
    // and adds ".wav", so demo.ray becomes demo.ray.wav and would not collide with the output of
    // demo.mid.
    const ChildRun run = run_melkora_program({"--no-preview", "-q", "-o", folder, "--batch", kSource + "/examples/demo.ray"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(file_exists(folder + "/demo.ray.wav"));
}
