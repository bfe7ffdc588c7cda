// The channel low-pass filter and the stereo mix.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/settings.h"
#include "channel/channel_table.h"
#include "channel/mix.h"

namespace {

class MixTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_settings_ = run_settings;
        saved_default_ = DefaultSynth;
        DefaultSynth = SynthKind::NesPulse;
        reset_channels(*table, 44100);
    }
    void TearDown() override {
        run_settings = saved_settings_;
        DefaultSynth = saved_default_;
    }

    // Feeds `input` as the channel's frame_sum for `frames` frames and
    // returns the filtered values left in frame_sum.
    std::vector<int> step_response(int channel, int16_t input, int frames) {
        std::vector<int> out;
        for (int i = 0; i < frames; ++i) {
            StereoFrame frame{0, 0};
            table->channels[channel].frame_sum = input;
            mix_channel_frame(*table, channel, frame, pan_gains(table->channels[channel]));
            out.push_back(table->channels[channel].frame_sum);
        }
        return out;
    }

    // The corner frequency the coefficients encode: cos(w0) = -a1 / 2.
    double corner(int channel) const {
        return std::acos(-table->channels[channel].filter_a1 / 2) * table->sample_rate / (2 * kPi);
    }

    std::unique_ptr<ChannelTable> table = std::make_unique<ChannelTable>();

private:
    RunSettings saved_settings_;
    SynthKind saved_default_ = SynthKind::Silent;
};

TEST_F(MixTest, CutoffIsANoteNumberClampedToTheNyquistBand) {
    struct Case {
        uint8_t cutoff;
        double hz;
    };
    const Case cases[] = {{64, 5274.04}, {0, 2205.0}, {127, 19845.0}, {50, 440.0 * std::pow(2.0, 29 / 12.0)}};
    for (const Case& c : cases) {
        table->channels[3].cutoff = c.cutoff;
        update_channel_filter(*table, 3);
        EXPECT_NEAR(corner(3), c.hz, 0.01) << "cutoff " << int{c.cutoff};
        const ChannelState& s = table->channels[3];
        // Unity gain at DC.
        EXPECT_NEAR(s.filter_b0 + s.filter_b1 + s.filter_b2, s.filter_a0 + s.filter_a1 + s.filter_a2, 1e-12);
        EXPECT_EQ(s.filter_b0, s.filter_b1 / 2);
        EXPECT_EQ(s.filter_b2, s.filter_b1 / 2);
    }
    // Q = resonance * 8 / 127 enters through alpha = sin(w0) / (2Q) = a0 - 1.
    table->channels[3].cutoff = 64;
    table->channels[3].resonance = 127;
    update_channel_filter(*table, 3);
    const double w0 = 2 * kPi * (440.0 * std::pow(2.0, 43 / 12.0)) / 44100;
    EXPECT_NEAR(table->channels[3].filter_a0 - 1, std::sin(w0) / 16, 1e-12);
}

TEST_F(MixTest, StepResponseAtTheResetValues) {
    const std::vector<int> first = {124, 539, 1118, 1548, 1638, 1397, 996};
    std::vector<int> got = step_response(0, 1000, 2000);
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 7), first);
    EXPECT_EQ(got.back(), 1000);
    EXPECT_EQ(got[1998], 1000);

    got = step_response(1, 240, 2000);
    EXPECT_EQ(got.back(), 240);
    EXPECT_EQ(got[1998], 240);
}

TEST_F(MixTest, FilterChangeClearsOnlyTheOutputHistory) {
    step_response(0, 1000, 3);
    ChannelState& s = table->channels[0];
    ASSERT_NE(s.filter_y1, 0);
    table->channels[0].resonance = 100;
    update_channel_filter(*table, 0);
    EXPECT_EQ(s.filter_x1, 1000);
    EXPECT_EQ(s.filter_x2, 1000);
    EXPECT_EQ(s.filter_y1, 0);
    EXPECT_EQ(s.filter_y2, 0);
}

