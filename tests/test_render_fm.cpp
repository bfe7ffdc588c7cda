// The FM synthesis, through the reference renderer: envelope shapes, operator
// frequency and phase, feedback, algorithms, the frame loop with its slot
// freeing, and hand-derived output samples of a one-operator voice.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/cr_math.h"
#include "core/settings.h"
#include "opna/fm_apu.h"
#include "opna/fm_banks.h"
#include "opna/fm_render_reference.h"
#include "support/fm_model_values.h"

namespace {

struct Fixture {
    std::unique_ptr<FmApu> fm = std::make_unique<FmApu>();
    std::unique_ptr<ChannelTable> table = std::make_unique<ChannelTable>();
    explicit Fixture(uint32_t rate = 44100) {
        prepare_fm_apu(*fm, rate);
        reset_channels(*table, rate, ChannelSetup{SynthKind::Fm});
        table->filter_enabled = 0;   // frame_sum reaches the pan stage unchanged
    }
    std::optional<uint8_t> note(uint8_t channel, uint8_t note, uint8_t velocity, const FmPatch& patch) {
        return fm_note(*fm, nullptr, channel, *table, 1, &patch, note, velocity);
    }
    std::vector<StereoFrame> render(uint32_t count) {
        std::vector<StereoFrame> out(count, StereoFrame{0, 0});
        fm_render_reference(*fm, count, out.data(), *table);
        return out;
    }
    FmVoice& slot(int s) { return fm->fm_voices[s]; }
};

constexpr FmPatchOperator kSilent{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};

// Algorithm 7 (all four operators heard) with only operator k sounding.
FmPatch single_operator(int k, FmPatchOperator op, uint8_t feedback = 0) {
    FmPatch p{7, feedback, {kSilent, kSilent, kSilent, kSilent}};
    p.op[k] = op;
    return p;
}

// A steady tone: instant attack, level held at TL, no sustain fade.
constexpr FmPatchOperator kSteady{31, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0};

// Operator k's envelope at sample_clock t, from one frame rendered there:
// outside the release the level the operator keeps, in the release (where
// that level holds the release's start) its output over its raw sine, for an
// operator that nothing modulates and that has no amplitude modulation.
double envelope_at(Fixture& f, int s, int k, uint32_t t) {
    f.slot(s).sample_clock = t;
    f.render(1);
    const FmOperator& o = f.slot(s).operators[k];
    return o.envelope_state == EnvelopeState::Release ? o.output / o.previous_sine : o.envelope_level;
}

double db(double level) { return 20 * std::log10(level); }

}  // namespace

TEST(RenderFm, AttackRisesToTotalLevelThenDecaysToSustain) {
    Fixture f;
    // AR 20 (r 40 at key code 0..7: 249 frames), DR 16, SL 4 (-12 dB), TL 8 (-6 dB).
    const FmPatchOperator op{20, 16, 0, 8, 4, 8, 0, 1, 0, 0, 0};
    f.note(0, 20, 127, single_operator(3, op));
    const FmOperator& o = f.slot(0).operators[3];
    const uint32_t a = o.attack_samples;
    const uint32_t d = o.decay_samples;
    ASSERT_EQ(a, 249u);
    EXPECT_NEAR(db(envelope_at(f, 0, 3, 0)), -96, 1e-9);
    double previous = 0;
    for (uint32_t t = 0; t < a; ++t) {
        const double level = envelope_at(f, 0, 3, t);
        EXPECT_GT(level, previous);
        previous = level;
        EXPECT_EQ(o.envelope_state, EnvelopeState::Attack);
    }
    EXPECT_NEAR(db(envelope_at(f, 0, 3, a)), -6, 1e-9);   // TL reached at attack_samples
    EXPECT_EQ(o.envelope_state, EnvelopeState::Decay);
    EXPECT_EQ(o.state_start, a + 1);
    EXPECT_NEAR(db(envelope_at(f, 0, 3, a + 1)), -6, 1e-9);
    EXPECT_NEAR(db(envelope_at(f, 0, 3, a + 1 + d / 2)), -6 - 12.0 * (d / 2) / d, 1e-9);   // linear in dB
    EXPECT_EQ(o.envelope_state, EnvelopeState::Decay);
    EXPECT_NEAR(db(envelope_at(f, 0, 3, a + 1 + d)), -18, 1e-9);
    EXPECT_EQ(o.envelope_state, EnvelopeState::Sustain);
    EXPECT_NEAR(db(envelope_at(f, 0, 3, a + 2 + d)), -18, 1e-9);   // sustain rate 0 holds the level
    EXPECT_NEAR(db(envelope_at(f, 0, 3, 4000000)), -18, 1e-9);
    EXPECT_EQ(o.envelope_state, EnvelopeState::Sustain);
}

