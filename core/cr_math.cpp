#include "core/cr_math.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "core/cr_math_accurate.h"
#include "core/cr_math_fixed.h"
#include "core/double_double.h"

namespace {

// A double-double: the value hi + lo with |lo| <= ulp(hi) / 2.
struct DD {
    double hi;
    double lo;
};

struct LogRow {
    double c;          // about 1 / z over the row
    double neg_log_hi; // -ln(c), head
    double neg_log_lo; // and tail
};

#include "core/cr_math_tables.inc"

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// a + b, a * b exactly as double-doubles (core/double_double.h).
inline DD two_sum(double a, double b) {
    DD r;
    r.hi = dd::two_sum(a, b, r.lo);
    return r;
}
inline DD fast_two_sum(double a, double b) {   // |a| >= |b| (or a == 0)
    DD r;
    r.hi = dd::fast_two_sum(a, b, r.lo);
    return r;
}
inline DD two_prod(double a, double b) {   // far from overflow and underflow
    DD r;
    r.hi = dd::two_prod(a, b, r.lo);
    return r;
}

// The rounding of hi + lo is certain when the value lies within `bound` of it:
// both ends of the interval round to the same double. (bound carries a
// factor 2 over the proven error, which covers the roundings of lo -+ bound.)
inline bool rounding_is_certain(DD r, double bound) { return r.hi + (r.lo - bound) == r.hi + (r.lo + bound); }

// v * 2^m, exact for a result that is normal; infinite when it overflows.
inline double scale(double v, int64_t m) {
    if (m > 1000) return v * 0x1p1000 * cr_fixed::pow2(m - 1000);
    if (m < -1000) return v * 0x1p-1000 * cr_fixed::pow2(m + 1000);
    return v * cr_fixed::pow2(m);
}

// ---- 2^x and 10^x in double arithmetic -------------------------------------
//
// The first attempt. With k near 256 x (or 256 x log2(10)) and s = (x - k /
// 256) ln 2 (or (x - k log10(2) / 256) ln 10), |s| <= 2^-9.53:
// b^x = 2^(k >> 8) * T (1 + p), T = 2^((k & 255) / 256) from kExp2Table,
// p = e^s - 1 to s^5. The result is hi + lo with hi = T.hi and lo = T.hi p +
// T.lo p + T.lo; relative error:
//   s: roundings of r (10^x only), of r times ln b, of ln b   < 2.5 * 2^-53 |s| = 2^-61.2
//   Taylor tail from s^6                                      < 2^-66.7
//   p in double (its last addition dominates)                 < 2^-62.4
//   lo's products and sums                                    < 2 * 2^-62.5
// 2^-60 in all; the test adds lo -+ bound's own rounding (2^-53 |lo| <
// 2^-62.5): 2^-59.8, below the 2^-59 it uses. About 2 % of arguments fail
// it and go on to the double-double path.
struct Exp2Double {
    double hi;
    double lo;
    int64_t m;   // the power of two still to apply
};

inline Exp2Double exp_double(double kd, double s) {
    const auto k = static_cast<int64_t>(kd);
    const double p = s + s * s * (0.5 + s * (1.0 / 6 + s * (1.0 / 24 + s * (1.0 / 120))));
    const DD t = kExp2Table[k & 255];
    return {t.hi, t.hi * p + t.lo * p + t.lo, k >> kExpTableBits};
}

inline std::optional<double> exp_double_result(const Exp2Double& f) {
    if (f.m <= -1022) return std::nullopt;
    const double bound = f.hi * 0x1p-59;
    if (f.hi + (f.lo - bound) != f.hi + (f.lo + bound)) return std::nullopt;
    return scale(f.hi + f.lo, f.m);
}

inline std::optional<double> exp2_double(double x) {
    const double kd = x * 256 + 0x1.8p52 - 0x1.8p52;
    return exp_double_result(exp_double(kd, (x - kd * (1.0 / 256)) * kLn2.hi));
}

// r = x - k log10(2) / 256: the head's product is exact and so is the first
// difference (k log10(2) / 256 lies within a factor 2 of x, or k is 0).
inline std::optional<double> exp10_double(double x) {
    const double kd = x * kExp10Scale + 0x1.8p52 - 0x1.8p52;
    const double r = (x - kd * kExp10StepHead) - kd * kExp10StepTail;
    return exp_double_result(exp_double(kd, r * kLn10Double));
}

// ---- 2^t, double-double path --------------------------------------------------
//
// t = th + tl with |t| < 1100. With k = round(256 th), r = t - k / 256 and
// s = r ln 2 (|s| <= 2^-9.53 + tiny): 2^t = 2^(k >> 8) * 2^((k & 255) / 256)
// * e^s, e^s = 1 + s + s^2 / 2 + s^3 P(s), P the Taylor polynomial to s^7.
// Relative error of the result, before the scaling by 2^(k >> 8):
//   Taylor tail from s^8                        < 2^-91.5
//   s^3 P(s) in double, |s^3 P| < 2^-31.2       < 4 * 2^-53 * 2^-31.2 = 2^-82.2
//   the sum of the small parts (low, lo)        < 4 * 2^-53 * 2^-31 = 2^-82
//   s from r (ln 2 to 107 bits, roundings)      < 2^-110
//   the table (107 bits) and its product        < 2^-104
// which is below 2^-80.5 in all; the caller's part of the error in t adds
// |error of t| * ln 2.
struct Exp2Fast {
    DD r;        // 2^(t - 256 m), in [0.99, 2.01)
    int64_t m;   // the power of two still to apply
};

inline Exp2Fast exp2_fast(double th, double tl) {
    const double kd = th * 256 + 0x1.8p52 - 0x1.8p52;   // round to an integer
    const auto k = static_cast<int64_t>(kd);
    const double rh = th - kd * (1.0 / 256);   // exact: kd / 256 is within a factor 2 of th, or 0
    const DD r = two_sum(rh, tl);
    DD p = two_prod(r.hi, kLn2.hi);
    p.lo = p.lo + (r.hi * kLn2.lo + r.lo * kLn2.hi);
    const DD s = fast_two_sum(p.hi, p.lo);
    const DD sq = two_prod(s.hi, s.hi);
    const double hs = s.hi * s.lo;
    const double half_sq_hi = sq.hi * 0.5;
    const double half_sq_lo = sq.lo * 0.5 + hs;
    const double x = s.hi;
    const double q = x * x * x *
                         (1.0 / 6 + x * (1.0 / 24 + x * (1.0 / 120 + x * (1.0 / 720 + x * (1.0 / 5040))))) +
                     hs * x * 0.5;
    const DD u = fast_two_sum(s.hi, half_sq_hi);
    const double low = ((u.lo + s.lo) + half_sq_lo) + q;
    const DD v = fast_two_sum(1.0, u.hi);
    const DD e = fast_two_sum(v.hi, v.lo + low);
    const DD t = kExp2Table[k & 255];
    DD prod = two_prod(t.hi, e.hi);
    prod.lo = prod.lo + (t.hi * e.lo + t.lo * e.hi);
    return {fast_two_sum(prod.hi, prod.lo), k >> kExpTableBits};
}

// The double-double result for 2^t when its rounding is certain: 2^-79 is
// twice the proven 2^-80 (2^-80.4 with exp10's error in t).
inline std::optional<double> exp2_fast_result(double th, double tl) {
    const Exp2Fast f = exp2_fast(th, tl);
    if (f.m <= -1022) return std::nullopt;   // a subnormal result: rounded by the fixed-point path
    if (!rounding_is_certain(f.r, f.r.hi * 0x1p-79)) return std::nullopt;
    return scale(f.r.hi, f.m);
}

// x log2(10) within |x| 2^-103.9 (so within 2^-93.4 for |x| < 330).
inline DD times_log2_of_10(double x) {
    DD p = two_prod(x, kLog2Of10.hi);
    p.lo = p.lo + x * kLog2Of10.lo;
    return fast_two_sum(p.hi, p.lo);
}

// ---- fixed-point paths -----------------------------------------------------

using cr_fixed::Fixed;

// 2^x for -1075 < x < 1024, |x| >= 2^-60 (x then has no bit below 2^-113).
template <int L>
std::optional<double> exp2_fixed(double x) {
    using namespace cr_fixed;
    const Fixed<L> ax = from_double<L>(x < 0 ? -x : x);
    Fixed<L> frac = ax;
    frac.w[0] = 0;
    int64_t k;
    Fixed<L> f;
    if (x >= 0) {
        k = ax.w[0];
        f = frac;
    } else if (is_zero(frac)) {
        k = -static_cast<int64_t>(ax.w[0]);
        f = frac;
    } else {
        k = -static_cast<int64_t>(ax.w[0]) - 1;
        f = sub(from_int<L>(1), frac);
    }
    // f ln 2: 2 ulps (constant, product); e^y: kExpFixedErrorUlps, and the
    // argument's 2 ulps times e^y < 2.
    const Fixed<L> y = mul(f, from_limbs<L>(kFixedLn2));
    return round_fixed(exp_fixed(y), kExpFixedErrorUlps + 8, k);
}

// 10^x for -325 < x < 309, |x| >= 2^-60: e^(x ln 10) = 2^k e^f with
// 0 <= f < ln 2.
template <int L>
std::optional<double> exp10_fixed(double x) {
    using namespace cr_fixed;
    const Fixed<L> ln2 = from_limbs<L>(kFixedLn2);
    // |x| ln 10: |x| ulps (constant) + 1 (product), at most 401.
    const Fixed<L> t = mul(from_double<L>(x < 0 ? -x : x), from_limbs<L>(kFixedLn10));
    const double kd = x * kLog2Of10.hi;
    int64_t k = static_cast<int64_t>(kd);   // toward zero; moved below until f fits
    if (k < 0) k = -k;
    // K = |k| ln 2: |k| <= 1100 ulps.
    Fixed<L> big = mul_u32(ln2, static_cast<uint32_t>(k));
    Fixed<L> f;
    if (x >= 0) {
        while (less(t, big)) {
            --k;
            big = sub(big, ln2);
        }
        f = sub(t, big);
        while (!less(f, ln2)) {
            ++k;
            f = sub(f, ln2);
        }
    } else {
        while (less(big, t)) {
            ++k;
            big = add(big, ln2);
        }
        f = sub(big, t);   // -x ln 10 = -k ln 2 + f
        k = -k;
        while (!less(f, ln2)) {
            ++k;
            f = sub(f, ln2);
        }
    }
    // f is within 1510 ulps (and a few per step of k); e^f < 2 doubles that.
    return round_fixed(exp_fixed(f), kExpFixedErrorUlps + 4096, k);
}

// ln x for a positive finite x other than 1, from an estimate of ln m.
// x = 2^e m, 1 <= m < 2; ln m is the root y of m e^-y = 1, found by Newton's
// step y <- y + m e^(1 - y) / e - 1, which squares the error (0 <= y' - ln m
// <= (y - ln m)^2 / 2, and y' < 1 as the step is convex in y): from the
// estimate's 2^-43, four steps (five for 608 bits) reach the arithmetic's
// floor, e^(1 - y) within kExpFixedErrorUlps, times m / e < 1.
template <int L>
std::optional<double> log_fixed(double x, double ln_m_estimate) {
    using namespace cr_fixed;
    int64_t e = 0;
    if (x < 0x1p-1022) {
        x = x * 0x1p54;
        e = -54;
    }
    const uint64_t bits = __builtin_bit_cast(uint64_t, x);
    e += static_cast<int64_t>(bits >> 52) - 1023;
    const double m = __builtin_bit_cast(double, (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1023} << 52));
    const Fixed<L> one = from_int<L>(1);
    const Fixed<L> ln2 = from_limbs<L>(kFixedLn2);
    Fixed<L> y{};
    if (m != 1.0) {
        const Fixed<L> fm = from_double<L>(m);
        const Fixed<L> inv_e = from_limbs<L>(kFixedInvE);
        double estimate = ln_m_estimate;
        if (!(estimate >= 0)) estimate = 0;
        if (estimate > 0.6931471805599453) estimate = 0.6931471805599453;
        y = from_double<L>(estimate);
        for (int step = 0; step < (L > 10 ? 5 : 4); ++step) {
            const Fixed<L> g = mul(mul(exp_fixed(sub(one, y)), inv_e), fm);   // m e^-y, about 1
            if (!less(g, one))
                y = add(y, sub(g, one));
            else if (less(sub(one, g), y))
                y = sub(y, sub(one, g));
            else
                y = Fixed<L>{};
        }
    }
    // y within kExpFixedErrorUlps + 4 ulps of ln m; |e| ln 2 adds |e| <= 1075.
    const uint32_t delta = kExpFixedErrorUlps + 4 + 1075;
    const auto ue = static_cast<uint32_t>(e < 0 ? -e : e);
    std::optional<double> r;
    if (e >= 0)
        r = round_fixed(add(mul_u32(ln2, ue), y), delta, 0);
    else
        r = round_fixed(sub(mul_u32(ln2, ue), y), delta, 0);
    if (r && e < 0) return -*r;
    return r;
}


