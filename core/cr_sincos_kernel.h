// Private to core/cr_sincos.cpp and core/cr_sincos_avx2.cpp, and to the FM
// operators' feedback chains (opna/fm_feedback_lanes.h), which run it inline
// with a voice per lane: the fast path of
// the correctly rounded sine and cosine, one template over the lane type (a
// double, or a vector of two or four doubles). Every lane does the same IEEE
// operations in the same order, so a vector lane gives the scalar's bits; the
// functions have internal linkage, so each file keeps the copy compiled for
// its own instruction set.
//
// For 2^-27 <= |x| < 2^30 the fast path gives y and a flag per lane: when the
// flag is set, y is sin(x) (or cos(x)) rounded to nearest, ties to even.
// Otherwise the caller takes the accurate path (core/cr_sincos.cpp), which is
// always right.
//
// Method. x = n pi/512 + h (below 2^22) or x = k pi/2 + a + h (up to 2^30),
// with a = i pi/512 and |h| <= pi/1024, r and h as double-doubles; the
// table holds sin a and cos a for i < 256. Then
//   sin(a + h) = sin a cos h + cos a sin h,  cos(a + h) = cos a cos h - sin a sin h,
// with cos h - 1 and sin h - h from their Taylor series to h^6 and h^7. The
// rounding errors come to less than 2^-65.7 of the result (the largest is
// sin a * (cos h - 1) in double: 2^-68.2 of sin a, and sin a is at most twice
// the result; evaluate() tells the rest); the lane is accepted when both ends of y +- 2^-65 |y| round to
// the same double (a rounding test after Ziv), which fails for about one
// argument in two thousand.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/cr_sincos.h"
#include "core/double_double.h"

namespace cr_kernel {

// A 256-bit number, words least significant first.
struct Limbs {
    uint64_t w[4];
};

#include "core/cr_sincos_tables.inc"

// pi/2 in parts: kHalfPi1..4 have 23 significant bits each.
constexpr double kHalfPi1 = 0x1.921fb40000000p+0;
constexpr double kHalfPi2 = 0x1.4442d00000000p-24;
constexpr double kHalfPi3 = 0x1.8469880000000p-48;
constexpr double kHalfPi4 = 0x1.8cc5180000000p-72;
constexpr double kHalfPi5 = -0x1.fc8f8cbb5bf6cp-97;
// pi/512 in parts: kStep1..3 have 23 significant bits each.
constexpr double kStep1 = 0x1.921fb40000000p-8;
constexpr double kStep2 = 0x1.4442d00000000p-32;
constexpr double kStep3 = 0x1.8469880000000p-56;
constexpr double kStep4 = 0x1.8cc51701b839ap-80;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kRowsPerRadian = 0x1.45f306dc9c883p+7;   // 512 / pi
// Adding 1.5 * 2^52 rounds a double below 2^51 in magnitude to an integer and
// leaves that integer in the low bits of the sum's encoding.
constexpr double kRoundMagic = 0x1.8p52;
constexpr double kSin3 = -1.0 / 6;
constexpr double kSin5 = 1.0 / 120;
constexpr double kSin7 = -1.0 / 5040;
constexpr double kCos4 = 1.0 / 24;
constexpr double kCos6 = -1.0 / 720;
constexpr double kErrorBound = 0x1p-65;

template <class V>
struct Lanes;
template <>
struct Lanes<double> {
    using Bits = uint64_t;
    using Mask = bool;
    static constexpr int n = 1;
};
typedef double V2 __attribute__((vector_size(16)));
typedef uint64_t B2 __attribute__((vector_size(16)));
typedef int64_t M2 __attribute__((vector_size(16)));
template <>
struct Lanes<V2> {
    using Bits = B2;
    using Mask = M2;
    static constexpr int n = 2;
};
#if defined(__x86_64__)
typedef double V4 __attribute__((vector_size(32)));
typedef uint64_t B4 __attribute__((vector_size(32)));
typedef int64_t M4 __attribute__((vector_size(32)));
template <>
struct Lanes<V4> {
    using Bits = B4;
    using Mask = M4;
    static constexpr int n = 4;
};
#endif

template <class V>
using Bits = typename Lanes<V>::Bits;
template <class V>
using Mask = typename Lanes<V>::Mask;

using dd::fast_two_sum;

template <class V>
[[gnu::always_inline]] static inline V magnitude(V x) {
    return __builtin_bit_cast(V, __builtin_bit_cast(Bits<V>, x) & 0x7fffffffffffffffu);
}

// Lane masks combined: && for the scalar's bool, & for vectors' masks.
template <class M>
[[gnu::always_inline]] static inline M both(M a, M b) {
    if constexpr (std::is_same_v<M, bool>)
        return a && b;
    else
        return a & b;
}
template <class M>
[[gnu::always_inline]] static inline M either(M a, M b) {
    if constexpr (std::is_same_v<M, bool>)
        return a || b;
    else
        return a | b;
}

// Whether every lane's mask is set.
template <class V>
[[gnu::always_inline]] static inline bool all_set(Mask<V> m) {
    if constexpr (Lanes<V>::n == 1) {
        return m;
#if defined(__AVX2__)
    } else if constexpr (Lanes<V>::n == 4) {
        return _mm256_movemask_pd(__builtin_bit_cast(__m256d, m)) == 0xf;
#endif
#if defined(__SSE2__)
    } else if constexpr (Lanes<V>::n == 2) {
        return _mm_movemask_pd(__builtin_bit_cast(__m128d, m)) == 0x3;
#endif
    } else {
        bool all = true;
        for (int l = 0; l < Lanes<V>::n; ++l) all = all && m[l] != 0;
        return all;
    }
}

// x where the lane's mask is set, 0 elsewhere.
template <class V>
[[gnu::always_inline]] static inline V keep(Mask<V> m, V x) {
    if constexpr (Lanes<V>::n == 1)
        return m ? x : 0.0;
    else
        return __builtin_bit_cast(V, __builtin_bit_cast(Bits<V>, x) & __builtin_bit_cast(Bits<V>, m));
}

// x's encoding and m in every lane (negate_where: xor). A scalar stays in its vector register: the
// round trip through an integer register would add its latency to a chain
// of dependent sines.
template <class V>
[[gnu::always_inline]] static inline V and_bits(V x, uint64_t m) {
#if defined(__x86_64__)
    if constexpr (Lanes<V>::n == 1)
        return _mm_cvtsd_f64(_mm_and_pd(_mm_set_sd(x), _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<long long>(m)))));