TEST(RenderFm, SustainRateFadesLinearlyToSilence) {
    Fixture f;
    const FmPatchOperator op{31, 31, 10, 8, 2, 0, 0, 1, 0, 0, 0};
    f.note(0, 20, 127, single_operator(3, op));
    FmOperator& o = f.slot(0).operators[3];
    o.envelope_state = EnvelopeState::Sustain;
    o.state_start = 100;
    const uint32_t s = o.sustain_samples;
    const double g = std::pow(10.0, -6 / 20.0);
    EXPECT_DOUBLE_EQ(envelope_at(f, 0, 3, 100), g);
    EXPECT_DOUBLE_EQ(envelope_at(f, 0, 3, 100 + s / 4), (1 - static_cast<double>(s / 4) / s) * g);
    EXPECT_EQ(envelope_at(f, 0, 3, 100 + s), 0.0);
    EXPECT_EQ(envelope_at(f, 0, 3, 100 + 3 * s), 0.0);   // stays silent in Sustain
    EXPECT_EQ(o.envelope_state, EnvelopeState::Sustain);
}

// A key off during the attack releases linearly from the level reached.
TEST(RenderFm, KeyOffDuringAttackReleasesFromTheLevelReached) {
    Fixture f;
    const FmPatchOperator op{14, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0};
    f.note(0, 20, 127, single_operator(3, op));
    ASSERT_GT(f.slot(0).operators[3].attack_samples, 1000u);
    f.render(600);
    const double reached = f.slot(0).operators[3].envelope_level;
    EXPECT_GT(reached, 0.0);
    EXPECT_LT(reached, 0.5);
    f.note(0, 20, 0, fm_melodic_bank[0]);
    FmVoice& v = f.slot(0);
    const uint32_t r = v.operators[3].release_samples;
    EXPECT_EQ(v.release_start, 600u);
    EXPECT_DOUBLE_EQ(envelope_at(f, 0, 3, 600), reached);
    EXPECT_EQ(v.operators[3].envelope_state, EnvelopeState::Release);
    EXPECT_DOUBLE_EQ(envelope_at(f, 0, 3, 600 + r / 2), (1 - static_cast<double>(r / 2) / r) * reached);
    EXPECT_EQ(v.operators[3].envelope_level, reached);   // not updated during the release
    EXPECT_EQ(envelope_at(f, 0, 3, 600 + r), 0.0);
    EXPECT_EQ(v.voice_status & carrier_bit(3), carrier_bit(3));
    EXPECT_EQ(envelope_at(f, 0, 3, 600 + r + 1), 0.0);
    EXPECT_EQ(v.voice_status & carrier_bit(3), 0);
}

