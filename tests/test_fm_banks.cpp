// The built-in FM patch banks: the melodic bank's groups of equal entries,
// the values of a few rows, the ranges every bank keeps, and the generated
// RAY bank.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/settings.h"
#include "midi/channel_messages.h"
#include "opna/fm_banks.h"
#include "support/program_run.h"

namespace {

// The comparison covers the raw bytes of the whole struct, so every field takes part, including
// any added later.
bool same(const FmPatch& a, const FmPatch& b) { return std::memcmp(&a, &b, sizeof(FmPatch)) == 0; }

// Counts an entry only if no lower index holds the same bytes, so a bank A, B, A gives 2 and an
// empty one gives 0.
size_t distinct(const FmPatch* bank, int n) {
    size_t count = 0;
    for (int i = 0; i < n; ++i) {
        bool earlier = false;
        for (int j = 0; j < i && !earlier; ++j) earlier = same(bank[i], bank[j]);
        if (!earlier) ++count;
    }
    return count;
}

std::set<int> algorithms(const FmPatch* bank, int n) {
    std::set<int> s;
    for (int i = 0; i < n; ++i) s.insert(bank[i].algorithm);
    return s;
}

std::set<int> feedbacks(const FmPatch* bank, int n) {
    std::set<int> s;
    for (int i = 0; i < n; ++i) s.insert(bank[i].feedback);
    return s;
}

// The order here is the column order of the expected lists in RowsHoldTheirBytesInPatchOrder, so
// the two must change together.
std::vector<uint8_t> op_bytes(const FmPatchOperator& o) {
    return {o.AR, o.DR, o.SR, o.RR, o.SL, o.TL, o.KS, o.MUL, o.DT1, o.DT2, o.AM};
}

}  // namespace

TEST(FmBanks, MelodicBankGroupsOfEqualEntries) {
    // Each list holds the indices of identical entries. The position of a list is only a label,
    // but together they must name every index of the bank.
    const std::vector<std::vector<int>> groups = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
        {16, 17, 19, 20, 21, 22, 23},
        {18, 30, 31},
        {24, 25, 26, 27, 28},
        {29},
        {32},
        {33},
        {34, 36, 37, 38, 39, 40, 48},
        {35},
        {41, 49},
        {42, 50},
        {43, 51, 59},
        {44, 52, 60},
        {45, 53, 61, 67},
        {46, 54, 62, 68},
        {47, 55, 63, 69},
        {56, 64, 70},
        {57, 58, 65, 66, 71, 72},
    };
    // -1 marks an index that no group lists.
    std::vector<int> group_of(kMelodicPatches, -1);
    for (size_t g = 0; g < groups.size(); ++g)
        for (int i : groups[g]) group_of[i] = static_cast<int>(g);
    // This has to stop the test: two unlisted entries would both carry -1 and be taken for members
    // of one group below.
    for (int i = 0; i < kMelodicPatches; ++i) ASSERT_GE(group_of[i], 0) << i;
    // Checks both directions for every pair: 18 and 30 must be equal, while 18 and 19 must differ.
    // A patch that drifts into or out of a group therefore fails.
    for (int i = 0; i < kMelodicPatches; ++i)
        for (int j = 0; j < kMelodicPatches; ++j)
            EXPECT_EQ(same(fm_melodic_bank[i], fm_melodic_bank[j]), group_of[i] == group_of[j]) << i << " " << j;
    EXPECT_EQ(distinct(fm_melodic_bank, kMelodicPatches), 18u);
    EXPECT_EQ(algorithms(fm_melodic_bank, kMelodicPatches), (std::set<int>{0, 1, 2, 3, 4, 6}));
    EXPECT_EQ(feedbacks(fm_melodic_bank, kMelodicPatches), (std::set<int>{2, 4, 5, 6, 7}));
}