#endif
    return __builtin_bit_cast(V, __builtin_bit_cast(Bits<V>, x) & m);
}
template <class V>
[[gnu::always_inline]] static inline V negate_where(V x, Bits<V> sign_bit) {
#if defined(__x86_64__)
    if constexpr (Lanes<V>::n == 1)
        return _mm_cvtsd_f64(
            _mm_xor_pd(_mm_set_sd(x), _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<long long>(sign_bit)))));
#endif
    return __builtin_bit_cast(V, __builtin_bit_cast(Bits<V>, x) ^ sign_bit);
}

// The four values of a table row a lane uses.
template <class V>
struct Quad {
    V uh, ul, vh, vl;
};

// Lane by lane, the four doubles from kFastRows at each lane's index: for
// vectors as whole rows, transposed.
template <class V>
[[gnu::always_inline]] static inline Quad<V> gather_row(Bits<V> index) {
    const double* t = &kFastRows[0][0];
    if constexpr (Lanes<V>::n == 1) {
        return {t[index], t[index + 1], t[index + 2], t[index + 3]};
#if defined(__AVX2__)
    } else if constexpr (Lanes<V>::n == 4) {
        const __m256d r0 = _mm256_load_pd(t + index[0]);   // uh ul vh vl of lane 0
        const __m256d r1 = _mm256_load_pd(t + index[1]);
        const __m256d r2 = _mm256_load_pd(t + index[2]);
        const __m256d r3 = _mm256_load_pd(t + index[3]);
        const __m256d a = _mm256_unpacklo_pd(r0, r1);   // uh0 uh1 vh0 vh1
        const __m256d b = _mm256_unpackhi_pd(r0, r1);   // ul0 ul1 vl0 vl1
        const __m256d c = _mm256_unpacklo_pd(r2, r3);
        const __m256d d = _mm256_unpackhi_pd(r2, r3);
        return {V(_mm256_permute2f128_pd(a, c, 0x20)), V(_mm256_permute2f128_pd(b, d, 0x20)),
                V(_mm256_permute2f128_pd(a, c, 0x31)), V(_mm256_permute2f128_pd(b, d, 0x31))};
#endif
#if defined(__SSE2__)
    } else if constexpr (Lanes<V>::n == 2) {
        const __m128d a0 = _mm_load_pd(t + index[0]);       // uh ul of lane 0
        const __m128d b0 = _mm_load_pd(t + index[0] + 2);   // vh vl
        const __m128d a1 = _mm_load_pd(t + index[1]);
        const __m128d b1 = _mm_load_pd(t + index[1] + 2);
        return {V(_mm_unpacklo_pd(a0, a1)), V(_mm_unpackhi_pd(a0, a1)), V(_mm_unpacklo_pd(b0, b1)),
                V(_mm_unpackhi_pd(b0, b1))};
#endif
    } else {
        Quad<V> q{};
        for (int l = 0; l < Lanes<V>::n; ++l) {
            q.uh[l] = t[index[l]];
            q.ul[l] = t[index[l] + 1];
            q.vh[l] = t[index[l] + 2];
            q.vl[l] = t[index[l] + 3];
        }
        return q;
    }
}