// A carrier with AR 0 stays silent; after its key off the voice ends in the
// frame where more than release_samples frames have passed.
TEST(RenderFm, SilentCarrierEndsAfterItsReleaseAndFreesTheSlot) {
    Fixture f;
    FmPatch p{0, 0, {kSteady, kSteady, kSteady, kSilent}};   // algorithm 0: only operator 3 heard
    p.op[3].RR = 15;
    f.note(4, 60, 127, p);
    const std::vector<StereoFrame> out = f.render(50);
    for (const StereoFrame& s : out) EXPECT_EQ(s.left, 0);
    EXPECT_EQ(f.slot(0).operators[3].envelope_state, EnvelopeState::Attack);
    f.note(4, 60, 0, p);
    const uint32_t r = f.slot(0).operators[3].release_samples;
    f.render(r + 1);
    EXPECT_NE(f.slot(0).tag, 0);
    EXPECT_EQ(f.slot(0).sample_clock, 50 + r + 1);
    f.render(1);
    EXPECT_EQ(f.slot(0).tag, 0);
    EXPECT_EQ(f.slot(0).voice_status, 0);
    EXPECT_EQ(f.slot(0).sample_clock, 0u);
    EXPECT_EQ(f.slot(0).release_start, 0u);
    EXPECT_EQ(f.fm->fm_active, 0);
    EXPECT_EQ(f.fm->fm_peak, 1);
    EXPECT_EQ(f.fm->lfo_clock, 50 + r + 2);
}

// The voice lives until its last carrier has finished: with algorithm 4 the
// longer of the two carrier releases decides.
TEST(RenderFm, VoiceEndsWithItsLastCarrier) {
    Fixture f;
    FmPatch p{4, 0, {kSilent, kSteady, kSilent, kSteady}};
    p.op[1].RR = 15;
    p.op[3].RR = 12;
    f.note(0, 60, 127, p);
    f.render(10);
    f.note(0, 60, 0, p);
    const uint32_t short_release = f.slot(0).operators[1].release_samples;
    const uint32_t long_release = f.slot(0).operators[3].release_samples;
    ASSERT_LT(short_release, long_release);
    f.render(short_release + 2);
    EXPECT_EQ(f.slot(0).voice_status, carrier_bit(3) | kStatusKeyOff);
    f.render(long_release - short_release - 1);
    EXPECT_EQ(f.slot(0).voice_status, carrier_bit(3) | kStatusKeyOff);
    f.render(1);
    EXPECT_EQ(f.slot(0).tag, 0);
}

TEST(RenderFm, NeverReleasedNoteKeepsItsSlot) {
    Fixture f;
    FmPatchOperator op = kSteady;
    op.DR = 20;   // about 2,800 frames of decay to SL 0, then the sustain
    f.note(0, 60, 100, single_operator(3, op));
    f.render(200000);
    EXPECT_EQ(f.slot(0).tag, 60);
    EXPECT_EQ(f.slot(0).sample_clock, 200000u);
    EXPECT_EQ(f.slot(0).operators[3].envelope_state, EnvelopeState::Sustain);
    EXPECT_EQ(f.slot(0).operators[3].envelope_level, 1.0);
    EXPECT_EQ(f.fm->fm_active, 1);
}

// Operator frequency: multiple 0 is half of multiple 1, and DT1 adds or
// subtracts its table amount (key code 18 for note 69).
TEST(RenderFm, MultipleAndFineDetuneSetTheOperatorFrequency) {
    struct Case {
        uint8_t multiple, detune1;
        double reference_frequency;   // a multiple-1, undetuned voice at this frequency sounds the same
    };
    const Case cases[] = {
        {0, 0, 220.0}, {1, 4, 440.0}, {1, 5, 440.0 - 0.159}, {1, 2, 440.0 + 0.317}, {1, 3, 440.0 + 0.476},
        {1, 7, 440.0 - 0.476}, {2, 1, 880.0 + 0.159}, {2, 6, 880.0 - 0.317},
    };
    for (const Case& c : cases) {
        Fixture f;
        FmPatchOperator op = kSteady;
        op.MUL = c.multiple;
        op.DT1 = c.detune1;
        f.note(0, 69, 127, single_operator(3, op));
        f.note(1, 69, 127, single_operator(3, kSteady));
        f.slot(1).frequency = c.reference_frequency;
        for (int frame = 0; frame < 300; ++frame) {
            f.render(1);
            ASSERT_EQ(f.slot(0).operators[3].output, f.slot(1).operators[3].output)
                << int(c.multiple) << " " << int(c.detune1) << " frame " << frame;
        }
    }
}

