// NES voice pools and the NES renderer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/settings.h"
#include "channel/channel_table.h"
#include "channel/mix.h"
#include "nes/nes_apu.h"
#include "nes/render_nes.h"
#include "core/worker_pool.h"

namespace {

// The triangle's step values, written out: 0..7, 7..0, -1..-8, -8..-1.
constexpr int kTriangleSteps[32] = {0, 1, 2,  3,  4,  5,  6,  7,  7,  6,  5,  4,  3,  2,  1,  0,
                                    -1, -2, -3, -4, -5, -6, -7, -8, -8, -7, -6, -5, -4, -3, -2, -1};

class NesTest : public ::testing::Test {
protected:
    void SetUp() override { start(44100); }

    // Fresh blocks at `rate`. The mix is made transparent: no filter and
    // pan full left at full volume, so each left sample is the sum of the
    // NES channels' frame_sum and each right sample 0.
    void start(uint32_t rate) {
        reset_channels(*table, rate, ChannelSetup{SynthKind::NesPulse, settings.DRUM_PART, settings.TRIANGLE_PART});
        prepare_nes_apu(*apu, rate, settings.PSG_VOICES, settings.NES_NOISES);
        table->filter_enabled = 0;
        for (ChannelState& s : table->channels) s.pan = 0;
    }

    std::vector<int> render(uint32_t frames) {
        std::vector<StereoFrame> out(frames, StereoFrame{0, 0});
        render_nes(*apu, frames, out.data(), *table, nullptr, nullptr);
        std::vector<int> left;
        for (const StereoFrame& f : out) {
            EXPECT_EQ(f.right, 0);
            left.push_back(f.left);
        }
        return left;
    }