// ---- ln x, fast path --------------------------------------------------------
//
// x = 2^e z with z in [kLogOffset, 2 kLogOffset), row i of kLogTable by z's
// leading bits, r = z c - 1 exactly as rh + rl (|r| < 2^-8, and < 2^-7 in
// the two rows with c = 1, where rl = 0):
//   ln x = e ln 2 - ln c + ln(1 + r),
//   ln(1 + r) = rh - rh^2 / 2 + rh^3 Q(rh) + rl (1 - rh (1 - rh (1 - rh))),
// Q the Taylor polynomial of (ln(1 + r) - r + r^2 / 2) / r^3 to r^9. Error:
//   rh^3 Q(rh) in double                        < 4.6 * 2^-53 |rh|^3
//   the sums of the small parts, where q
//   dominates (|q| < 1.01 |rh|^3 / 3)           < 2^-52 |rh|^3 + 2^-98
//   rl's term (|rl| < 2^-53, tail rl rh^4)      < 2^-85
//   Taylor tail from r^13                       < |r|^12 / 13 |ln x| < 2^-87.7 |ln x|
//   e ln 2 (95 bits) and -ln c (107 bits)       < 2^-94 |ln x|
// Rows with c != 1 have |ln x| >= 2^-8 when e = 0 and > 0.34 otherwise, so
// the constants are below 2^-77 |ln x|. In all: |error| < 2^-50.2 |rh|^3 +
// 2^-76.9 |ln x|.
struct LogFast {
    DD r;
    double bound;   // twice the proven error
};

