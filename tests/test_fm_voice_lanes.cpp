// Voices rendered side by side (run_voice_lanes) give the samples and records
// that each voice rendered on its own (voice_run_for) gives: with and without
// the LFO, for groups of every size the feedback chains take (none, two-lane,
// four-lane and two four-lane vectors), with lanes whose chunks start
// unaligned and voices that end inside a chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "core/settings.h"
#include "opna/fm_apu.h"
#include "opna/fm_banks.h"
#include "opna/fm_lfo.h"
#include "opna/fm_operator.h"

namespace {

// Sets up a group of FM notes and renders it twice from the same starting state, then compares the
// two results byte by byte. The first pass renders a copy of each voice in one voice_run_for call;
// the second advances fresh copies through repeated run_voice_lanes calls until no lane has work
// left. Each pass gathers samples, levels and the final voice state in one Rendered per voice,
// which expect_same compares.
constexpr uint32_t kRate = 44100;
constexpr uint32_t kFrames = 30000;

struct Rendered {
    std::vector<int16_t> out;
    std::vector<double> levels;
    uint32_t frames = 0;
    bool sounding = true;
    FmVoice end{};
};

// The frame count is asserted first because it sets the length of both memcmp calls. A mismatch
// returns from this helper only, so the caller still checks the remaining lanes.
void expect_same(const Rendered& a, const Rendered& b, int lane) {
    ASSERT_EQ(a.frames, b.frames) << "lane " << lane;
    EXPECT_EQ(a.sounding, b.sounding) << "lane " << lane;
    EXPECT_EQ(std::memcmp(a.out.data(), b.out.data(), a.frames * sizeof(int16_t)), 0) << "lane " << lane;
    // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different, while NaNs with the
    // same bits count as equal.
    EXPECT_EQ(std::memcmp(a.levels.data(), b.levels.data(), a.frames * sizeof(double)), 0) << "lane " << lane;
    EXPECT_EQ(a.end.sample_clock, b.end.sample_clock) << "lane " << lane;
    EXPECT_EQ(a.end.voice_status, b.end.voice_status) << "lane " << lane;
    for (int k = 0; k < 4; ++k) {
        const FmOperator& x = a.end.operators[k];
        const FmOperator& y = b.end.operators[k];
        EXPECT_EQ(std::memcmp(&x.output, &y.output, sizeof x.output), 0) << "lane " << lane << " op " << k;
        EXPECT_EQ(std::memcmp(&x.previous_sine, &y.previous_sine, sizeof x.previous_sine), 0) << "lane " << lane;
        EXPECT_EQ(std::memcmp(&x.envelope_level, &y.envelope_level, sizeof x.envelope_level), 0) << "lane " << lane;
        EXPECT_EQ(x.envelope_state, y.envelope_state) << "lane " << lane << " op " << k;
        EXPECT_EQ(x.state_start, y.state_start) << "lane " << lane << " op " << k;
    }
}

}  // namespace