    std::unique_ptr<ChannelTable> table = std::make_unique<ChannelTable>();
    std::unique_ptr<NesApu> apu = std::make_unique<NesApu>();
    RunSettings settings;   // what start() sets the channels and voices up with
};

// `count` copies of `value`.
std::vector<int> run(int count, int value) { return std::vector<int>(count, value); }
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(NesTest, PeriodsAndDutyLengths) {
    struct Case {
        uint8_t note;
        uint32_t period;
    };
    for (const Case& c : {Case{69, 100}, Case{81, 50}, Case{57, 200}, Case{60, 168}, Case{0, 5393}, Case{127, 3}})
        EXPECT_EQ(nes_period_frames(*apu, table->channels[0], c.note), c.period) << "note " << int{c.note};

    struct Duty {
        uint8_t program;
        uint32_t high;
    };
    for (const Duty& d : {Duty{0, 25}, Duty{1, 12}, Duty{2, 50}, Duty{3, 75}, Duty{4, 25}, Duty{255, 75}}) {
        EXPECT_EQ(pulse_duty_length(100, d.program), d.high) << "program " << int{d.program};
        // The note on writes the same values.
        table->channels[1].program = d.program;
        nes_pulse_note(*apu, 1, *table, 69, 127);
        EXPECT_EQ(apu->pulse[0].next_period, 100u);
        EXPECT_EQ(apu->pulse[0].next_high_length, d.high);
        nes_pulse_note(*apu, 1, *table, 69, 0);
    }
    // period * 3 wraps in 32 bits.
    EXPECT_EQ(pulse_duty_length(0x60000000u, 3), 0x08000000u);
}

TEST_F(NesTest, TriangleStepEnds) {
    uint32_t ends[32];
    fill_triangle_steps(100, ends);
    std::vector<uint32_t> expected;
    for (uint32_t j = 1; j <= 28; ++j) expected.push_back(3 * j);
    for (uint32_t e : {88u, 92u, 96u, 100u}) expected.push_back(e);
    EXPECT_EQ(std::vector<uint32_t>(ends, ends + 32), expected);

    // Every step lasts q = P / 32 frames, the last P % 32 steps one more.
    for (uint32_t period : {0u, 1u, 5u, 31u, 32u, 33u, 63u, 1000u, 0xFFFFFFFFu}) {
        fill_triangle_steps(period, ends);
        EXPECT_EQ(ends[31], period);
        uint32_t previous = 0;
        for (uint32_t j = 0; j < 32; ++j) {
            const uint32_t length = ends[j] - previous;
            EXPECT_EQ(length, period / 32 + (j >= 32 - period % 32 ? 1 : 0)) << "period " << period << " step " << j;
            previous = ends[j];
        }
    }
}

TEST_F(NesTest, NoisePeriodsAt44100) {
    const uint16_t expected[16] = {0, 0, 0, 0, 1, 2, 3, 3, 4, 6, 9, 12, 18, 25, 50, 100};
    for (uint8_t note = 0; note < 16; ++note) {
        nes_noise_note(*apu, 9, *table, static_cast<uint8_t>(note + 32), 127);   // low four bits index the table
        EXPECT_EQ(apu->noise[0].period, expected[note]) << "note " << int{note};
        nes_noise_note(*apu, 9, *table, static_cast<uint8_t>(note + 32), 0);
    }
}

TEST_F(NesTest, NoiseRegisterSequences) {
    struct Case {
        uint8_t program;
        int lead_in, cycle;
    };
    for (const Case& c : {Case{0, 2, 11811}, Case{1, 2, 254}, Case{200, 2, 254}}) {
        SCOPED_TRACE(::testing::Message() << "program " << int{c.program});
        start(44100);
        table->channels[9].program = c.program;
        nes_noise_note(*apu, 9, *table, 0, 127);   // period 0: one register step per frame
        ASSERT_EQ(apu->noise[0].period, 0);
        ASSERT_EQ(apu->noise[0].lfsr, 0x8000u);

        std::map<uint32_t, int> seen;
        std::vector<int> bit0;
        int step = 0;
        while (!seen.count(apu->noise[0].lfsr) && step < 40000) {
            seen[apu->noise[0].lfsr] = step++;
            bit0.push_back(apu->noise[0].lfsr & 1);
            const std::vector<int> out = render(1);
            // The voice outputs amplitude * 16 while bit 0 is 1.
            ASSERT_EQ(out[0], bit0.back() ? 240 : 0) << "step " << step;
        }
        EXPECT_EQ(seen[apu->noise[0].lfsr], c.lead_in);
        EXPECT_EQ(step - c.lead_in, c.cycle);
        EXPECT_EQ(std::vector<int>(bit0.begin(), bit0.begin() + 16), run(15, 0) + run(1, 1));
    }
}

TEST_F(NesTest, NoiseVoiceHoldsEachBitForItsPeriodAndKeepsItsRegister) {
    nes_noise_note(*apu, 9, *table, 14, 255);   // period 50; the amplitude 31 is used whole
    ASSERT_EQ(apu->noise[0].period, 50);
    const std::vector<int> out = render(50 * 16);
    EXPECT_EQ(std::vector<int>(out.begin() + 50 * 15, out.end()), run(50, 31 * 16));
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 50 * 15), run(50 * 15, 0));

    // A voice taken again continues its register and its phase.
    const uint32_t lfsr = apu->noise[0].lfsr;
    const uint16_t phase = apu->noise[0].phase;
    nes_noise_note(*apu, 9, *table, 14, 0);
    nes_noise_note(*apu, 9, *table, 4, 127);
    EXPECT_EQ(apu->noise[0].lfsr, lfsr);
    EXPECT_EQ(apu->noise[0].phase, phase);
    EXPECT_EQ(apu->noise[0].period, 1);
}

TEST_F(NesTest, PulseWaveAndPhaseContinuousNoteChange) {
    table->channels[0].program = 2;                 // 50 % duty
    nes_pulse_note(*apu, 0, *table, 69, 127);       // period 100, high 50, 15 * 16
    // A voice that has never sounded outputs nothing on its first frame.
    std::vector<int> out = render(31);
    EXPECT_EQ(out, run(1, 0) + run(30, 240));

    // The reused voice plays out the old period before the new note sounds.
    nes_pulse_note(*apu, 0, *table, 69, 0);
    nes_pulse_note(*apu, 0, *table, 81, 64);        // period 50, high 25, 8 * 16
    EXPECT_EQ(apu->pulse_active, 1);
    out = render(120);
    EXPECT_EQ(out, run(20, 240) + run(50, 0) + run(25, 128) + run(25, 0));
}

TEST_F(NesTest, NoteOffSilencesAPulseVoiceAtOnce) {
    nes_pulse_note(*apu, 0, *table, 69, 127);
    render(5);
    nes_pulse_note(*apu, 0, *table, 69, 0);
    EXPECT_EQ(render(200), run(200, 0));
    EXPECT_EQ(apu->pulse[0].tag, 0);
    EXPECT_EQ(apu->pulse[0].next_period, 0u);
}

