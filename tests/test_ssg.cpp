// SSG voices: tone and noise timing, software and hardware envelopes, the
// DAC and the monophonic rule, at 44,100 frames per second.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "channel/channel_table.h"
#include "opna/fm_apu.h"
#include "opna/render_fm.h"

namespace {

constexpr uint32_t kRate = 44100;

struct SsgVoices : ::testing::Test {
    std::unique_ptr<FmApu> fm = std::make_unique<FmApu>();
    std::unique_ptr<ChannelTable> table = std::make_unique<ChannelTable>();
    std::vector<uint8_t> record;
    SsgEnvelope envelope{};

    void SetUp() override {
        prepare_fm_apu(*fm, kRate);
        reset_channels(*table, kRate);
        for (int c = 0; c < 2; ++c) {
            table->channels[c].synth_kind = SynthKind::Ssg;
            table->channels[c].polyphonic = 0;
        }
    }

    // Note on with these record bytes (kept alive in the fixture).
    void play(std::vector<uint8_t> bytes, uint8_t note = 69, uint8_t velocity = 15, uint8_t channel = 0) {
        record = std::move(bytes);
        envelope = SsgEnvelope{ByteCursor::over(record.data(), static_cast<uint32_t>(record.size()))};
        ssg_note(*fm, channel, *table, &envelope, note, velocity);
    }

    // One rendered frame: the channel's sum for that frame alone.
    int16_t frame(int channel = 0) {
        table->channels[channel].frame_sum = 0;
        render_ssg_frame(*fm, *table);
        return table->channels[channel].frame_sum;
    }

