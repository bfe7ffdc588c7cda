// The command line's option forms, -q, and --messages, through the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/scratch_dir.h"

namespace {

const std::string kSong = std::string(MELKORA_SOURCE_DIR) + "/examples/demo.mid";
const std::string kRaySong = std::string(MELKORA_SOURCE_DIR) + "/examples/demo.ray";

}  // namespace

// Each attached or long form writes what its separate short form writes; an
// argument the positional rule reads as a number stays a number.
TEST(OptionForms, AttachedAndLongFormsAreTheShortForms) {
    ScratchDir dir;
    const std::string reference = dir / "reference.wav";
    ASSERT_EQ(run_melkora_program({"--no-preview", "-j", "2", "-o", reference, kSong, "0"}).status, 0);
    const std::vector<uint8_t> expected = read_file_bytes(reference);
    const std::string out = dir / "out.wav";
    const std::vector<std::vector<std::string>> forms = {
        {"-j2", "-o", out, kSong, "0"},
        {"-j", "2", "-o" + out, kSong, "0"},
        {"--jobs", "2", "--output", out, kSong, "0"},
        {"--jobs=2", "--output=" + out, kSong, "0"},
        {"-j2", "-o" + out, kSong, "--", "0"},
        {"--quiet", "-j2", "--output", out, "--synth=fm", kSong},
    };
    for (const auto& form : forms) {
        std::string shown;
        for (const auto& a : form) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = {"--no-preview"};
        args.insert(args.end(), form.begin(), form.end());
        const ChildRun run = run_melkora_program(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file_bytes(out), expected);
        std::remove(out.c_str());
    }
    // "-5" is a number (FORCE_NES), not an option; "-j0", "-jx" and "--jobs" without a value are refused.
    ASSERT_EQ(run_melkora_program({"--no-preview", "-o", out, kSong, "-5"}).status, 0);
    ASSERT_EQ(run_melkora_program({"--no-preview", "-o", reference, kSong, "255"}).status, 0);
    EXPECT_EQ(read_file_bytes(out), read_file_bytes(reference));
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"-j0", kSong}, {"-jx", kSong}, {kSong, "--jobs"},
                                                {"--output", kSong}, {"-x4", kSong}}) {
        SCOPED_TRACE(bad[0]);
        EXPECT_EQ(run_melkora_program(bad).status, 1);
    }
}

// --messages en: the console text of --messages ja (the default), line for
// line, in English; -q on top leaves the warnings and errors.
TEST(Messages, EnglishConsoleIsTheJapaneseLineForLine) {
    ScratchDir dir;
    for (const std::string& song : {kSong, kRaySong}) {
        SCOPED_TRACE(song);
        const ChildRun japanese = run_melkora_program({"--no-preview", "-o", dir / "ja.wav", song});
        const ChildRun asked = run_melkora_program({"--no-preview", "--messages", "ja", "-o", dir / "ja.wav", song});
        const ChildRun english = run_melkora_program({"--no-preview", "--messages=en", "-o", dir / "en.wav", song});
        ASSERT_EQ(english.status, 0);
        EXPECT_EQ(asked.out, japanese.out);
        EXPECT_EQ(read_file_bytes(dir / "ja.wav"), read_file_bytes(dir / "en.wav"));
        EXPECT_EQ(std::count(english.out.begin(), english.out.end(), '\n'),
                  std::count(japanese.out.begin(), japanese.out.end(), '\n'));
        EXPECT_EQ(std::count(english.out.begin(), english.out.end(), '\r'),
                  std::count(japanese.out.begin(), japanese.out.end(), '\r'));
        EXPECT_TRUE(std::all_of(english.out.begin(), english.out.end(), [](char c) { return (c & 0x80) == 0; }));
        EXPECT_NE(english.out.find("Conversion done. Samples="), std::string::npos);
        EXPECT_NE(english.out.find("Adjusting the volume..."), std::string::npos);
    }
    // Refusals and the help text, in English too.
    const ChildRun unknown = run_melkora_program({"--messages", "en", "--bogus", kSong});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out.find("melkora: unknown option: --bogus\n"), 0u) << unknown.out;
    const ChildRun help = run_melkora_program({"--messages", "en"});
    const ChildRun help_ja = run_melkora_program({});
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), std::count(help_ja.out.begin(), help_ja.out.end(), '\n'));
    EXPECT_NE(help.out.find("most voices at once=255"), std::string::npos);
    const ChildRun missing = run_melkora_program({"--no-preview", "-q", "--messages", "en", dir / "missing.mid"});
    EXPECT_EQ(missing.status, 4);
    EXPECT_EQ(missing.out, "Could not open the SMF/RAY file. Error code 0x2\nExiting.\n");
    EXPECT_EQ(run_melkora_program({"--messages", "fr", kSong}).status, 1);
}