// Feedback 0 leaves operator 0 a plain sine; with feedback the first frame
// is plain too (previous output 0), later frames are self-modulated.
TEST(RenderFm, FeedbackOnOperatorZero) {
    for (uint8_t feedback : {0, 6}) {
        Fixture f;
        f.note(0, 69, 127, single_operator(0, kSteady, feedback));
        int smoothed = 0;
        for (uint32_t t = 0; t < 40; ++t) {
            const double x0 = f.slot(0).operators[0].output * f.slot(0).feedback_scale;
            const double previous_sine = f.slot(0).operators[0].previous_sine;
            f.render(1);
            const FmOperator& o = f.slot(0).operators[0];
            const double e = o.envelope_level;
            const double angle = t * (2 * kPi) / 44100 * 440.0;
            if (x0 == 0) {
                ASSERT_EQ(o.output, cr_sin(angle) * e) << t;
            } else {
                ++smoothed;
                ASSERT_EQ(o.previous_sine, cr_sin(angle + x0)) << t;
                ASSERT_EQ(o.output, (5 * cr_sin(angle + x0) + previous_sine) * e / 6) << t;
            }
        }
        EXPECT_EQ(smoothed, feedback == 0 ? 0 : 38);   // frames 0 and 1 start from a zero output
    }
}

// The voice output is the mean of the carriers: four at algorithm 7, two at 4.
TEST(RenderFm, AlgorithmsSevenAndFourAverageTheirCarriers) {
    for (uint8_t algorithm : {7, 4}) {
        Fixture f;
        FmPatchOperator op = kSteady;
        FmPatch p{algorithm, 3, {op, op, op, op}};
        for (int k = 0; k < 4; ++k) p.op[k].MUL = static_cast<uint8_t>(k + 1);
        p.op[0].TL = p.op[2].TL = 20;
        f.note(0, 69, 127, p);
        f.render(30);
        for (int frame = 0; frame < 200; ++frame) {
            f.render(1);
            const FmOperator* o = f.slot(0).operators;
            const double y = algorithm == 7 ? (o[0].output + o[1].output + o[2].output + o[3].output) * 0.25
                                            : (o[1].output + o[3].output) * 0.5;
            ASSERT_EQ(f.table->channels[0].frame_sum, static_cast<int16_t>(y * 255 * 127 / 127)) << frame;
        }
    }
}

// With lfo_omega 0 (every MIDI song) the modulation depths and AM change nothing.
TEST(RenderFm, LfoDoesNothingWhileItsRateIsZero) {
    Fixture f;
    FmPatchOperator op = kSteady;
    op.AM = 1;
    f.note(0, 69, 127, single_operator(3, op));
    f.note(1, 69, 127, single_operator(3, kSteady));
    f.slot(0).pm_depth_cents = 80;
    f.slot(0).am_depth_db = 11.8;
    for (int frame = 0; frame < 100; ++frame) {
        f.render(1);
        ASSERT_EQ(f.slot(0).operators[3].output, f.slot(1).operators[3].output);
    }
    f.fm->lfo_omega = 2 * kPi * 6.02;
    f.render(200);
    EXPECT_NE(f.slot(0).operators[3].output, f.slot(1).operators[3].output);
}

