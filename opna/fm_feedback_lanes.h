// Private to opna/fm_operator.cpp and opna/fm_operator_avx2.cpp: operator 0's
// feedback chains of several voices side by side, a voice per vector lane.
// A chain is serial (a frame's phase takes the output of the frame before,
// through a sine and a division), so a voice alone waits on every step; the
// chains of different voices are independent, and each lane does its voice's
// operations in the scalar order with the same IEEE operations, so each lane
// gives its voice's bits.
#pragma once
#include <cstdint>

#include "core/cr_sincos_kernel.h"

constexpr int kFeedbackLanes = 8;
constexpr uint32_t kFeedbackFrames = 64;

// The lanes' inputs and results, frame by frame (row j: frame j of every
// lane). A lane with fewer frames than `frames`, and an unused lane, run on
// padding (phase 1, envelope 0) whose results nobody reads.
struct FeedbackLanes {
    alignas(32) double phase[kFeedbackFrames][kFeedbackLanes];      // the phase before the feedback is added
    alignas(32) double envelope[kFeedbackFrames][kFeedbackLanes];   // the envelope level
    alignas(32) double am[kFeedbackFrames][kFeedbackLanes];         // the AM factor, 1 where none applies
    alignas(32) double output[kFeedbackLanes];                      // the output before frame 0
    alignas(32) double previous_sine[kFeedbackLanes];
    alignas(32) double feedback[kFeedbackLanes];                    // the voice's feedback scale
    alignas(32) double y[kFeedbackFrames][kFeedbackLanes];          // the operator's output per frame
    alignas(32) double sine[kFeedbackFrames][kFeedbackLanes];       // the sine of its phase
    uint32_t frames;                                                // the most frames of a lane
    bool any_am;                                                    // some am entry is not 1
};

namespace fm_lanes {

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// Lanes [0, G * width) of the chains, G vectors at a time so that their
// steps overlap. Per lane and frame, as the scalar operator 0 does:
//   x0 = output * feedback, s = sin(phase + x0),
//   output = (x0 != 0 ? (5 s + previous_sine) e / 6 : s e) [* am],
//   previous_sine = s.
// Multiplying by an am of 1 changes no number (x * 1 is x), so the lanes
// without AM take the same product.
template <class V, int G>
[[gnu::always_inline]] inline void feedback_chain(FeedbackLanes& f) {
    using cr_kernel::Mask;
    using B = cr_kernel::Bits<V>;
    constexpr int W = cr_kernel::Lanes<V>::n;
    V out[G], prev[G], fb[G];
    for (int g = 0; g < G; ++g) {
        out[g] = load<V>(f.output + g * W);
        prev[g] = load<V>(f.previous_sine + g * W);
        fb[g] = load<V>(f.feedback + g * W);
    }
    const bool any_am = f.any_am;
    for (uint32_t j = 0; j < f.frames; ++j) {
        for (int g = 0; g < G; ++g) {
            const V x0 = out[g] * fb[g];
            const V a = load<V>(f.phase[j] + g * W) + x0;
            Mask<V> ok;
            V s = cr_kernel::fast_sincos<false>(a, ok);
            if (!cr_kernel::all_set<V>(ok)) [[unlikely]] {
                for (int l = 0; l < W; ++l)
                    if (!ok[l]) s[l] = cr_sin(a[l]);
            }
            const V e = load<V>(f.envelope[j] + g * W);
            const V smoothed = (5.0 * s + prev[g]) * e / 6.0;
            const V plain = s * e;
            const B fed = __builtin_bit_cast(B, x0 != 0.0);
            V r = __builtin_bit_cast(V, (__builtin_bit_cast(B, smoothed) & fed) | (__builtin_bit_cast(B, plain) & ~fed));
            if (any_am) r = r * load<V>(f.am[j] + g * W);
            prev[g] = s;
            out[g] = r;
            store<V>(f.y[j] + g * W, r);
            store<V>(f.sine[j] + g * W, s);
        }
    }
}

}  // namespace fm_lanes

// The chains of lanes [0, lanes) with four-lane vectors (opna/fm_operator_avx2.cpp;
// only on processors with AVX2).
void feedback_chain_avx2(FeedbackLanes& f, int lanes);