TEST_F(NesTest, PulseAllocation) {
    // Two note ons of the same note take two voices; note offs free the lowest first.
    nes_pulse_note(*apu, 3, *table, 60, 100);
    nes_pulse_note(*apu, 3, *table, 60, 100);
    EXPECT_EQ(apu->pulse[0].tag, 0x033C);
    EXPECT_EQ(apu->pulse[1].tag, 0x033C);
    nes_pulse_note(*apu, 3, *table, 60, 0);
    EXPECT_EQ(apu->pulse[0].tag, 0);
    EXPECT_EQ(apu->pulse[1].tag, 0x033C);
    EXPECT_EQ(apu->pulse_active, 1);
    EXPECT_EQ(apu->pulse_peak, 2);
    nes_pulse_note(*apu, 3, *table, 61, 0);   // not sounding: nothing happens
    EXPECT_EQ(apu->pulse_active, 1);

    // A full pool drops the note; its note off finds nothing.
    apu->pulse_voices = 2;
    nes_pulse_note(*apu, 4, *table, 70, 100);
    nes_pulse_note(*apu, 5, *table, 71, 100);
    EXPECT_EQ(apu->pulse_active, 2);
    EXPECT_EQ(apu->pulse_peak, 2);
    EXPECT_EQ(apu->pulse[2].tag, 0);
    nes_pulse_note(*apu, 5, *table, 71, 0);
    EXPECT_EQ(apu->pulse_active, 2);

    // A monophonic channel first takes away its own sounding voice.
    start(44100);
    nes_pulse_note(*apu, 0, *table, 60, 100);
    nes_pulse_note(*apu, 1, *table, 60, 100);
    nes_pulse_note(*apu, 0, *table, 64, 100);
    table->channels[0].polyphonic = 0;
    nes_pulse_note(*apu, 0, *table, 67, 100);
    EXPECT_EQ(apu->pulse[0].tag, 0x0043);   // voice 0 released, then taken again
    EXPECT_EQ(apu->pulse[1].tag, 0x013C);
    EXPECT_EQ(apu->pulse[2].tag, 0x0040);
    EXPECT_EQ(apu->pulse_active, 3);
    EXPECT_EQ(apu->pulse_peak, 3);
}

TEST_F(NesTest, NoVoicesInUseDropsEveryNote) {
    settings.PSG_VOICES = 0;
    settings.NES_NOISES = 0;
    start(44100);
    nes_pulse_note(*apu, 0, *table, 60, 100);
    nes_noise_note(*apu, 9, *table, 0, 100);
    EXPECT_EQ(apu->pulse_peak, 0);
    EXPECT_EQ(apu->noise_peak, 0);
    EXPECT_EQ(apu->pulse[0].tag, 0);
    EXPECT_EQ(apu->noise[0].tag, 0);
}

TEST_F(NesTest, TagZeroVoiceIsCountedButNeverHeard) {
    nes_pulse_note(*apu, 0, *table, 0, 127);
    nes_noise_note(*apu, 0, *table, 0, 127);
    EXPECT_EQ(apu->pulse_active, 1);
    EXPECT_EQ(apu->pulse_peak, 1);
    EXPECT_EQ(apu->noise_active, 1);
    EXPECT_EQ(apu->pulse[0].tag, 0);
    EXPECT_EQ(render(300), run(300, 0));
    nes_pulse_note(*apu, 0, *table, 0, 0);
    nes_noise_note(*apu, 0, *table, 0, 0);
    EXPECT_EQ(apu->pulse_active, 0);
    EXPECT_EQ(apu->noise_active, 0);

    // The busy counts are 8-bit: 256 such note ons wrap to 0.
    for (int i = 0; i < 256; ++i) nes_pulse_note(*apu, 0, *table, 0, 127);
    EXPECT_EQ(apu->pulse_active, 0);
    EXPECT_EQ(apu->pulse_peak, 255);
}

