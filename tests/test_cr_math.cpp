// The correctly rounded ln, 2^x and 10^x (core/cr_math.h) against LLVM's libc,
// whose log, exp2 and exp10 are correctly rounded too (an independent
// implementation, linked into this test only, renamed llvmlibc_log and so
// on): random arguments over the ranges the renderers use, random bit
// patterns, the format's edges, and the fixed-point path on its own.
// sqrt(2)^n is checked against mpmath by tests/check_sqrt2_pow.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/cr_math.h"
#include "core/cr_math_accurate.h"
#include "support/math_checks.h"

#if MELKORA_LLVMLIBC
extern "C" double llvmlibc_log(double);
extern "C" double llvmlibc_exp2(double);
extern "C" double llvmlibc_exp10(double);
#endif

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Fn { Log, Exp2, Exp10 };

void compare(Fn fn, double (*ours)(double), const std::vector<double>& xs) {
#if MELKORA_LLVMLIBC
    const char* name = fn == Fn::Log ? "log" : fn == Fn::Exp2 ? "exp2" : "exp10";
    double (*reference)(double) = fn == Fn::Log ? llvmlibc_log : fn == Fn::Exp2 ? llvmlibc_exp2 : llvmlibc_exp10;
    Mismatches m;
    for (double x : xs) m.check(name, x, ours(x), reference(x));
    EXPECT_EQ(m.count, 0) << name << ", of " << xs.size() << " arguments";
#else
    (void)fn, (void)ours, (void)xs;
    GTEST_SKIP() << "skipped: LLVM's libc (Debian libllvmlibc-22-dev) is not installed; tools/setup-deps.sh installs it";
#endif
}

// The `count` doubles on each side of each point, and the point.
std::vector<double> around(std::initializer_list<double> points, int count) {
    std::vector<double> xs;
    for (double p : points) {
        double x = p;
        for (int j = 0; j < count; ++j) x = std::nextafter(x, -kInf);
        for (int j = 0; j <= 2 * count; ++j, x = std::nextafter(x, kInf)) xs.push_back(x);
    }
    return xs;
}

std::vector<double> integers(int lo, int hi) {
    std::vector<double> xs;
    for (int n = lo; n <= hi; ++n) xs.push_back(n);
    return xs;
}

const std::vector<double> kSpecial = {0.0, -0.0, 1.0, -1.0, kInf, -kInf, kNaN, -kNaN,
                                      std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                                      -std::numeric_limits<double>::max()};

// The renderers' arguments: ln of frame counts plus one (integers from 1 to
// 2^32); 2^x of pitches in octaves, segment exponents / 4 and vibrato depths;
// 10^x of levels in dB / 20 (envelopes down to -96 dB and below, the
// amplitude modulation, the normalisation's gain).
TEST(CrMath, AgreesWithTheReferenceOverTheRenderersRanges) {
    std::vector<double> counts = uniform(1, 0x1p32, 500000, 1);
    for (double& x : counts) x = std::floor(x);
    compare(Fn::Log, cr_log, counts);
    compare(Fn::Log, cr_log, uniform(1, 0x1p32, 500000, 2));
    compare(Fn::Exp2, cr_exp2, uniform(-12, 17, 1000000, 3));
    compare(Fn::Exp10, cr_exp10, uniform(-10, 1, 1000000, 4));
}

TEST(CrMath, AgreesWithTheReferenceOnAnyArgument) {
    compare(Fn::Log, cr_log, any_bits(300000, 5));
    compare(Fn::Exp2, cr_exp2, any_bits(100000, 6));
    compare(Fn::Exp10, cr_exp10, any_bits(100000, 7));
    compare(Fn::Exp2, cr_exp2, uniform(-1100, 1100, 300000, 8));
    compare(Fn::Exp10, cr_exp10, uniform(-330, 330, 300000, 9));
    compare(Fn::Log, cr_log, kSpecial);
    compare(Fn::Exp2, cr_exp2, kSpecial);
    compare(Fn::Exp10, cr_exp10, kSpecial);
}

// Where the evaluations change: ln near 1 (the rows with c = 1) and over
// the subnormals; 2^x and 10^x at overflow, at the subnormal border, at the
// last subnormal, at the halfway point below it, at the small-argument
// shortcut, and on integers and halves.
TEST(CrMath, AgreesWithTheReferenceAtTheEdges) {
    compare(Fn::Log, cr_log, around({1.0, 1 + 0x1p-7, 1 - 0x1p-8, 0x1.6ap0, 0x1.6ap-1, 2.0, 0.5}, 2000));
    compare(Fn::Log, cr_log, uniform(1 - 0x1p-7, 1 + 0x1p-6, 200000, 10));
    compare(Fn::Log, cr_log, uniform(0, 0x1p-1022, 100000, 11));
    compare(Fn::Log, cr_log, integers(1, 100000));
    compare(Fn::Exp2, cr_exp2,
            around({1024.0, -1022.0, -1021.0, -1074.0, -1075.0, -1074.5, 0x1p-60, -0x1p-60, 0x1p-54}, 200));
    compare(Fn::Exp2, cr_exp2, uniform(-1075, -1022, 20000, 12));
    compare(Fn::Exp2, cr_exp2, integers(-1100, 1100));
    compare(Fn::Exp10, cr_exp10,
            around({308.25471555991675, -307.6526555685888, -323.3062153431158, -324.0, 0x1p-60, -0x1p-60}, 200));
    compare(Fn::Exp10, cr_exp10, uniform(-324, -307.6, 20000, 13));
    compare(Fn::Exp10, cr_exp10, integers(-330, 330));
    std::vector<double> halves = integers(-660, 660);
    for (double& x : halves) x /= 2;
    compare(Fn::Exp2, cr_exp2, halves);
    compare(Fn::Exp10, cr_exp10, halves);
}