inline LogFast log_fast(double x) {
    int64_t e = 0;
    if (x < 0x1p-1022) {
        x = x * 0x1p54;
        e = -54;
    }
    const uint64_t bits = __builtin_bit_cast(uint64_t, x);
    const uint64_t from_offset = bits - kLogOffsetBits;
    const int64_t ez = static_cast<int64_t>(from_offset) >> 52;
    e += ez;
    const int i = static_cast<int>((from_offset >> 45) & ((1u << kLogIndexBits) - 1));
    const double z = __builtin_bit_cast(double, bits - (static_cast<uint64_t>(ez) << 52));
    const LogRow& row = kLogTable[i];
    double rh;
    double rl;
    if (row.c == 1.0) {
        rh = z - 1.0;   // exact: z lies in [0.5, 2]
        rl = 0;
    } else {
        const DD p = two_prod(z, row.c);
        rh = p.hi - 1.0;   // exact: p.hi lies in [0.99, 1.01]
        rl = p.lo;
    }
    const DD sq = two_prod(rh, rh);
    const double r = rh;
    const double q =
        r * r * r *
        (1.0 / 3 +
         r * (-1.0 / 4 +
              r * (1.0 / 5 +
                   r * (-1.0 / 6 +
                        r * (1.0 / 7 +
                             r * (-1.0 / 8 + r * (1.0 / 9 + r * (-1.0 / 10 + r * (1.0 / 11 + r * (-1.0 / 12))))))))));
    const double corr = rl * (1.0 - rh * (1.0 - rh * (1.0 - rh)));
    const auto ed = static_cast<double>(e);
    const DD a = two_sum(ed * kLn2Head, row.neg_log_hi);
    const DD b = two_sum(a.hi, rh);
    const DD c = two_sum(b.hi, -(sq.hi * 0.5));
    const double low =
        (((((a.lo + b.lo) + c.lo) + (ed * kLn2Tail + row.neg_log_lo)) - sq.lo * 0.5) + q) + corr;
    const DD res = fast_two_sum(c.hi, low);
    const double ar = rh < 0 ? -rh : rh;
    const double mag = res.hi < 0 ? -res.hi : res.hi;
    return {res, 0x1p-49 * (ar * ar * ar) + 0x1p-75 * mag};
}

}  // namespace