TEST_F(NesTest, TriangleWaveAndReleaseAtPeriodEnd) {
    settings.TRIANGLE_PART = 2;
    start(44100);
    nes_triangle_note(*apu, 2, *table, 69, 127);   // period 100: q 3, r 4; amplitude 15
    // Step 0 lasts step_ends[0] + 1 frames, steps 1..27 three, 28..30 four,
    // and step 31 one less than four.
    std::vector<int> period;
    for (int j = 0; j < 32; ++j) {
        const int frames = j == 0 ? 4 : j <= 27 ? 3 : j <= 30 ? 4 : 3;
        period = period + run(frames, kTriangleSteps[j] * 15);
    }
    ASSERT_EQ(period.size(), 100u);
    // The first frame still plays the empty period of the fresh voice.
    EXPECT_EQ(render(151), run(1, 0) + period + std::vector<int>(period.begin(), period.begin() + 50));

    // A on, B on, A off in the middle of a period: silent from its end on.
    nes_triangle_note(*apu, 2, *table, 57, 127);
    nes_triangle_note(*apu, 2, *table, 69, 0);
    EXPECT_EQ(apu->triangle_active, 1);
    EXPECT_EQ(apu->triangle_peak, 2);
    EXPECT_EQ(render(50), std::vector<int>(period.begin() + 50, period.end()));
    EXPECT_EQ(render(500), run(500, 0));
    EXPECT_EQ(apu->triangle.tag, 0x0239);   // the tag stays with the last note on

    // A further note off wraps the count below 0.
    nes_triangle_note(*apu, 2, *table, 57, 0);
    nes_triangle_note(*apu, 2, *table, 57, 0);
    EXPECT_EQ(apu->triangle_active, 255);
}

TEST_F(NesTest, TriangleIsNotRenderedWithoutATriangleChannel) {
    nes_triangle_note(*apu, 2, *table, 69, 127);
    EXPECT_EQ(render(300), run(300, 0));
    EXPECT_EQ(apu->triangle.phase, 0u);
}

TEST_F(NesTest, PeriodsBelowOneFrame) {
    // At 100 frames per second every note's period is 0.
    settings.TRIANGLE_PART = 2;
    start(100);
    nes_pulse_note(*apu, 0, *table, 69, 127);
    nes_triangle_note(*apu, 2, *table, 69, 127);
    EXPECT_EQ(apu->pulse[0].next_period, 0u);
    EXPECT_EQ(apu->triangle.next_step_ends[31], 0u);
    EXPECT_EQ(render(50), run(50, 0));
    EXPECT_EQ(apu->triangle.amplitude, 15);
}

TEST_F(NesTest, ChannelSumWrapsAtSixteenBits) {
    settings.PSG_VOICES = 137;
    start(44100);
    for (int i = 0; i < 137; ++i) nes_pulse_note(*apu, 0, *table, 69, 127);
    const std::vector<int> out = render(2);
    EXPECT_EQ(out[1], 137 * 240 - 65536);
}

TEST_F(NesTest, VoiceIsHeardOnlyWhileItsChannelIsAnNesChannel) {
    nes_pulse_note(*apu, 0, *table, 69, 127);
    nes_pulse_note(*apu, 1, *table, 69, 127);
    table->channels[0].synth_kind = SynthKind::Fm;
    table->channels[1].synth_kind = SynthKind::Silent;
    EXPECT_EQ(render(101), run(101, 0));
    table->channels[1].synth_kind = SynthKind::NesNoiseDrums;
    EXPECT_EQ(render(1), (std::vector<int>{240}));
}

// The renderer stepped literally, one frame and one voice at a time, for
// comparison with render_nes, which steps runs of frames.
void render_frame_by_frame(NesApu& apu, uint32_t frames, StereoFrame* out, ChannelTable& table) {
    auto nes_kind = [](SynthKind kind) { return kind >= SynthKind::NesPulse && kind <= SynthKind::NesNoiseDrums; };
    auto add = [&](uint16_t tag, int32_t value) {
        int16_t& sum = table.channels[tag >> 8].frame_sum;
        sum = static_cast<int16_t>(static_cast<uint16_t>(sum + value));
    };
    for (uint32_t f = 0; f < frames; ++f) {
        for (ChannelState& s : table.channels)
            if (nes_kind(s.synth_kind)) s.frame_sum = 0;
        for (uint32_t i = 0; i < apu.pulse_voices; ++i) {
            PulseVoice& v = apu.pulse[i];
            if (v.tag == 0) continue;
            if (v.phase < v.high_length) add(v.tag, (v.amplitude & 15) * 16);
            v.phase += 1;
            if (v.phase >= v.period) {
                v.high_length = v.next_high_length;
                v.period = v.next_period;
                v.amplitude = v.next_amplitude;
                v.phase = 0;
            }
        }
        TriangleVoice& t = apu.triangle;
        if (table.setup.TRIANGLE_PART != -1 && t.tag != 0) {
            int j = 0;
            while (j < 31 && t.step_ends[j] < t.phase) ++j;
            add(t.tag, kTriangleSteps[j] * t.amplitude);
            t.phase += 1;
            if (t.phase >= t.step_ends[31]) {
                std::memcpy(t.step_ends, t.next_step_ends, sizeof t.step_ends);
                t.amplitude = t.next_amplitude;
                t.phase = 0;
            }
        }
        for (uint32_t i = 0; i < apu.noise_voices; ++i) {
            NoiseVoice& v = apu.noise[i];
            if (v.tag == 0) continue;
            if (v.lfsr & 1) add(v.tag, v.amplitude * 16);
            v.phase = static_cast<uint16_t>(v.phase + 1);
            if (v.phase >= v.period) {
                v.lfsr >>= 1;
                if ((v.lfsr & 1) != ((v.lfsr >> (v.short_mode ? 6 : 1)) & 1)) v.lfsr |= 0x4000;
                v.phase = 0;
            }
        }
        for (int c = 0; c < kChannels; ++c)
            if (nes_kind(table.channels[c].synth_kind))
                mix_channel_frame(table, c, out[f], pan_gains(table.channels[c]));
    }
}

