// Private to core/cr_math.cpp: the accurate path of the correctly rounded
// functions, in unsigned fixed point of L 32-bit limbs (the first one the
// integer part, the others 32 (L - 1) bits of fraction). Every operation
// truncates (at most 1 unit of the last place, ulp, low) and the callers add
// up how far each result can lie from the exact value, either way, into the
// bound that round_fixed is given.
#pragma once
#include <cstdint>
#include <optional>

namespace cr_fixed {

template <int L>
struct Fixed {
    uint32_t w[L];   // most significant limb first; w[0] is the integer part
};

template <int L>
Fixed<L> from_int(uint32_t n) {
    Fixed<L> r{};
    r.w[0] = n;
    return r;
}

// The first L limbs of a constant with more (truncated: up to 1 ulp low).
template <int L, int N>
Fixed<L> from_limbs(const uint32_t (&c)[N]) {
    static_assert(N >= L);
    Fixed<L> r;
    for (int i = 0; i < L; ++i) r.w[i] = c[i];
    return r;
}

template <int L>
bool is_zero(const Fixed<L>& a) {
    for (uint32_t v : a.w)
        if (v != 0) return false;
    return true;
}

template <int L>
bool less(const Fixed<L>& a, const Fixed<L>& b) {
    for (int i = 0; i < L; ++i)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
    return false;
}

template <int L>
Fixed<L> add(const Fixed<L>& a, const Fixed<L>& b) {
    Fixed<L> r;
    uint64_t carry = 0;
    for (int i = L - 1; i >= 0; --i) {
        const uint64_t s = uint64_t{a.w[i]} + b.w[i] + carry;
        r.w[i] = static_cast<uint32_t>(s);
        carry = s >> 32;
    }
    return r;
}

// a - b for a >= b.
template <int L>
Fixed<L> sub(const Fixed<L>& a, const Fixed<L>& b) {
    Fixed<L> r;
    uint64_t borrow = 0;
    for (int i = L - 1; i >= 0; --i) {
        const uint64_t d = uint64_t{a.w[i]} - b.w[i] - borrow;
        r.w[i] = static_cast<uint32_t>(d);
        borrow = (d >> 32) & 1;
    }
    return r;
}

// a * b, truncated: up to 1 ulp low. The product's integer part must fit in 32 bits.
template <int L>
Fixed<L> mul(const Fixed<L>& a, const Fixed<L>& b) {
    // t[k] has weight 2^(-32 (k - 1)); t[0] would hold an overflow.
    uint32_t t[2 * L] = {};
    for (int i = L - 1; i >= 0; --i) {
        uint64_t carry = 0;
        for (int j = L - 1; j >= 0; --j) {
            const int k = i + j + 1;
            const uint64_t cur = uint64_t{a.w[i]} * b.w[j] + t[k] + carry;
            t[k] = static_cast<uint32_t>(cur);
            carry = cur >> 32;
        }
        t[i] = static_cast<uint32_t>(carry);
    }
    Fixed<L> r;
    for (int n = 0; n < L; ++n) r.w[n] = t[n + 1];
    return r;
}

// a * m, exact while the integer part fits in 32 bits.
template <int L>
Fixed<L> mul_u32(const Fixed<L>& a, uint32_t m) {
    Fixed<L> r;
    uint64_t carry = 0;
    for (int i = L - 1; i >= 0; --i) {
        const uint64_t cur = uint64_t{a.w[i]} * m + carry;
        r.w[i] = static_cast<uint32_t>(cur);
        carry = cur >> 32;
    }
    return r;
}

// a / d, truncated: up to 1 ulp low.
template <int L>
Fixed<L> div_u32(const Fixed<L>& a, uint32_t d) {
    Fixed<L> r;
    uint64_t rem = 0;
    for (int i = 0; i < L; ++i) {
        const uint64_t cur = (rem << 32) | a.w[i];
        r.w[i] = static_cast<uint32_t>(cur / d);
        rem = cur % d;
    }
    return r;
}

// Bit `index` counted from the top (index 0 has weight 2^31).
template <int L>
bool bit(const Fixed<L>& a, int index) {
    return (a.w[index / 32] >> (31 - index % 32)) & 1;
}

// A double 0 <= x < 2^32 whose lowest set bit has weight 2^-(32 (L - 1)) or
// more, exactly.
template <int L>
Fixed<L> from_double(double x) {
    Fixed<L> r{};
    const uint64_t bits = __builtin_bit_cast(uint64_t, x);
    const int biased = static_cast<int>(bits >> 52);
    if (biased == 0) return r;   // zero (subnormals never come here)
    const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    const int lsb_exponent = biased - 1075;   // weight of the mantissa's lowest bit
    for (int b = 0; b <= 52; ++b) {
        if (((mantissa >> b) & 1) == 0) continue;
        const int index = 31 - (lsb_exponent + b);
        if (index >= 0 && index < 32 * L) r.w[index / 32] |= uint32_t{1} << (31 - index % 32);
    }
    return r;
}

// e^y for 0 <= y < 1: Taylor series of y / 256, then squared eight times.
// The sum of about 30 (L 10) or 60 (L 20) terms is at most 2 ulps per term
// low, the argument's shift 1 ulp; each squaring doubles the relative error
// and adds 1 ulp. Below e^1 < 3 that makes under 2^17 ulps in all.
constexpr uint32_t kExpFixedErrorUlps = 1u << 17;
template <int L>
Fixed<L> exp_fixed(const Fixed<L>& y) {
    const Fixed<L> g = div_u32(y, 256);
    Fixed<L> sum = from_int<L>(1);
    Fixed<L> term = sum;
    for (uint32_t n = 1;; ++n) {
        term = div_u32(mul(term, g), n);
        if (is_zero(term)) break;
        sum = add(sum, term);
    }
    for (int i = 0; i < 8; ++i) sum = mul(sum, sum);
    return sum;
}

// The power of two 2^e as a double, for -1074 <= e <= 1023.
inline double pow2(int64_t e) {
    if (e >= -1022) return __builtin_bit_cast(double, static_cast<uint64_t>(e + 1023) << 52);
    return __builtin_bit_cast(double, uint64_t{1} << (e + 1074));
}

// The bits of `a` from `index` to the end, taken as an integer, exceed
// `delta` (in ulps).
template <int L>
bool rest_above(const Fixed<L>& a, int index, uint32_t delta) {
    for (int i = index; i < 32 * (L - 1); ++i)
        if (bit(a, i)) return true;
    return a.w[L - 1] > delta;
}

// The bits of `a` from `index` to the end plus `delta` ulps carry out of
// them.
template <int L>
bool rest_near_full(const Fixed<L>& a, int index, uint32_t delta) {
    for (int i = index; i < 32 * (L - 1); ++i)
        if (!bit(a, i)) return false;
    return uint64_t{a.w[L - 1]} + delta >= (uint64_t{1} << 32);
}

// The double nearest (ties to even) to a value v with |v * 2^-k - w| <=
// delta ulps, w > 0; nothing when that interval holds a rounding boundary
// (a point halfway between two doubles). Results below 2^-1022 are rounded to the subnormal grid, results
// of 2^1024 or more are infinite.
template <int L>
std::optional<double> round_fixed(const Fixed<L>& w, uint32_t delta, int64_t k) {
    int lead = -1;
    for (int i = 0; i < L; ++i) {
        if (w.w[i] != 0) {
            lead = 32 * i + __builtin_clz(w.w[i]);   // w.w[i] != 0
            break;
        }
    }
    if (lead < 0 || lead > 32 * L - 160) return std::nullopt;   // too small to round here
    const int64_t e = 31 - lead + k;   // v lies in [2^e, 2^(e + 1))
    if (e > 1023) return __builtin_bit_cast(double, uint64_t{0x7FF} << 52);
    const int64_t p = e >= -1022 ? 53 : e + 1075;   // significant bits the result can keep
    if (p < 0) {
        // Below 2^-1075, half the smallest subnormal, the result is 0.
        if (e < -1076 || !rest_near_full(w, lead, delta)) return 0.0;
        return std::nullopt;
    }
    const int cut = lead + static_cast<int>(p);   // the first bit rounded away
    uint64_t n = 0;
    for (int i = lead; i < cut; ++i) n = (n << 1) | (bit(w, i) ? 1 : 0);
    bool up;
    if (bit(w, cut)) {
        if (!rest_above(w, cut + 1, delta)) return std::nullopt;
        up = true;
    } else {
        if (rest_near_full(w, cut + 1, delta)) return std::nullopt;
        up = false;
    }
    if (up) ++n;
    return static_cast<double>(n) * pow2(32 - cut + k);
}

}  // namespace cr_fixed