    SsgVoice& voice(int i = 0) { return fm->ssg_voices[i]; }
};

const std::vector<uint8_t> kDefaultRecord{0, 0, 0, 0, 0, 17};

TEST_F(SsgVoices, DacLevelsFollowThreeDecibelSteps) {
    const uint8_t expected[16] = {0, 1, 2, 3, 5, 7, 11, 15, 22, 31, 45, 63, 90, 127, 180, 255};
    for (int j = 0; j < 16; ++j) EXPECT_EQ(fm->ssg_dac[j], expected[j]) << j;
}

// Note 69 at centre bend: a period of 100 frames, high for the first 50. The
// voice has never sounded, so its first frame only takes the new period over.
TEST_F(SsgVoices, ToneIsSquareOfTheNotePeriodAndDefaultRecordAdds102) {
    play(kDefaultRecord);
    EXPECT_EQ(voice().next_period, 100u);
    EXPECT_EQ(voice().next_high_length, 50u);
    EXPECT_EQ(voice().mixer, 1);
    EXPECT_EQ(voice().sw_envelope_on, 1);
    EXPECT_EQ(fm->ssg_active, 1);

    EXPECT_EQ(frame(), 0);
    for (int period = 0; period < 3; ++period) {
        for (int i = 0; i < 50; ++i) ASSERT_EQ(frame(), 102) << period << " " << i;
        for (int i = 0; i < 50; ++i) ASSERT_EQ(frame(), 0) << period << " " << i;
    }
}

TEST_F(SsgVoices, NoiseAndHardwarePeriodsInFrames) {
    struct Case {
        uint8_t noise;
        uint16_t hw;
        uint32_t noise_frames;
        uint16_t hw_frames;
    };
    const Case cases[] = {{1, 1, 0, 5}, {31, 100, 10, 564}, {255, 65535, 89, 0xA50B}};
    for (const Case& c : cases) {
        SetUp();
        play({1, c.noise, 8, static_cast<uint8_t>(c.hw), static_cast<uint8_t>(c.hw >> 8), 17});
        EXPECT_EQ(voice().noise_period, c.noise_frames) << int(c.noise);
        EXPECT_EQ(voice().hw_period, c.hw_frames) << c.hw;   // 65535 units: 369,931 frames kept in 16 bits
        EXPECT_EQ(voice().hw_envelope_on, 1);
        EXPECT_EQ(voice().sw_envelope_on, 0);
    }
}

TEST_F(SsgVoices, MixerModeFromRecordAndNoiseSwitch) {
    struct Case {
        uint8_t mode, noise, mixer;
    };
    const Case cases[] = {{0, 0, 1}, {1, 0, 0}, {2, 0, 1}, {0, 5, 1}, {1, 5, 2}, {2, 5, 3}, {3, 5, 0}, {200, 0, 0}};
    for (const Case& c : cases) {
        SetUp();
        play({c.mode, c.noise, 0, 0, 0, 17});
        EXPECT_EQ(voice().mixer, c.mixer) << int(c.mode) << " " << int(c.noise);
    }
}

// A step of -1 lasting 5 x 20 ms: level 14 from the first frame (180 x 15 /
// 15 / 2.5 = 72 per high frame) and, after the terminator, for good.
TEST_F(SsgVoices, SoftwareStepHoldsItsLevelFor4410Frames) {
    play({0, 0, 0, 0, 0, 0xFF, 5, 17});
    std::set<int16_t> outputs;
    for (int i = 0; i < 3 * 4410; ++i) outputs.insert(frame());
    EXPECT_EQ(outputs, (std::set<int16_t>{0, 72}));
    EXPECT_EQ(voice().sw_level, 14);
    EXPECT_EQ(voice().sw_step.position(), 7u);   // resting on the terminator

    // With a second step the change shows exactly at frame 4,411.
    SetUp();
    play({0, 0, 0, 0, 0, 0xFF, 5, 0xFE, 1, 17});
    for (int i = 0; i < 4410; ++i) {
        frame();
        ASSERT_EQ(voice().sw_level, 14) << i;
    }
    frame();
    EXPECT_EQ(voice().sw_level, 12);
    EXPECT_EQ(voice().sw_countdown, 881);   // 1 x 20 ms = 882 frames
}

// The level is the 8-bit sum of the level and the signed change: below 0
// gives 0, 16..127 gives 15, and 128 or more (a rise of 113 or more) gives 0.
TEST_F(SsgVoices, SoftwareLevelRule) {
    struct Case {
        uint8_t velocity;
        int8_t change;
        uint8_t level;
    };
    const Case cases[] = {{15, -16, 0}, {15, 1, 15}, {15, 112, 15}, {15, 113, 0}, {15, 127, 0},
                          {5, 3, 8},    {2, -2, 0},  {200, 0, 0},   {100, 0, 15}};
    for (const Case& c : cases) {
        SetUp();
        play({0, 0, 0, 0, 0, static_cast<uint8_t>(c.change), 1, 17}, 69, c.velocity);
        frame();
        EXPECT_EQ(voice().sw_level, c.level) << int(c.velocity) << " " << int(c.change);
    }
}

// The output is dac x velocity / 15 / 2.5 in double precision: 2 x 19 gives
// 1.013 -> 1, where integer division first would give 0. Without any step the
// velocity itself is the level, and only its low four bits index the DAC.
TEST_F(SsgVoices, OutputScaledInDoublePrecision) {
    struct Case {
        uint8_t velocity;
        std::vector<uint8_t> steps;
        int16_t high;
    };
    const Case cases[] = {{19, {0xEF, 1}, 1}, {15, {}, 102}, {7, {}, 2}, {100, {}, 13}};
    for (const Case& c : cases) {
        SetUp();
        std::vector<uint8_t> bytes{0, 0, 0, 0, 0};
        bytes.insert(bytes.end(), c.steps.begin(), c.steps.end());
        bytes.push_back(17);
        play(bytes, 69, c.velocity);
        frame();
        EXPECT_EQ(frame(), c.high) << int(c.velocity);
    }
}

TEST_F(SsgVoices, NoiseRegisterCycleOf57337Steps) {
    play({1, 1, 0, 0, 0, 17});   // noise only, a step every frame
    ASSERT_EQ(voice().mixer, 2);
    ASSERT_EQ(voice().noise_period, 0u);
    ASSERT_EQ(voice().noise_lfsr, 0x1BE56u);
    uint32_t steps = 0;
    std::set<int16_t> outputs;
    do {
        outputs.insert(frame());
        ++steps;
    } while (voice().noise_lfsr != 0x1BE56u && steps < 200000);
    EXPECT_EQ(steps, 57337u);
    EXPECT_EQ(outputs, (std::set<int16_t>{0, 102}));
}

// Tone and noise together: the index is the level when both bits are 1 and
// half of it when one is, so level 15 gives 102, 6 (dac[7] = 15) or 0.
TEST_F(SsgVoices, ToneAndNoiseHalveTheLevel) {
    play({2, 3, 0, 0, 0, 17});
    ASSERT_EQ(voice().mixer, 3);
    std::set<int16_t> outputs;
    for (int i = 0; i < 2000; ++i) outputs.insert(frame());
    EXPECT_EQ(outputs, (std::set<int16_t>{0, 6, 102}));
}

// Hardware period 1 unit = 5 frames per ramp; levels of the first 15 frames.
TEST_F(SsgVoices, HardwareShapes) {
    struct Case {
        uint8_t shape;
        std::vector<uint8_t> levels;
    };
    const Case cases[] = {
        {8, {12, 9, 6, 3, 15, 12, 9, 6, 3, 15, 12, 9, 6, 3, 15}},    // repeated falls
        {12, {3, 6, 9, 12, 0, 3, 6, 9, 12, 0, 3, 6, 9, 12, 0}},      // repeated rises
        {10, {12, 9, 6, 3, 15, 3, 6, 9, 12, 0, 12, 9, 6, 3, 15}},    // fall, rise, fall
        {14, {3, 6, 9, 12, 0, 12, 9, 6, 3, 15, 3, 6, 9, 12, 0}},     // rise, fall, rise
        {1, {12, 9, 6, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},         // fall, then 0
        {4, {3, 6, 9, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},         // rise, then 0
        {11, {12, 9, 6, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15}},   // fall, then 15
        {13, {3, 6, 9, 12, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15}},   // rise, then 15
    };
    for (const Case& c : cases) {
        for (uint8_t mode : {0, 1}) {   // a noise-only voice follows the envelope like a tone voice
            SetUp();
            play({mode, 1, c.shape, 1, 0, 17});
            ASSERT_EQ(voice().hw_period, 5);
            std::vector<uint8_t> levels;
            for (size_t i = 0; i < c.levels.size(); ++i) {
                frame();
                levels.push_back(voice().hw_level);
            }
            EXPECT_EQ(levels, c.levels) << "shape " << int(c.shape) << " mode " << int(mode);
        }
    }
}

TEST_F(SsgVoices, ShapeZeroOrPeriodZeroUseTheSoftwareEnvelope) {
    play({0, 0, 0, 100, 0, 0xFE, 1, 17});
    EXPECT_EQ(voice().sw_envelope_on, 1);
    frame();
    EXPECT_EQ(voice().sw_level, 13);
    SetUp();
    play({0, 0, 8, 0, 0, 0xFE, 1, 17});
    EXPECT_EQ(voice().sw_envelope_on, 1);
    EXPECT_EQ(voice().hw_envelope_on, 0);
    frame();
    EXPECT_EQ(voice().sw_level, 13);
}

// 11,610 units at 44,100 Hz is 65,536.1 frames, 0 in 16 bits: the envelope
// then runs with 1-frame ramps instead of dividing by zero.
TEST_F(SsgVoices, HardwarePeriodOfZeroFramesRunsOneFrameRamps) {
    play({0, 0, 10, 0x5A, 0x2D, 17});   // 0x2D5A = 11610, alternating
    ASSERT_EQ(voice().hw_envelope_on, 1);
    ASSERT_EQ(voice().hw_period, 0);
    std::vector<uint8_t> levels;
    for (int i = 0; i < 6; ++i) {
        frame();
        levels.push_back(voice().hw_level);
    }
    EXPECT_EQ(levels, (std::vector<uint8_t>{15, 0, 15, 0, 15, 0}));
}

// A record cut short: missing header bytes read as 0 and its end acts as the
// terminator, also for a level byte whose duration is missing.
TEST_F(SsgVoices, ShortRecordsStopAtTheirEnd) {
    play({0, 0});
    EXPECT_EQ(voice().mixer, 1);
    EXPECT_EQ(voice().sw_envelope_on, 1);
    for (int i = 0; i < 10; ++i) frame();
    EXPECT_EQ(voice().sw_level, 15);

    SetUp();
    play({0, 0, 0, 0, 0, 0xFE, 1, 0xFE});
    for (int i = 0; i < 2000; ++i) frame();
    EXPECT_EQ(voice().sw_level, 13);
    EXPECT_EQ(voice().sw_step.position(), 7u);
}

TEST_F(SsgVoices, MonophonicChannelKeepsOneVoice) {
    play(kDefaultRecord, 69);
    for (int i = 0; i < 10; ++i) frame();
    play(kDefaultRecord, 81);
    EXPECT_EQ(fm->ssg_active, 1);
    EXPECT_EQ(fm->ssg_peak, 1);
    EXPECT_EQ(voice(0).tag, 81);
    EXPECT_EQ(voice(1).tag, 0);
    // The reused voice finishes its 100-frame period before taking 50 frames.
    EXPECT_EQ(voice(0).period, 100u);
    EXPECT_EQ(voice(0).next_period, 50u);
    for (int i = 0; i < 91; ++i) frame();
    EXPECT_EQ(voice(0).period, 50u);

    // Another channel's voice is not taken away.
    play(kDefaultRecord, 60, 15, 1);
    EXPECT_EQ(fm->ssg_active, 2);
    EXPECT_EQ(voice(1).tag, 256 + 60);

    // Note off frees the matching voice only; an unknown note does nothing.
    ssg_note(*fm, 0, *table, nullptr, 69, 0);
    EXPECT_EQ(fm->ssg_active, 2);
    ssg_note(*fm, 0, *table, nullptr, 81, 0);
    EXPECT_EQ(fm->ssg_active, 1);
    EXPECT_EQ(voice(0).tag, 0);
    table->channels[1].frame_sum = 0;
    EXPECT_EQ(frame(0), 0);
}

TEST_F(SsgVoices, PolyphonicChannelStacksVoicesAndDropsBeyondThePool) {
    table->channels[0].polyphonic = 1;
    for (int n = 0; n < kSsgVoices + 6; ++n) play(kDefaultRecord, static_cast<uint8_t>(n + 1));
    EXPECT_EQ(fm->ssg_active, kSsgVoices);
    EXPECT_EQ(fm->ssg_peak, kSsgVoices);
    EXPECT_EQ(voice(kSsgVoices - 1).tag, kSsgVoices);   // channel 0, note kSsgVoices
    EXPECT_EQ(fm->ssg_voices[kSsgVoices].tag, 0);
}

}  // namespace