TEST_F(NesTest, RunsOfFramesMatchFrameByFrameStepping) {
    // Random notes, chunk lengths, kinds, pans and bends at rates that give
    // periods from 0 frames up; both renderers must leave the same frames,
    // voices and channel states after every chunk, on the calling thread and
    // with the channels rendered side by side.
    std::mt19937 random(12345);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    auto scratch = std::make_unique<MixScratch>();
    for (auto [rate, threads] : {std::pair{44100u, 1u}, std::pair{44100u, 4u}, std::pair{8000u, 1u},
                                 std::pair{8000u, 16u}, std::pair{300u, 3u}}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << threads << " threads");
        WorkerPool pool;
        pool_start(pool, threads);
        pool.start_after_ns = 0;   // the threads from the first batch on
        settings.TRIANGLE_PART = 2;
        settings.PSG_VOICES = 12;
        settings.NES_NOISES = 4;
        start(rate);
        table->filter_enabled = 1;
        auto other_table = std::make_unique<ChannelTable>(*table);
        auto other_apu = std::make_unique<NesApu>(*apu);
        for (int step = 0; step < 400; ++step) {
            const uint32_t action = pick(10);
            const uint16_t channel = static_cast<uint16_t>(pick(16));
            const uint8_t note = static_cast<uint8_t>(pick(128));
            const uint8_t velocity = static_cast<uint8_t>(pick(3) == 0 ? 0 : pick(256));
            for (auto [t, a] : {std::pair{table.get(), apu.get()}, std::pair{other_table.get(), other_apu.get()}}) {
                ChannelState& s = t->channels[channel];
                switch (action) {
                case 0: case 1: case 2: nes_pulse_note(*a, channel, *t, note, velocity); break;
                case 3: nes_triangle_note(*a, channel, *t, note, velocity); break;
                case 4: nes_noise_note(*a, channel, *t, note, velocity); break;
                case 5: s.synth_kind = static_cast<SynthKind>(note % 7); break;
                case 6: s.pan = note; s.volume = velocity; break;
                case 7: s.pitch_bend = static_cast<uint16_t>(note * 128); s.rpn_data[0][0] = static_cast<uint16_t>(velocity << 8); break;
                case 8: s.program = note; break;
                default: break;
                }
            }
            if (action == 7) {
                nes_retune_channel(*apu, *table, static_cast<uint8_t>(channel));
                nes_retune_channel(*other_apu, *other_table, static_cast<uint8_t>(channel));
            }
            const uint32_t lengths[] = {0, 1, 2, 255, 256, 257, 1000, pick(3000), 4096, 4097, pick(10000)};
            const uint32_t frames = lengths[pick(11)];
            std::vector<StereoFrame> a(frames + 1, StereoFrame{3, -3}), b(frames + 1, StereoFrame{3, -3});
            render_nes(*apu, frames, a.data(), *table, &pool, scratch.get());
            render_frame_by_frame(*other_apu, frames, b.data(), *other_table);
            ASSERT_EQ(std::memcmp(a.data(), b.data(), frames * sizeof(StereoFrame)), 0) << "step " << step;
            ASSERT_EQ(std::memcmp(apu.get(), other_apu.get(), sizeof *apu), 0) << "step " << step;
            ASSERT_EQ(std::memcmp(table.get(), other_table.get(), sizeof *table), 0) << "step " << step;
        }
        pool_stop(pool);
    }
}

}  // namespace
