// The correctly rounded sine and cosine: special arguments, the fast path
// (core/cr_sincos_kernel.h), and the accurate path for what the fast path
// refuses.
//
// The accurate path works in fixed point on 64-bit words. The reduction
// multiplies the argument's 53-bit integer mantissa by a 448-bit window of the
// bits of 2/pi (Payne and Hanek): the product's low 448 bits are the quadrant
// and 446 bits of the fraction, exact to 2^-394 of a quadrant, for every
// finite double. No double lies nearer than about 2^-62 to a multiple of pi/2,
// so at least 330 good bits are left after the leading zeros. The sine and
// cosine of the reduced argument (|r| <= pi/4) come from their Taylor series
// in 256-bit fixed point (Horner's rule, every partial sum positive), an error
// below 2^-245 of the result. The hardest doubles to round need about 2^-120,
// so rounding that value to nearest is the correct rounding.
#include "core/cr_sincos.h"

#include <bit>
#include <cstdint>

#include "core/cr_sincos_kernel.h"

namespace {

using namespace cr_kernel;
using u128 = unsigned __int128;

// out[0 .. na + nb) = a * b, words least significant first.
void mul_words(const uint64_t* a, int na, const uint64_t* b, int nb, uint64_t* out) {
    for (int i = 0; i < na + nb; ++i) out[i] = 0;
    for (int i = 0; i < na; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < nb; ++j) {
            const u128 t = static_cast<u128>(a[i]) * b[j] + out[i + j] + carry;
            out[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        out[i + nb] = carry;
    }
}

// Bits lo .. lo + 63 of a (n words); bits outside a are 0.
uint64_t word_at(const uint64_t* a, int n, int lo) {
    const int w = lo >= 0 ? lo / 64 : -((-lo + 63) / 64);
    const int s = lo - 64 * w;
    const uint64_t low = (w >= 0 && w < n) ? a[w] : 0;
    const uint64_t high = (w + 1 >= 0 && w + 1 < n) ? a[w + 1] : 0;
    return s == 0 ? low : (low >> s) | (high << (64 - s));
}

// Bits lo .. lo + 255 of a (n words).
Limbs bits_from(const uint64_t* a, int n, int lo) {
    Limbs r;
    for (int k = 0; k < 4; ++k) r.w[k] = word_at(a, n, lo + 64 * k);
    return r;
}

// Index of the highest set bit of a (n words), -1 when a is 0.
int top_bit(const uint64_t* a, int n) {
    for (int k = n - 1; k >= 0; --k)
        if (a[k] != 0) return 64 * k + 63 - std::countl_zero(a[k]);
    return -1;
}

// (a * b) >> 255: the product of two numbers in units of 2^-255, each below 2.
Limbs mul_fixed(const Limbs& a, const Limbs& b) {
    uint64_t p[8];
    mul_words(a.w, 4, b.w, 4, p);
    return bits_from(p, 8, 255);
}

Limbs sub_fixed(const Limbs& a, const Limbs& b) {
    Limbs r;
    uint64_t borrow = 0;
    for (int k = 0; k < 4; ++k) {
        const u128 t = static_cast<u128>(a.w[k]) - b.w[k] - borrow;
        r.w[k] = static_cast<uint64_t>(t);
        borrow = static_cast<uint64_t>(t >> 64) & 1;
    }
    return r;
}

// c[0] - z (c[1] - z (c[2] - ...)), in units of 2^-255.
template <int N>
Limbs horner(const Limbs (&c)[N], const Limbs& z) {
    Limbs acc = c[N - 1];
    for (int n = N - 2; n >= 0; --n) acc = sub_fixed(c[n], mul_fixed(z, acc));
    return acc;
}

// a (n words, not 0) * 2^e rounded to the nearest double, ties to even; the
// result is a normal number.
double round_scaled(const uint64_t* a, int n, int e) {
    const int t = top_bit(a, n);
    const uint64_t top = word_at(a, n, t - 63);   // bit 63 is bit t of a
    uint64_t mant = top >> 11;
    const uint64_t round_bit = (top >> 10) & 1;
    bool sticky = (top & 0x3ff) != 0;
    for (int k = 0; k < n && !sticky; ++k) {
        const int lo = 64 * k;
        const int below = t - 63 - lo;   // bits of word k under the top window
        if (below <= 0) break;
        const uint64_t w = below >= 64 ? a[k] : a[k] & ((uint64_t{1} << below) - 1);
        sticky = w != 0;
    }
    if (round_bit && (sticky || (mant & 1))) ++mant;
    const int exponent = t - 52 + e;   // of mant's lowest bit
    return static_cast<double>(mant) * __builtin_bit_cast(double, static_cast<uint64_t>(exponent + 1023) << 52);
}

// sin(x) (cos: cosine) for finite x with |x| >= 2^-27, correctly rounded.
double accurate_sincos(double x, bool cosine) {
    const uint64_t bits = __builtin_bit_cast(uint64_t, x);
    const bool x_negative = (bits >> 63) != 0;
    const uint64_t m = (bits & 0x000fffffffffffffu) | 0x0010000000000000u;
    const int e = static_cast<int>((bits >> 52) & 0x7ff) - 1075;   // |x| = m 2^e
    // |r| = R 2^r_exp with bit 255 of R set; quadrant: r's multiple of pi/2.
    Limbs r{};
    int r_exp;
    bool r_negative = false;
    unsigned quadrant = 0;
    if (__builtin_bit_cast(double, bits & 0x7fffffffffffffffu) < 0x1.921fb54442d18p-1) {
        r.w[3] = m << 11;
        r_exp = e - 203;
    } else {
        // The bits of 2/pi of weight 2^-j for j >= e - 1: the ones above make
        // multiples of 4 quadrants.
        uint64_t window[7];
        for (int k = 0; k < 7; ++k) {
            const int j = e - 1 + 64 * (6 - k);   // word k covers bits j .. j + 63, first = highest
            const int p = j + 63;                // bit index in kTwoOverPiBits, first word's top bit = 0
            const int w = p / 64;
            const int s = p % 64;
            window[k] = s == 0 ? kTwoOverPiBits[w] : (kTwoOverPiBits[w] << s) | (kTwoOverPiBits[w + 1] >> (64 - s));
        }
        uint64_t prod[8];
        mul_words(&m, 1, window, 7, prod);
        // prod mod 2^448 = |x| 2/pi mod 4 in units of 2^-446.
        quadrant = static_cast<unsigned>(prod[6] >> 62);
        prod[6] &= 0x3fffffffffffffffu;
        if (prod[6] >> 61) {
            // A fraction of 1/2 or more: the next quadrant, r negative.
            ++quadrant;
            r_negative = true;
            uint64_t borrow = 0;
            for (int k = 0; k < 7; ++k) {
                const u128 t = static_cast<u128>(0) - prod[k] - borrow;
                prod[k] = static_cast<uint64_t>(t);
                borrow = static_cast<uint64_t>(t >> 64) & 1;
            }
            prod[6] &= 0x3fffffffffffffffu;
        }
        const int t = top_bit(prod, 7);
        const Limbs phi = bits_from(prod, 7, t - 255);   // |fraction| = phi 2^(t - 255 - 446)
        uint64_t scaled[8];
        mul_words(phi.w, 4, kHalfPi.w, 4, scaled);       // kHalfPi = pi/2 2^255
        const int u = top_bit(scaled, 8);
        r = bits_from(scaled, 8, u - 255);
        r_exp = u - 255 + t - 956;
    }
    const unsigned n = quadrant + (cosine ? 1 : 0);
    const bool take_cos = (n & 1) != 0;
    const bool negative = ((n & 2) != 0) ^ (!take_cos && r_negative) ^ (x_negative && !cosine);
    uint64_t r2[8];
    mul_words(r.w, 4, r.w, 4, r2);
    const Limbs z = bits_from(r2, 8, -(2 * r_exp + 255));   // r^2 in units of 2^-255
    double y;
    if (take_cos) {
        const Limbs c = horner(kCosCoef, z);
        y = round_scaled(c.w, 4, -255);
    } else {
        const Limbs s = horner(kSinCoef, z);   // sin(r) / r
        uint64_t p[8];
        mul_words(r.w, 4, s.w, 4, p);
        y = round_scaled(p, 8, r_exp - 255);
    }
    return negative ? -y : y;
}

}  // namespace

double cr_sin_accurate(double x) { return accurate_sincos(x, false); }
double cr_cos_accurate(double x) { return accurate_sincos(x, true); }

// The scalar fast path takes each argument to the reduction for its range;
// the vector forms (cr_kernel::batch) the whole vector to the wider one when
// a lane needs it.
namespace {

template <bool Cos>
double scalar_sincos(double x) {
    const double ax = cr_kernel::magnitude(x);
    bool ok = false;
    double y = 0;
    // sin x = x - x^3/6 rounds to x below 2^-26, cos x = 1 - x^2/2 to 1 below 2^-27.
    if (ax < (Cos ? 0x1p-27 : 0x1p-26)) return Cos ? 1.0 : x;
    if (ax < 0x1p22)
        y = cr_kernel::fast_sincos_near<Cos>(x, ok);
    else if (ax < 0x1p30)
        y = cr_kernel::fast_sincos_far<Cos>(x, ok);
    else if (!(ax < __builtin_inf()))
        return x - x;
    return ok ? y : accurate_sincos(x, Cos);
}

// The widest batch form the processor runs.
template <bool Cos>
void batch_sincos(const double* x, double* y, size_t n) {
#if defined(MELKORA_CR_AVX2)
    if (__builtin_cpu_supports("avx2")) return (Cos ? cr_cos_n_avx2 : cr_sin_n_avx2)(x, y, n);
#endif
#if defined(__x86_64__)
    cr_kernel::batch<Cos, cr_kernel::V2>(x, y, n);
#else
    for (size_t i = 0; i < n; ++i) y[i] = scalar_sincos<Cos>(x[i]);
#endif
}

}  // namespace

double cr_sin(double x) { return scalar_sincos<false>(x); }
double cr_cos(double x) { return scalar_sincos<true>(x); }

#if defined(__x86_64__)
void cr_sin_n_sse2(const double* x, double* y, size_t n) { cr_kernel::batch<false, cr_kernel::V2>(x, y, n); }
void cr_cos_n_sse2(const double* x, double* y, size_t n) { cr_kernel::batch<true, cr_kernel::V2>(x, y, n); }
#endif

void cr_sin_n(const double* x, double* y, size_t n) { batch_sincos<false>(x, y, n); }
void cr_cos_n(const double* x, double* y, size_t n) { batch_sincos<true>(x, y, n); }
