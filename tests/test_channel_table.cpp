// Channel reset, bend range and the one pitch formula.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "channel/channel_table.h"
#include "channel/mix.h"
#include "core/cr_math.h"

namespace {

// Fills a channel table with garbage, resets it, then checks the fields or the frequencies
// computed from them. The garbage makes a field that the reset forgets show up as a wrong value
// instead of a lucky zero. The first two tests check the reset itself, for a fixed setup and for a
// table of drum and triangle parts. The last two change a freshly reset channel by hand and
// compare it with an untouched neighbour or a known number.
class ChannelTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Garbage first: the reset must write every field that is read.
        std::memset(static_cast<void*>(table.get()), 0xA5, sizeof *table);
    }

    // Kept on the heap because each channel carries two 128 by 128 parameter tables.
    std::unique_ptr<ChannelTable> table = std::make_unique<ChannelTable>();
};

TEST_F(ChannelTableTest, ResetGivesEveryChannelItsStartingValues) {
    reset_channels(*table, 44100, ChannelSetup{SynthKind::NesPulse, 9, -1});

    EXPECT_EQ(table->module_mode, ModuleMode::GM);
    EXPECT_EQ(table->sample_rate, 44100u);
    EXPECT_EQ(table->filter_enabled, 1);

    // The filter of the reset values, computed on a clean copy of channel 0.
    auto reference = std::make_unique<ChannelTable>(*table);
    // The expected coefficients come from the filter code itself, run on the reset cutoff and
    // resonance of 64, so the test ties the reset to that function and not to fixed numbers.
    update_channel_filter(*reference, 0);
    const ChannelState& expected_filter = reference->channels[0];

    for (int c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        const ChannelState& s = table->channels[c];
        EXPECT_EQ(s.bank_msb, c == 9 ? 127 : 0);
        EXPECT_EQ(s.bank_lsb, 0);
        EXPECT_EQ(s.program, 0);
        EXPECT_EQ(s.volume, 127);
        EXPECT_EQ(s.expression, 127);
        EXPECT_EQ(s.pan, 64);
        EXPECT_EQ(s.resonance, 64);
        EXPECT_EQ(s.cutoff, 64);
        EXPECT_EQ(s.pitch_bend, 8192);
        EXPECT_EQ(s.polyphonic, 1u);
        // 127/127 is MIDI's null parameter number, which selects no parameter.
        EXPECT_EQ(s.rpn_msb, 127);
        EXPECT_EQ(s.rpn_lsb, 127);
        EXPECT_EQ(s.nrpn_msb, 127);
        EXPECT_EQ(s.nrpn_lsb, 127);
        EXPECT_EQ(bend_semitones(s), 2);
        // High byte 2 is the range in semitones, low byte 0 the cents.
        EXPECT_EQ(s.rpn_data[0][0], 0x0200);
        int nonzero = 0;
        for (int m = 0; m < 128; ++m)
            for (int l = 0; l < 128; ++l) nonzero += (s.rpn_data[m][l] != 0) + (s.nrpn_data[m][l] != 0);
        EXPECT_EQ(nonzero, 1);   // rpn_data[0][0] only
        EXPECT_EQ(s.filter_x1, 0);
        EXPECT_EQ(s.filter_x2, 0);
        EXPECT_EQ(s.filter_y1, 0);
        EXPECT_EQ(s.filter_y2, 0);
        EXPECT_EQ(s.filter_a0, expected_filter.filter_a0);
        EXPECT_EQ(s.filter_a1, expected_filter.filter_a1);
        EXPECT_EQ(s.filter_a2, expected_filter.filter_a2);
        EXPECT_EQ(s.filter_b0, expected_filter.filter_b0);
        EXPECT_EQ(s.filter_b1, expected_filter.filter_b1);
        EXPECT_EQ(s.filter_b2, expected_filter.filter_b2);
    }
}