double cr_log(double x) {
    if (!(x > 0)) {
        if (x == 0) return -kInf;
        return x != x ? x + x : kNaN;
    }
    if (x == kInf) return x;
    if (x == 1.0) return 0.0;
    const LogFast f = log_fast(x);
    if (rounding_is_certain(f.r, f.bound)) return f.r.hi;
    return cr_log_accurate(x);
}

double cr_exp2(double x) {
    if (x != x) return x + x;
    if (x >= 1024) return kInf;
    if (x <= -1075) return 0.0;   // 2^-1075 itself lies halfway to the smallest subnormal: even is 0
    if ((x < 0 ? -x : x) < 0x1p-60) return 1.0;   // within 2^-60.5 of 1
    if (const auto r = exp2_double(x)) return *r;
    if (const auto r = exp2_fast_result(x, 0.0)) return *r;
    return cr_exp2_accurate(x);
}

double cr_exp10(double x) {
    if (x != x) return x + x;
    if (x > 309) return kInf;
    if (x < -325) return 0.0;   // 10^-325 < 2^-1075
    if ((x < 0 ? -x : x) < 0x1p-60) return 1.0;   // within 2^-58.8 of 1
    // 10^n for integer n in 0..23: 5^n 2^n, 5^n converted with one rounding
    // (10^23 lies halfway between two doubles and goes to the even one).
    if (x >= 0 && x <= 23 && static_cast<double>(static_cast<int>(x)) == x) {
        uint64_t five = 1;
        for (int n = 0; n < static_cast<int>(x); ++n) five *= 5;
        return static_cast<double>(five) * cr_fixed::pow2(static_cast<int>(x));
    }
    if (const auto r = exp10_double(x)) return *r;
    // t = x log2(10) within 2^-93.4 (|t| < 1100): 2^-93.9 more relative
    // error, so 2^-80.5 in all.
    const DD t = times_log2_of_10(x);
    if (const auto r = exp2_fast_result(t.hi, t.lo)) return *r;
    return cr_exp10_accurate(x);
}