TEST(FmVoiceLanes, SideBySideEqualsOneByOne) {
    const std::unique_ptr<VoiceLanesWork, void (*)(VoiceLanesWork*)> work(voice_lanes_work_create(),
                                                                          voice_lanes_work_destroy);
    for (const bool with_lfo : {false, true}) {
        for (const int count : {1, 2, 3, 5, 8}) {
            auto fm = std::make_unique<FmApu>();
            auto table = std::make_unique<ChannelTable>();
            prepare_fm_apu(*fm, kRate);
            reset_channels(*table, kRate, ChannelSetup{SynthKind::Fm});
            // Patches of several algorithms, most with feedback; every other
            // voice keyed off at once, so that it ends inside the run.
            for (int l = 0; l < count; ++l) {
                const FmPatch& patch = fm_melodic_bank[(l * 37 + 5) % std::size(fm_melodic_bank)];
                // The later loops read fm_voices[l] instead of the returned slot, so they count on
                // the notes of this fresh FmApu filling voices 0 to count - 1.
                const auto slot = fm_note(*fm, nullptr, static_cast<uint8_t>(l), *table, 1, &patch,
                                          static_cast<uint8_t>(48 + 5 * l), 100);
                ASSERT_TRUE(slot.has_value());
                if (with_lfo) fm_apply_lfo(*fm, nullptr, *slot, 9000, 127, 127);
                if (l % 2 == 1) fm_key_off_voice(fm->fm_voices[*slot]);
            }
            std::vector<double> lfo(kFrames);
            for (uint32_t i = 0; i < kFrames; ++i) lfo[i] = fm_lfo_at(*fm, i);
            const double* lfo_or_null = with_lfo ? lfo.data() : nullptr;

            std::vector<Rendered> alone(count), side(count);
            std::vector<FmVoice> voices(count);
            std::vector<VoiceConstants> constants(count);
            for (int l = 0; l < count; ++l) {
                // The pass works on a copy, so that fm_voices[l] still holds the starting state
                // when voices[l] is taken from it below.
                FmVoice v = fm->fm_voices[l];
                Rendered& r = alone[l];
                r.out.assign(kFrames, 0);
                r.levels.assign(kFrames, 0);
                // The second argument is true exactly when the LFO pointer is null; the two must
                // change together.
                r.frames = voice_run_for(v.algorithm, !with_lfo)(v, voice_constants(v), kRate, lfo_or_null, kFrames,
                                                                 r.out.data(), r.levels.data(), r.sounding);
                r.end = v;
                voices[l] = fm->fm_voices[l];
                constants[l] = voice_constants(voices[l]);
                side[l].out.assign(kFrames, 0);
                side[l].levels.assign(kFrames, 0);
            }
            // Each lane's first step is of its own length, the rest whole
            // chunks, so that the lanes' steps differ in length.
            for (;;) {
                VoiceLane lanes[kVoiceLanes];
                int index[kVoiceLanes];
                int n = 0;
                for (int l = 0; l < count; ++l) {
                    Rendered& r = side[l];
                    if (!r.sounding || r.frames == kFrames) continue;
                    // Lane 0 starts with 1 frame and lane 3 with 1 + 51 % kLaneFrames, so from the
                    // second call on the lanes write at unlike offsets.
                    const uint32_t step = r.frames == 0 ? 1 + (17 * l) % kLaneFrames : kLaneFrames;
                    lanes[n] = VoiceLane{&voices[l], &constants[l], with_lfo ? lfo.data() + r.frames : nullptr,
                                         std::min(step, kFrames - r.frames), r.out.data() + r.frames,
                                         r.levels.data() + r.frames, 0, true};
                    // Finished voices are left out, so lane i need not be voice i; index maps the
                    // results back. With voice 1 ended, lanes 0 and 1 carry voices 0 and 2.
                    index[n++] = l;
                }
                if (n == 0) break;
                run_voice_lanes(*work, lanes, n, kRate);
                for (int i = 0; i < n; ++i) {
                    // Advances by the frames really rendered, which can be fewer than requested
                    // when the voice ends.
                    side[index[i]].frames += lanes[i].done;
                    side[index[i]].sounding = lanes[i].sounding;
                }
            }
            int fed = 0;
            for (int l = 0; l < count; ++l) fed += fm->fm_voices[l].feedback_scale != 0 ? 1 : 0;
            EXPECT_GE(fed, std::min(count, 2)) << "too few voices with feedback for the chains";
            bool some_ended = false;
            for (int l = 0; l < count; ++l) {
                side[l].end = voices[l];
                expect_same(side[l], alone[l], l);
                some_ended = some_ended || !alone[l].sounding;
            }
            // Only odd voices are keyed off, so a group of one has no voice that must end.
            if (count > 1) {
                EXPECT_TRUE(some_ended) << "no voice ends inside the run: the test misses that path";
            }
        }
    }
}