// The fixed-point path decides only the arguments the faster evaluations
// cannot; here it takes every one.
TEST(CrMath, AccuratePathAgreesWithTheReference) {
    compare(Fn::Log, cr_log_accurate, uniform(1, 0x1p32, 3000, 14));
    compare(Fn::Log, cr_log_accurate, uniform(0.5, 2, 3000, 15));
    std::vector<double> wide = any_bits(3000, 16);
    for (double& x : wide) x = std::fabs(x);
    std::erase_if(wide, [](double x) { return !(x > 0 && x < kInf) || x == 1.0; });
    compare(Fn::Log, cr_log_accurate, wide);
    compare(Fn::Exp2, cr_exp2_accurate, uniform(-1074.99, 1023.99, 3000, 17));
    compare(Fn::Exp2, cr_exp2_accurate, uniform(-2, 2, 3000, 18));
    compare(Fn::Exp10, cr_exp10_accurate, uniform(-324.99, 308.25, 3000, 19));
    compare(Fn::Exp10, cr_exp10_accurate, uniform(-2, 2, 3000, 20));
}

// What C specifies, and exactness where the result is a double: integer
// powers of 2 and of 10, ln 1.
TEST(CrMath, SpecialValuesAndExactResults) {
    EXPECT_TRUE(std::isnan(cr_log(-1.0)));
    EXPECT_TRUE(std::isnan(cr_log(-kInf)));
    EXPECT_EQ(cr_log(0.0), -kInf);
    EXPECT_EQ(cr_log(-0.0), -kInf);
    EXPECT_EQ(cr_log(kInf), kInf);
    EXPECT_EQ(bits(cr_log(1.0)), bits(0.0));
    EXPECT_EQ(cr_exp2(-kInf), 0.0);
    EXPECT_EQ(cr_exp10(-kInf), 0.0);
    EXPECT_EQ(cr_exp2(kInf), kInf);
    EXPECT_EQ(cr_exp10(1e10), kInf);
    for (auto f : {cr_log, cr_exp2, cr_exp10}) EXPECT_TRUE(std::isnan(f(kNaN)));
    const double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23};
    for (int n = 0; n <= 23; ++n) EXPECT_EQ(cr_exp10(n), powers_of_ten[n]) << n;
    for (int n = -1074; n <= 1023; ++n) EXPECT_EQ(cr_exp2(n), std::ldexp(1.0, n)) << n;
}

// sqrt(2)^n: whole powers of 2 for even n, sqrt(2) (which IEEE rounds
// correctly) scaled for odd n, and the SSG DAC's 15 steps.
TEST(CrMath, SqrtTwoPowers) {
    for (int h = -1074; h <= 1023; ++h) EXPECT_EQ(cr_sqrt2_pow(2 * h), std::ldexp(1.0, h)) << h;
    for (int h = -1022; h <= 1023; ++h) EXPECT_EQ(cr_sqrt2_pow(2 * h + 1), std::ldexp(std::sqrt(2.0), h)) << h;
    EXPECT_EQ(cr_sqrt2_pow(2048), kInf);
    EXPECT_EQ(cr_sqrt2_pow(-2150), 0.0);
    EXPECT_EQ(cr_sqrt2_pow(-2149), std::numeric_limits<double>::denorm_min());   // sqrt(2) / 2 of it
    const int dac[] = {1, 2, 3, 5, 7, 11, 15, 22, 31, 45, 63, 90, 127, 180, 255};
    for (int j = 1; j <= 15; ++j) EXPECT_EQ(static_cast<int>(255 * cr_sqrt2_pow(j - 15)), dac[j - 1]) << j;
}

}  // namespace

// The batch 10^x gives the scalar's bits element by element: the envelopes'
// range, the edges of the lanes it computes itself (-300, -2^-60, 0) and
// beyond, special values and random bit patterns, at lengths that leave a
// last element alone.
TEST(CrMath, BatchExp10EqualsScalar) {
    std::vector<double> xs = uniform(-5, 0, 100000, 7);
    for (const auto& more : {around({-300.0, -0x1p-60, 0.0, -325.0, 23.0, 309.0}, 3), kSpecial, integers(-30, 30),
                             uniform(-400, 400, 20000, 8), any_bits(20000, 9)})
        xs.insert(xs.end(), more.begin(), more.end());
    std::vector<std::pair<const char*, void (*)(const double*, double*, size_t)>> forms = {{"chosen", cr_exp10_n}};
#if defined(__x86_64__)
    forms.push_back({"two lanes", cr_exp10_n_sse2});
#endif
    for (const auto& [name, batch] : forms) {
        for (size_t n : {xs.size(), size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}}) {
            std::vector<double> ys(n);
            batch(xs.data(), ys.data(), n);
            int differ = 0;
            for (size_t i = 0; i < n; ++i) differ += bits(ys[i]) != bits(cr_exp10(xs[i]));
            EXPECT_EQ(differ, 0) << name << ", " << n << " elements";
        }
    }
}