#if defined(__x86_64__)
namespace {

// The batch 10^x a vector of `V` at a time (two or four lanes): the lanes with
// -300 < x <= -2^-60 take exp10_double's operations, in its order, and keep
// the result where its rounding test passes; every other element (and a lane
// that fails the test) is cr_exp10's. Returns the elements done.
// I and B: vectors of as many int64_t and uint64_t.
template <class V, class I, class B>
[[gnu::always_inline]] inline size_t exp10_lanes(const double* x, double* y, size_t n) {
    constexpr int W = sizeof(V) / sizeof(double);
    constexpr double kMagic = 0x1.8p52;
    size_t i = 0;
    for (; i + W <= n; i += W) {
        V v;
        __builtin_memcpy(&v, x + i, sizeof v);
        const B in = __builtin_bit_cast(B, (v > -300.0) & (v <= -0x1p-60));
        // The other lanes compute on -1, which keeps the table index in bounds.
        const V xs = __builtin_bit_cast(V, (__builtin_bit_cast(B, v) & in) | (__builtin_bit_cast(B, v - v - 1.0) & ~in));
        const V t = xs * kExp10Scale + kMagic;
        const V kd = t - kMagic;
        const V r = (xs - kd * kExp10StepHead) - kd * kExp10StepTail;
        const V s = r * kLn10Double;
        const I k = __builtin_bit_cast(I, t) - __builtin_bit_cast(int64_t, kMagic);   // kd as an integer
        const V p = s + s * s * (0.5 + s * (1.0 / 6 + s * (1.0 / 24 + s * (1.0 / 120))));
        V hi;
        V tlo;
        for (int l = 0; l < W; ++l) {
            const DD e = kExp2Table[k[l] & 255];
            hi[l] = e.hi;
            tlo[l] = e.lo;
        }
        const V lo = hi * p + tlo * p + tlo;
        const I m = k >> kExpTableBits;   // from -997 to 0: pow2 is a normal number
        const V bound = hi * 0x1p-59;
        const B ok = __builtin_bit_cast(B, (hi + (lo - bound)) == (hi + (lo + bound))) & in;
        const V result = (hi + lo) * __builtin_bit_cast(V, (m + 1023) << 52);
        __builtin_memcpy(y + i, &result, sizeof result);
        for (int l = 0; l < W; ++l)
            if (ok[l] == 0) y[i + l] = cr_exp10(x[i + l]);
    }
    return i;
}

typedef double V2d __attribute__((vector_size(16)));
typedef int64_t V2i __attribute__((vector_size(16)));
typedef uint64_t V2u __attribute__((vector_size(16)));
typedef double V4d __attribute__((vector_size(32)));
typedef int64_t V4i __attribute__((vector_size(32)));
typedef uint64_t V4u __attribute__((vector_size(32)));

size_t exp10_sse2(const double* x, double* y, size_t n) { return exp10_lanes<V2d, V2i, V2u>(x, y, n); }
__attribute__((target("avx2"))) size_t exp10_avx2(const double* x, double* y, size_t n) {
    return exp10_lanes<V4d, V4i, V4u>(x, y, n);
}

}  // namespace
#endif