// sin(a + h) (row's U = sin a, V = cos a) or cos(a + h) (U = cos a,
// V = -sin a) for a = i pi/512 and h = hh + hl, |h| <= pi/1024 (a little
// more after the reduction by pi/2):
//   U + V h + [U (cos h - 1) + V (sin h - h)],
// U a double-double, V a 27-bit head and a tail. h1, hh cut to 26 bits,
// times the head is exact; the head times the rest h2 (|h2| < 2^-25 |hh|) is
// rounded once, an error below 2^-78 |h|, and |h| is at most the result
// times 1 + 2^-17 (the rows are centred: |a + h| and |pi/2 - a - h| are at
// least about pi/1024 where a row's sine or cosine is small), so this
// term adds less than 2^-77.9 of the result to the bound. hl need not be
// below an ulp of hh (|hl| < 2^-48): its first-order terms are added. pass:
// the value rounds to the returned double.
template <class V>
[[gnu::always_inline]] static inline V evaluate(Bits<V> row, V hh, V hl, Mask<V>& pass) {
    const Quad<V> q = gather_row<V>(row);
    const V s2 = hh * hh;
    const V s4 = s2 * s2;
    const V v = q.vh + q.vl;
    // v (sin h - h) and u (cos h - 1), the polynomials' first-order terms in
    // hl apart, arranged for a short chain of dependent operations.
    const V sin_tail = (v * (hh * s2)) * ((kSin3 + s2 * kSin5) + s4 * kSin7);
    const V cos_tail = (q.uh * s2) * ((-0.5 + s2 * kCos4) + s4 * kCos6);
    // h1: hh cut to its 26 leading bits (the low 27 of the encoding
    // cleared), h2 = hh - h1 exact, |h2| < 2^-25 |hh|.
    const V h1 = and_bits<V>(hh, 0xfffffffff8000000u);
    const V h2 = hh - h1;
    // |vh h1| <= |h| (1 + 2^-26) < 0.0031, below every nonzero |U| (the
    // smallest is sin(pi/512) > 0.0061; U is 0 only in sine row 0), so the
    // fast form of the exact sum applies.
    V se;
    const V s = fast_two_sum(q.uh, q.vh * h1, se);
    // The small terms are added in a tree whose last additions wait for the
    // latest ones (se and the terms in hl). Added in the order
    //   sin_tail + (cos_tail + (((se + vh h2) + (ul + v hl)) + first_order)),
    // with first_order = (vl hh - (v hl)(s2 / 2)) - U (hh hl), the rounding
    // errors stay below 2^-66.3 of the result. This order differs from that
    // one only in its additions: those whose partial sums hold cos_tail
    // (|U| h^2 / 2 <= 2^-16.7 of the result, U being at most twice the
    // result) are three here (c, c - d, low) and two there, each rounding by
    // at most 2^-53 of its sum; the other partial sums stay below 2^-24 of
    // the result. The two orders are within 2^-67.3 of each other, so the
    // bound becomes 2^-65.73, and with the test's own roundings (2^-70) it
    // stays below 2^-65.
    const V a = se + q.vh * h2;
    const V b = (q.ul + q.vl * hh) + v * hl;
    const V c = cos_tail + sin_tail;
    const V d = (v * hl) * (0.5 * s2) + q.uh * (hh * hl);
    const V low = (a + b) + (c - d);
    // The rounding test on s + low directly: the bound covers the rounding of
    // low +- err too (2^-70 of the value).
    const V err = magnitude(s) * kErrorBound;
    const V left = s + (low - err);
    pass = left == s + (low + err);
    // Rounding is monotonic, so where both ends agree s + low rounds to
    // the same double; it is one addition fewer after low.
    return s + low;
}