TEST(RenderFm, FrameLoopClearsOnlyFmFamilyChannelsAndAddsIntoTheOutput) {
    Fixture f;
    f.table->channels[2].synth_kind = SynthKind::NesPulse;
    f.table->channels[2].frame_sum = 1234;
    f.table->channels[3].synth_kind = SynthKind::Ssg;
    f.table->channels[3].frame_sum = 99;
    f.note(0, 69, 127, single_operator(3, kSteady));
    std::vector<StereoFrame> out(30, StereoFrame{100, -100});
    fm_render_reference(*f.fm, 0, out.data(), *f.table);   // nothing happens
    EXPECT_EQ(f.fm->lfo_clock, 0u);
    EXPECT_EQ(f.slot(0).sample_clock, 0u);
    fm_render_reference(*f.fm, 30, out.data(), *f.table);
    EXPECT_EQ(f.table->channels[2].frame_sum, 1234);   // not this renderer's channel
    EXPECT_EQ(f.table->channels[3].frame_sum, 0);
    EXPECT_EQ(f.fm->lfo_clock, 30u);
    EXPECT_EQ(f.slot(0).sample_clock, 30u);
    EXPECT_EQ(out[0].left, 100);
    EXPECT_EQ(out[0].right, -100);
    EXPECT_EQ(out[10].left, 100 + 26);   // frame 10 of the voice below
    EXPECT_EQ(out[10].right, -100 + 26);
}

// A single audible operator (algorithm 7, operator 3 only) at note 69,
// velocity 127, pan 64, no filter. Derived by hand from the definitions:
// attack of 4 frames (AR 31 + rks 2 -> rate 63), level 10^((96 ln(t+1) /
// ln 5 - 96) / 20), then full level; y = sin(2 pi 440 t / 44100) * level / 4;
// frame_sum = trunc(255 y); left/right = trunc(cos(64 pi / 254) * sum) and
// trunc(cos(64 pi / 254 - pi / 2) * sum).
TEST(RenderFm, HandDerivedSamplesOfOneOperator) {
    Fixture f;
    f.note(0, 69, 127, single_operator(3, kSteady));
    const std::vector<StereoFrame> out = f.render(1001);
    ASSERT_EQ(f.slot(0).operators[3].attack_samples, 4u);
    struct Sample {
        uint32_t t;
        int16_t left, right;
    };
    const Sample samples[] = {{0, 0, 0},   {2, 0, 0},   {3, 1, 1},     {4, 10, 10},   {5, 13, 13},
                              {7, 18, 19}, {10, 26, 26}, {25, 44, 44}, {50, 0, 0},    {75, -44, -44},
                              {150, 0, 0}, {1000, -6, -6}};
    for (const Sample& s : samples) {
        EXPECT_EQ(out[s.t].left, s.left) << s.t;
        EXPECT_EQ(out[s.t].right, s.right) << s.t;
    }
}

// At low output rates segment lengths come out as 0 frames; such a segment
// takes its end level, and nothing undefined reaches the output.
TEST(RenderFm, ZeroLengthSegmentsAtLowRates) {
    Fixture f(500);
    const FmPatchOperator fast{31, 31, 31, 15, 4, 8, 3, 1, 0, 0, 0};
    f.note(0, 108, 127, FmPatch{7, 0, {fast, fast, fast, fast}});
    const FmOperator& o = f.slot(0).operators[3];
    ASSERT_EQ(o.attack_samples, 0u);
    ASSERT_EQ(o.decay_samples, 0u);
    ASSERT_EQ(o.sustain_samples, 0u);
    ASSERT_EQ(o.release_samples, 0u);
    EXPECT_EQ(envelope_at(f, 0, 3, 0), cr_exp10(-6 / 20.0));   // attack: TL
    EXPECT_EQ(o.envelope_state, EnvelopeState::Decay);
    EXPECT_EQ(envelope_at(f, 0, 3, 1), cr_exp10(-18 / 20.0));  // decay: TL + SL
    EXPECT_EQ(o.envelope_state, EnvelopeState::Sustain);
    EXPECT_EQ(envelope_at(f, 0, 3, 2), 0.0);                         // sustain fade: silence
    f.slot(0).sample_clock = 0;
    f.render(5);
    f.note(0, 108, 0, fm_melodic_bank[0]);
    f.render(3);
    EXPECT_EQ(f.slot(0).tag, 0);
    EXPECT_TRUE(std::isfinite(o.output));
}