TEST_F(ChannelTableTest, DrumAndTriangleChannelsFollowTheSettings) {
    struct Case {
        SynthKind default_synth;
        int32_t drum_part;
        int32_t triangle_part;
        int special_channel[2];     // channels that are not of the default kind (-1: none)
        SynthKind special_kind[2];
        int drum_bank_channel;      // the channel with bank_msb 127 (-1: none)
    };
    using enum SynthKind;
    // Part numbers wrap at 16: drum part 16 lands on channel 0 and triangle part 18 on channel 2.
    // A negative drum part silences the channel of its absolute value, so -17 silences channel 1,
    // and gives no channel the drum bank.
    const Case cases[] = {
        {NesPulse, 9, -1, {9, -1}, {NesNoiseDrums, Silent}, 9},
        {Fm, 9, -1, {9, -1}, {FmDrums, Silent}, 9},
        {NesPulse, -9, -1, {9, -1}, {Silent, Silent}, -1},
        {Fm, -1, -1, {1, -1}, {Silent, Silent}, -1},
        {NesPulse, 16, -1, {0, -1}, {NesNoiseDrums, Silent}, 0},
        {Fm, -17, -1, {1, -1}, {Silent, Silent}, -1},
        {NesPulse, 9, 2, {9, 2}, {NesNoiseDrums, NesTriangle}, 9},
        {Fm, 9, 2, {9, 2}, {FmDrums, NesTriangle}, 9},
        {Fm, 9, 18, {9, 2}, {FmDrums, NesTriangle}, 9},
        {Fm, 2, 2, {2, -1}, {NesTriangle, Silent}, 2},        // triangle wins, keeps the drum bank
        {NesPulse, -2, 2, {2, -1}, {NesTriangle, Silent}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "default synth " << static_cast<int>(c.default_synth) << " drum "
                                          << c.drum_part << " triangle " << c.triangle_part);
        // Filled again for each row, or values left by the previous reset could hide a field this
        // one misses.
        std::memset(static_cast<void*>(table.get()), 0xA5, sizeof *table);
        reset_channels(*table, 22050, ChannelSetup{c.default_synth, c.drum_part, c.triangle_part});
        EXPECT_EQ(table->sample_rate, 22050u);
        for (int ch = 0; ch < kChannels; ++ch) {
            SynthKind kind = c.default_synth;
            for (int k = 0; k < 2; ++k)
                if (c.special_channel[k] == ch) kind = c.special_kind[k];
            EXPECT_EQ(table->channels[ch].synth_kind, kind) << "channel " << ch;
            EXPECT_EQ(table->channels[ch].bank_msb, ch == c.drum_bank_channel ? 127 : 0) << "channel " << ch;
        }
    }
}

TEST_F(ChannelTableTest, BendRangeIsTheHighByteOfRegisteredParameterZero) {
    reset_channels(*table, 44100);
    ChannelState& s = table->channels[0];
    s.rpn_data[0][0] = 0x0C7F;   // 12 semitones, 127 cents: the cents never count
    EXPECT_EQ(bend_semitones(s), 12);
    // The neighbouring parameter 0/1 must not leak into the range.
    s.rpn_data[0][1] = 0x4000;
    EXPECT_EQ(bend_semitones(s), 12);
}

TEST_F(ChannelTableTest, NoteFrequencyUnderPitchBend) {
    reset_channels(*table, 44100);
    ChannelState& s = table->channels[0];
    EXPECT_EQ(bent_note_frequency(s, 69), 440.0);
    EXPECT_NEAR(bent_note_frequency(s, 36), 65.406, 0.001);

    // Full downward bend is the whole range: exactly the note two below.
    s.pitch_bend = 0;
    // (0 - 8192) * 2 / 8192 is -2 semitones, so 69 sounds as 67 on channel 1, whose bend is still
    // centred.
    EXPECT_EQ(bent_note_frequency(s, 69), bent_note_frequency(table->channels[1], 67));

    // Full upward bend reaches 8191/8192 of the range.
    s.pitch_bend = 16383;
    // 0.0001220703125 is 1/8192, so the bend is just under 2 semitones.
    EXPECT_EQ(bent_note_frequency(s, 69), 440.0 * cr_exp2((8191 * 2 * 0.0001220703125 + 69 - 69) / 12.0));
    EXPECT_LT(bent_note_frequency(s, 69), bent_note_frequency(table->channels[1], 71));

    s.rpn_data[0][0] = 0x0C00;
    s.pitch_bend = 8192 + 4096;   // half of 12 semitones up
    // 4096 / 8192 * 12 is 6 semitones, and 60 + 6 is 66.
    EXPECT_EQ(bent_note_frequency(s, 60), bent_note_frequency(table->channels[1], 66));

    // The bend is not clamped: a value beyond 16383 bends further.
    s.rpn_data[0][0] = 0x0100;
    s.pitch_bend = 8192 + 8192 * 3;
    // 24576 / 8192 * 1 is 3 semitones, which gives note 63.
    EXPECT_EQ(bent_note_frequency(s, 60), bent_note_frequency(table->channels[1], 63));
}

}  // namespace