// The lane's result from the row and h of its reduction: the value, with
// the sign given (a sign bit per lane), and ok where it is accepted.
template <class V>
[[gnu::always_inline]] static inline V finish(Bits<V> row, V hh, V hl, Bits<V> negative, Mask<V> in_range,
                                              Mask<V> far_from_zero, Mask<V>& ok) {
    Mask<V> pass;
    const V y = evaluate<V>(row, hh, hl, pass);
    ok = both<Mask<V>>(both<Mask<V>>(in_range, far_from_zero), pass);
    return negate_where(y, negative);
}

// The start of a reduction for 2^-27 <= |x| < limit: the lanes in that
// range (the others compute on 0, which keeps every table index in bounds),
// and k, the nearest integer to x * units (units per radian), also held in
// the low bits of the encoding of t.
template <class V>
struct Nearest {
    Mask<V> in_range;
    V x;
    V t;
    V k;
};
template <class V>
[[gnu::always_inline]] static inline Nearest<V> nearest(V x_in, double limit, double units) {
    Nearest<V> r;
    r.in_range = both<Mask<V>>(magnitude(x_in) >= 0x1p-27, magnitude(x_in) < limit);
    r.x = Lanes<V>::n == 1 ? x_in : keep<V>(r.in_range, x_in);
    r.t = r.x * units + kRoundMagic;
    r.k = r.t - kRoundMagic;
    return r;
}

// The reduction by pi/512 for 2^-27 <= |x| < 2^22: n = nearest integer to
// x * 512/pi (|n| < 2^30), h = x - n pi/512 with pi/512 in four parts, the
// first three of 23 bits so that n times each is exact; the first two
// differences are exact too (for n != 0 both are multiples of 2^-61 below
// 2^-8) and the third is error-free: |error of h| < 2^-101, and h with
// n != 0 below 2^-24 is refused.
// n mod 1024 picks the table row (n mod 256) and the quadrant.
template <bool Cos, class V>
[[gnu::always_inline]] static inline V fast_sincos_near(V x_in, Mask<V>& ok) {
    using B = Bits<V>;
    const Nearest<V> r = nearest<V>(x_in, 0x1p22, kRowsPerRadian);
    const V n = r.k;
    const B nb = __builtin_bit_cast(B, r.t) + (Cos ? 256u : 0u);
    const V y2 = (r.x - n * kStep1) - n * kStep2;
    // |n kStep3| < 2^-26: below |y2| whenever n != 0 and |hh| >= 2^-24,
    // and for n = 0 it is 0, so the fast form is exact in every accepted
    // lane (hh, the rounded sum, is the same either way).
    V e3;
    const V hh = fast_two_sum(y2, -(n * kStep3), e3);
    const V hl = e3 - n * kStep4;
    const Mask<V> far_from_zero = either<Mask<V>>(n == 0.0, magnitude(hh) >= 0x1p-24);
    const B row = (nb & 0xffu) * 8u + (((nb >> 8) & 1u) << 2);
    const B negative = ((nb >> 9) & 1u) << 63;
    return finish<V>(row, hh, hl, negative, r.in_range, far_from_zero, ok);
}