namespace {

uint64_t fnv1a(uint64_t h, const void* data, size_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

// A busy scene through every path of the renderer: all banks, both velocity
// modes, key offs, 1 ms cuts on a single-voice channel, pitch bends, and
// (with `lfo`) the LFO with pitch and amplitude modulation and every coarse
// detune ratio.
// Returns a hash of the rendered frames and of the pool counters.
uint64_t render_scene(uint32_t rate, bool lfo) {
    Fixture f(rate);
    f.table->filter_enabled = lfo ? 0 : 1;
    f.table->channels[5].polyphonic = 0;
    f.table->channels[3].pan = 0;
    f.table->channels[4].pan = 127;
    f.table->channels[6].volume = 90;
    if (lfo) f.fm->lfo_omega = 2 * kPi * 6.02;
    std::vector<StereoFrame> out(rate / 10);
    uint64_t h = 0xcbf29ce484222325ull;
    uint32_t step = 0;
    for (int chunk = 0; chunk < 30; ++chunk) {
        for (int n = 0; n < 3; ++n, ++step) {
            const uint8_t channel = static_cast<uint8_t>(step % 16);
            const uint8_t note = static_cast<uint8_t>(24 + (step * 7) % 72);
            const uint8_t velocity = static_cast<uint8_t>(40 + (step * 13) % 88);
            const FmPatch* patch = step % 3 == 0   ? &fm_melodic_bank[step % 73]
                                   : step % 3 == 1 ? &ray_patch_bank[(step * 5) % 254]
                                                   : &fm_drum_bank[step % 9];
            FmPatch modified = *patch;
            if (lfo && step % 4 == 0)
                for (FmPatchOperator& op : modified.op) {
                    op.DT2 = static_cast<uint8_t>((step / 4) % 4);
                    op.AM = 1;
                }
            const auto slot = fm_note(*f.fm, nullptr, channel, *f.table, static_cast<uint8_t>(step % 2), &modified, note,
                                      velocity);
            if (slot && lfo) {
                f.slot(*slot).pm_depth_cents = (step % 8) * 10.0;
                f.slot(*slot).am_depth_db = ((step / 2) % 4) * 2.95;
            }
            if (step % 5 == 2) {
                const uint8_t old = static_cast<uint8_t>(24 + ((step - 2) * 7) % 72);
                fm_note(*f.fm, nullptr, static_cast<uint8_t>((step - 2) % 16), *f.table, 1, nullptr, old, 0);
            }
        }
        f.table->channels[chunk % 16].pitch_bend = static_cast<uint16_t>((chunk * 2731) % 16384);
        fm_retune_channel(*f.fm, nullptr, *f.table, static_cast<uint8_t>(chunk % 16));
        std::fill(out.begin(), out.end(), StereoFrame{0, 0});
        fm_render_reference(*f.fm, static_cast<uint32_t>(out.size()), out.data(), *f.table);
        h = fnv1a(h, out.data(), out.size() * sizeof(StereoFrame));
    }
    const uint8_t counters[2] = {f.fm->fm_active, f.fm->fm_peak};
    return fnv1a(h, counters, 2);
}

}  // namespace

// The scenes' hashes come from the separate model in
// tests/support/fm_reference_model.py (see fm_model_values.h), which follows
// the same steps frame for frame.
TEST(RenderFm, GoldenScenes) {
    EXPECT_EQ(render_scene(44100, false), fm_model::kScene44100);
    EXPECT_EQ(render_scene(44100, true), fm_model::kScene44100Lfo);
    EXPECT_EQ(render_scene(7000, false), fm_model::kScene7000);
    EXPECT_EQ(render_scene(500, true), fm_model::kScene500Lfo);
}