TEST(FmBanks, DrumBankIsNineDifferentPatches) {
    EXPECT_EQ(distinct(fm_drum_bank, kDrumPatches), 9u);
    EXPECT_EQ(algorithms(fm_drum_bank, kDrumPatches), (std::set<int>{0, 2, 3, 4, 5}));
    EXPECT_EQ(feedbacks(fm_drum_bank, kDrumPatches), (std::set<int>{0, 5, 6, 7}));
}

// One row of each shape, field by field, so a shifted column shows up.
TEST(FmBanks, RowsHoldTheirBytesInPatchOrder) {
    struct Case {
        const FmPatch& patch;
        int algorithm, feedback, k;
        std::vector<uint8_t> op;
    };
    // The operator bytes belong to operator k alone. RAY entry 0 appears four times to cover all
    // its operators, and melodic entries 33 and 48 differ here only in TL (18 and 24) and MUL (4
    // and 10).
    const Case cases[] = {
        {fm_melodic_bank[0], 4, 7, 0, {31, 16, 10, 8, 3, 40, 0, 12, 7, 0, 0}},
        {fm_melodic_bank[35], 0, 5, 3, {31, 2, 2, 12, 15, 0, 2, 1, 7, 0, 0}},
        {fm_melodic_bank[33], 2, 7, 1, {20, 16, 6, 7, 4, 18, 1, 4, 6, 0, 0}},
        {fm_melodic_bank[48], 2, 7, 1, {20, 16, 6, 7, 4, 24, 1, 10, 6, 0, 0}},
        {fm_melodic_bank[72], 6, 2, 2, {31, 10, 3, 9, 0, 0, 0, 1, 3, 0, 0}},
        {fm_drum_bank[0], 5, 5, 0, {29, 20, 18, 15, 5, 11, 1, 0, 2, 0, 0}},
        {fm_drum_bank[8], 2, 7, 3, {14, 2, 0, 14, 0, 0, 0, 4, 0, 0, 0}},
        {ray_patch_bank[0], 2, 7, 0, {31, 12, 4, 10, 1, 32, 0, 12, 0, 0, 0}},
        {ray_patch_bank[0], 2, 7, 1, {31, 2, 4, 6, 15, 58, 3, 15, 1, 0, 0}},
        {ray_patch_bank[0], 2, 7, 2, {31, 12, 4, 7, 0, 30, 0, 1, 0, 0, 0}},
        {ray_patch_bank[0], 2, 7, 3, {31, 5, 7, 7, 2, 0, 2, 3, 7, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.patch.algorithm, c.algorithm);
        EXPECT_EQ(c.patch.feedback, c.feedback);
        EXPECT_EQ(op_bytes(c.patch.op[c.k]), c.op);
    }
}

TEST(FmBanks, EveryBankKeepsTheRegisterRanges) {
    struct Bank {
        const FmPatch* patches;
        int n;
    };
    for (const Bank& b : {Bank{fm_melodic_bank, kMelodicPatches}, Bank{fm_drum_bank, kDrumPatches},
                          Bank{ray_patch_bank, kRayPatches}}) {
        for (int i = 0; i < b.n; ++i) {
            const FmPatch& p = b.patches[i];
            // The bound also keeps the algorithm a valid index into the eight-entry carrier table
            // of the RAY test below.
            EXPECT_LE(p.algorithm, 7);
            EXPECT_LE(p.feedback, 7);
            for (const FmPatchOperator& o : p.op) {
                // fm_setup_operator limits a larger AR to 31 (40 plays as 31), so an oversized
                // value would not show up in the sound.
                EXPECT_LE(o.AR, 31);
                EXPECT_LE(o.DR, 31);
                EXPECT_LE(o.SR, 31);
                EXPECT_LE(o.RR, 15);
                EXPECT_LE(o.SL, 15);
                // Tighter than the limit of 127 applied at set-up. At 0.75 dB a step, 89 is -66.75
                // dB.
                EXPECT_LE(o.TL, 89);
                // Only the low two bits count at set-up, where 7 acts like 3.
                EXPECT_LE(o.KS, 3);
                EXPECT_LE(o.MUL, 15);
                EXPECT_LE(o.DT1, 7);
                EXPECT_EQ(o.DT2, 0);
                EXPECT_EQ(o.AM, 0);
            }
        }
    }
}

TEST(FmBanks, RayBankCoversEveryAlgorithmAndFeedback) {
    EXPECT_EQ(distinct(ray_patch_bank, kRayPatches), 235u);
    // Comparing whole sets works both ways: each value from 0 to 7 must occur, and nothing outside
    // that range may.
    std::set<int> all{0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(algorithms(ray_patch_bank, kRayPatches), all);
    EXPECT_EQ(feedbacks(ray_patch_bank, kRayPatches), all);
    // Every carrier of every RAY patch has a nonzero attack rate, so each
    // entry is audible.
    const uint8_t carriers[8] = {0x8, 0x8, 0x8, 0x8, 0xA, 0xE, 0xE, 0xF};
    // Bit k of the mask stands for operator k: algorithm 4 has 0xA, so operators 1 and 3 are
    // checked, while modulators may have AR 0.
    for (int i = 0; i < kRayPatches; ++i)
        for (int k = 0; k < 4; ++k)
            if (carriers[ray_patch_bank[i].algorithm] & (1 << k)) {
                EXPECT_NE(ray_patch_bank[i].op[k].AR, 0) << i;
            }
}

// The committed rows are exactly what the generator writes today.
TEST(FmBanks, RayBankMatchesItsGenerator) {
    const ChildRun run = run_child(MELKORA_PYTHON, {MELKORA_SOURCE_DIR "/tools/gen_ray_bank.py"});
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::string committed = read_file_text(MELKORA_SOURCE_DIR "/opna/ray_bank.inc");
    // Without this, an empty file and a generator that prints nothing would compare equal.
    EXPECT_FALSE(committed.empty());
    // The match is byte for byte, so even a whitespace edit to ray_bank.inc fails unless the
    // generator prints the same.
    EXPECT_EQ(run.out, committed);
}

// Program numbers past the bank wrap by 73 at the moment of the note on:
// program 73 plays entry 0 and program 127 entry 54.
TEST(FmBanks, ProgramsWrapOntoTheMelodicBank) {
    struct Case {
        uint8_t program;
        int entry;
    };
    // 127 - 73 = 54. Program 15 lies inside the bank and does not wrap; it can be compared with
    // entry 0 because entries 0 to 15 are identical.
    for (const Case c : {Case{73, 0}, Case{127, 54}, Case{15, 0}}) {
        // The static objects outlive each pass, so the reset and prepare calls must run again
        // before every case.
        static ChannelTable table;
        reset_channels(table, 44100, ChannelSetup{SynthKind::Fm});
        static NesApu nes;
        static FmApu played, expected;
        prepare_fm_apu(played, 44100);
        prepare_fm_apu(expected, 44100);
        prepare_nes_apu(nes, 44100);
        const uint8_t change[1] = {c.program};
        // The program change on channel 0 must come before the note on, which is where the patch
        // is chosen.
        handle_channel_message(table, nes, played, nullptr, 0xC0, change);
        const uint8_t on[2] = {60, 100};
        handle_channel_message(table, nes, played, nullptr, 0x90, on);
        // Starts the reference voice directly from the expected entry, with the same channel
        // table, key and velocity, so that only the choice of patch can differ.
        ASSERT_TRUE(fm_note(expected, nullptr, 0, table, 1, &fm_melodic_bank[c.entry], 60, 100).has_value());
        // Each FmApu has played a single note, which takes slot 0, so the two voices can be
        // compared whole.
        EXPECT_EQ(std::memcmp(&played.fm_voices[0], &expected.fm_voices[0], sizeof(FmVoice)), 0) << int(c.program);
    }
}
