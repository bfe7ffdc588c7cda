// Private to the channel mix: what the kernels of four and eight lanes to a
// vector (channel/mix_quads.cpp, channel/mix_octets.cpp) share, built for
// AVX2 and FMA.
#pragma once
#include "channel/mix_lanes.h"

#if defined(MELKORA_WIDE_MIX)
#include <immintrin.h>

#define WIDE __attribute__((target("avx2,fma")))

// Four frames' totals into the output: kept in 16 bits, stored or added.
template <bool kStore>
WIDE inline void put_frames(__m128i left, __m128i right, StereoFrame* out, uint32_t frames) {
    const __m128i lo = _mm_unpacklo_epi32(left, right);
    const __m128i hi = _mm_unpackhi_epi32(left, right);
    // Sign-extended low halves pack without saturating: wrap_i16 of each.
    const __m128i sums = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16),
                                         _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
    if (frames == 4) {
        __m128i* to = reinterpret_cast<__m128i*>(out);
        if constexpr (kStore)
            _mm_storeu_si128(to, sums);
        else
            _mm_storeu_si128(to, _mm_add_epi16(_mm_loadu_si128(to), sums));
        return;
    }
    alignas(16) StereoFrame part[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(part), sums);
    for (uint32_t i = 0; i < frames; ++i) {
        if constexpr (kStore) {
            out[i] = part[i];
        } else {
            out[i].left = add_i16(out[i].left, part[i].left);
            out[i].right = add_i16(out[i].right, part[i].right);
        }
    }
}

// The frames' totals of a split run (a multiple of four frames) into the
// output, four at a time.
template <bool kStore>
WIDE inline void put_wide_totals(const int32_t* left, const int32_t* right, uint32_t used, StereoFrame* out) {
    for (uint32_t f = 0; f < used; f += 4)
        put_frames<kStore>(_mm_load_si128(reinterpret_cast<const __m128i*>(left + f)),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(right + f)), out + f, 4);
}
#endif