TEST_F(MixTest, FilterOutputWrapsToSixteenBits) {
    // The overshoot of a large step exceeds 32767 and wraps instead of
    // clipping, and the wrapped value feeds back. Values from a separate
    // double-precision model of the same recurrence (Python floats).
    const std::vector<int> got = step_response(0, 30000, 8);
    EXPECT_EQ(got, (std::vector<int>{3723, 16188, -31972, 23694, 8264, 6035, 16053, 31432}));
}

TEST_F(MixTest, ResonanceZeroSilencesTheChannel) {
    // Q = 0 makes alpha infinite; the filter output is NaN, which converts to 0.
    table->channels[0].resonance = 0;
    update_channel_filter(*table, 0);
    EXPECT_EQ(step_response(0, 1000, 4), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(table->channels[0].filter_x1, 1000);
}

TEST_F(MixTest, UnfilteredSumPassesUnchangedAndHistoryStays) {
    table->filter_enabled = 0;
    const std::vector<int> got = step_response(0, 1000, 3);
    EXPECT_EQ(got, (std::vector<int>{1000, 1000, 1000}));
    EXPECT_EQ(table->channels[0].filter_x1, 0);
    EXPECT_EQ(table->channels[0].filter_y1, 0);
}

TEST_F(MixTest, SilencedChannelStillAdvancesItsFilter) {
    table->channels[0].volume = 0;
    StereoFrame frame{0, 0};
    table->channels[0].frame_sum = 1000;
    mix_channel_frame(*table, 0, frame, pan_gains(table->channels[0]));
    EXPECT_EQ(frame.left, 0);
    EXPECT_EQ(frame.right, 0);
    EXPECT_EQ(table->channels[0].filter_x1, 1000);
    EXPECT_EQ(table->channels[0].filter_y1, 124);
}

TEST_F(MixTest, ConstantPowerPanAndTruncation) {
    table->filter_enabled = 0;
    struct Case {
        uint8_t pan, volume, expression;
        int16_t sum;
        int16_t start_left;
        int16_t left, right;
    };
    const Case cases[] = {
        {64, 127, 127, 10000, 0, 7027, 7114},   // gains 0.7027204 and 0.7114661
        {0, 127, 127, 10000, 0, 10000, 0},      // the far side's 6e-17 truncates away
        {127, 127, 127, 10000, 0, 0, 10000},
        {127, 127, 127, -10000, 0, 0, -10000},
        {0, 127, 38, 3, 0, 0, 0},               // 0.898 truncates to 0
        {0, 127, 38, -3, 0, 0, 0},              // -0.898 truncates to 0
        {0, 127, 64, -3, 0, -1, 0},             // -1.512 truncates to -1
        {0, 100, 127, 127, 0, 100, 0},          // volume * sum / 127 * expression / 127
        {0, 200, 127, 127, 0, 200, 0},          // volume is used with all eight bits
        {0, 127, 127, 1, 32767, -32768, 0},     // the output sample wraps
    };
    for (const Case& c : cases) {
        ChannelState& s = table->channels[5];
        s.pan = c.pan;
        s.volume = c.volume;
        s.expression = c.expression;
        s.frame_sum = c.sum;
        StereoFrame frame{c.start_left, 7};
        mix_channel_frame(*table, 5, frame, pan_gains(table->channels[5]));
        EXPECT_EQ(frame.left, c.left) << "pan " << int{c.pan} << " sum " << c.sum;
        EXPECT_EQ(frame.right, c.right + 7) << "pan " << int{c.pan} << " sum " << c.sum;
    }
    const double g = 64 * (kPi / 2) / 127;
    EXPECT_NEAR(std::cos(g), 0.7027204, 1e-7);
    EXPECT_NEAR(std::cos(g - kPi / 2), 0.7114661, 1e-7);
}

}  // namespace