#if defined(__x86_64__)
void cr_exp10_n_sse2(const double* x, double* y, size_t n) {
    for (size_t i = exp10_sse2(x, y, n); i < n; ++i) y[i] = cr_exp10(x[i]);
}
#endif

// Four lanes at a time where the processor has AVX2, two otherwise (x86-64),
// then one by one.
void cr_exp10_n(const double* x, double* y, size_t n) {
    size_t i = 0;
#if defined(__x86_64__)
    i = __builtin_cpu_supports("avx2") ? exp10_avx2(x, y, n) : exp10_sse2(x, y, n);
#endif
    for (; i < n; ++i) y[i] = cr_exp10(x[i]);
}

double cr_sqrt2_pow(int n) {
    // n = 2h or 2h + 1: 2^h exactly, or sqrt(2) 2^h, which never lies halfway.
    const int64_t h = (static_cast<int64_t>(n) - (n & 1)) / 2;
    if (h >= 1024) return kInf;
    if ((n & 1) == 0) {
        if (h >= -1074) return cr_fixed::pow2(h);
        return 0.0;   // 2^-1075 rounds to even (0), smaller powers too
    }
    if (h >= -1022) return kSqrt2.hi * cr_fixed::pow2(h);   // kSqrt2.hi is sqrt(2) rounded
    // Subnormal: sqrt(2) 2^(h + 1074) rounded to an integer count of 2^-1074.
    const int64_t g = h + 1074;
    if (g < -1) return 0.0;   // below sqrt(2) / 4 of the smallest subnormal
    if (g == -1) return cr_fixed::pow2(-1074);   // sqrt(2) / 2 rounds up to 1
    const double a = kSqrt2.hi * cr_fixed::pow2(g);   // exact, below 2^53
    const double b = kSqrt2.lo * cr_fixed::pow2(g);
    const auto whole = static_cast<int64_t>(a);
    const double frac = a - static_cast<double>(whole);   // exact
    const bool up = (frac - 0.5) + b > 0;
    return static_cast<double>(whole + (up ? 1 : 0)) * cr_fixed::pow2(-1074);
}

namespace {

// Twice the precision when the first one cannot decide: the hardest double
// arguments of these functions need fewer than 130 bits, far below the 288
// of the first attempt, so the second one is only a safeguard; should even
// 608 bits not tell, the double-double estimate is returned.
template <typename First, typename Second>
double decide(First first, Second second, double estimate) {
    if (const auto r = first()) return *r;
    if (const auto r = second()) return *r;
    return estimate;
}

}  // namespace

double cr_log_accurate(double x) {
    const LogFast f = log_fast(x);
    // The estimate of ln m from ln x loses the top bits of e ln 2: its error
    // stays below 2^-43.
    const uint64_t bits = __builtin_bit_cast(uint64_t, x < 0x1p-1022 ? x * 0x1p54 : x);
    const int64_t e = static_cast<int64_t>(bits >> 52) - 1023 - (x < 0x1p-1022 ? 54 : 0);
    const double estimate = f.r.hi - static_cast<double>(e) * kLn2.hi;
    return decide([&] { return log_fixed<10>(x, estimate); }, [&] { return log_fixed<20>(x, estimate); },
                  f.r.hi);
}

double cr_exp2_accurate(double x) {
    const Exp2Fast f = exp2_fast(x, 0.0);
    return decide([&] { return exp2_fixed<10>(x); }, [&] { return exp2_fixed<20>(x); }, scale(f.r.hi, f.m));
}

double cr_exp10_accurate(double x) {
    const DD t = times_log2_of_10(x);
    const Exp2Fast f = exp2_fast(t.hi, t.lo);
    return decide([&] { return exp10_fixed<10>(x); }, [&] { return exp10_fixed<20>(x); }, scale(f.r.hi, f.m));
}