// The reduction by pi/2 for 2^-27 <= |x| < 2^30: k = nearest integer to
// x * 2/pi, r = x - k pi/2 with pi/2 in five parts, the first four of 23 bits
// so that k times each is exact; the first two differences are exact (for
// k != 0 both are multiples of 2^-53 below 1), the next two lose nothing in
// their error terms once |r| >= 2^-16 (smaller r with k != 0 is refused):
// |error of r| < 2^-103. Then the row of the nearest multiple of pi/512 to |r|.
template <bool Cos, class V>
[[gnu::always_inline]] static inline V fast_sincos_far(V x_in, Mask<V>& ok) {
    using B = Bits<V>;
    const Nearest<V> r = nearest<V>(x_in, 0x1p30, kTwoOverPi);
    const V k = r.k;
    const B quadrant = __builtin_bit_cast(B, r.t) + (Cos ? 1u : 0u);
    const V y2 = (r.x - k * kHalfPi1) - k * kHalfPi2;
    V e3, e4;
    const V y3 = fast_two_sum(y2, -(k * kHalfPi3), e3);
    const V y4 = fast_two_sum(y3, -(k * kHalfPi4), e4);
    V rl;
    const V rh = fast_two_sum(y4, (e3 + e4) - k * kHalfPi5, rl);
    const Mask<V> far_from_zero = either<Mask<V>>(k == 0.0, magnitude(rh) >= 0x1p-16);
    // Work on |r|; sin(-r) = -sin r, cos(-r) = cos r.
    const B r_sign = __builtin_bit_cast(B, rh) & 0x8000000000000000u;
    const V arh = negate_where(rh, r_sign);
    const V arl = negate_where(rl, r_sign);
    const B use_cos = quadrant & 1u;
    // Odd quadrants take the cosine of r: the sign of r drops out there.
    const B negative = ((quadrant & 2u) << 62) ^ (r_sign & (use_cos - 1u));
    const V u = arh * kRowsPerRadian + kRoundMagic;
    const V id = u - kRoundMagic;
    const B row = (__builtin_bit_cast(B, u) & 0xffu) * 8u + (use_cos << 2);
    const V ah = id * kStepHi;   // exact
    const V al = id * kStepLo;
    const V hh = arh - ah;   // exact (Sterbenz)
    const V hl = arl - al;
    return finish<V>(row, hh, hl, negative, r.in_range, far_from_zero, ok);
}

// The fast path for sin (Cos false) or cos of each lane of x; ok tells which
// lanes of the result are the correctly rounded value.
template <bool Cos, class V>
[[gnu::always_inline]] static inline V fast_sincos(V x, Mask<V>& ok) {
    const Mask<V> near = magnitude(x) < 0x1p22;
    return all_set<V>(near) ? fast_sincos_near<Cos>(x, ok) : fast_sincos_far<Cos>(x, ok);
}

// The batch for the lane type V: the fast path a vector at a time, then the
// scalar function for the lanes it refuses and for the last elements.
template <bool Cos, class V>
[[gnu::always_inline]] static inline void batch(const double* x, double* y, size_t n) {
    constexpr int lanes = Lanes<V>::n;
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        V v;
        __builtin_memcpy(&v, x + i, sizeof v);
        Mask<V> ok;
        const V r = fast_sincos<Cos>(v, ok);
        __builtin_memcpy(y + i, &r, sizeof r);
        if (all_set<V>(ok)) continue;
        for (int l = 0; l < lanes; ++l)
            if (!ok[l]) y[i + l] = Cos ? cr_cos(v[l]) : cr_sin(v[l]);
    }
    for (; i < n; ++i) y[i] = Cos ? cr_cos(x[i]) : cr_sin(x[i]);
}

}  // namespace cr_kernel

// The accurate path alone, for finite x with |x| >= 2^-27 (for the tests).
double cr_sin_accurate(double x);
double cr_cos_accurate(double x);

// The two-lane batches (x86-64), and the four-lane ones
// (core/cr_sincos_avx2.cpp) for processors with AVX2.
void cr_sin_n_sse2(const double* x, double* y, size_t n);
void cr_cos_n_sse2(const double* x, double* y, size_t n);
void cr_sin_n_avx2(const double* x, double* y, size_t n);
void cr_cos_n_avx2(const double* x, double* y, size_t n);
