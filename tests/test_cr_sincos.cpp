// The correctly rounded sine and cosine (core/cr_sincos.h) against LLVM's
// libc, whose sin and cos are correctly rounded too (an independent
// implementation, linked into this test only, renamed llvmlibc_sin and
// llvmlibc_cos), and the batch forms against the scalar functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "core/cr_sincos.h"
#include "core/cr_sincos_kernel.h"
#include "support/math_checks.h"

#if MELKORA_LLVMLIBC
extern "C" double llvmlibc_sin(double);
extern "C" double llvmlibc_cos(double);
#endif

namespace {

void compare_with_reference(const std::vector<double>& xs) {
#if MELKORA_LLVMLIBC
    Mismatches m;
    for (double x : xs) {
        m.check("sin", x, cr_sin(x), llvmlibc_sin(x));
        m.check("cos", x, cr_cos(x), llvmlibc_cos(x));
    }
    EXPECT_EQ(m.count, 0) << "of " << xs.size() << " arguments";
#else
    (void)xs;
    GTEST_SKIP() << "skipped: LLVM's libc (Debian libllvmlibc-22-dev) is not installed; tools/setup-deps.sh installs it";
#endif
}

// The doubles within 8 units in the last place of k pi/2 for the multiples
// given, and the known double nearest to a multiple of pi/2.
std::vector<double> near_multiples_of_half_pi() {
    std::vector<double> xs;
    auto around = [&](double x0) {
        double x = x0;
        for (int j = 0; j < 8; ++j) x = std::nextafter(x, 0.0);
        for (int j = 0; j < 17; ++j, x = std::nextafter(x, 1e300)) xs.insert(xs.end(), {x, -x});
    };
    for (int k = 1; k <= 4000; ++k) around(k * 0x1.921fb54442d18p0 + k * 0x1.1a62633145c07p-54);
    for (double k : {0x1p20, 0x1p26, 0x1p29 - 1, 683565275.0, 0x1p29 + 1})
        around(k * 0x1.921fb54442d18p0 + k * 0x1.1a62633145c07p-54);
    xs.push_back(std::ldexp(6381956970095103.0, 797));
    return xs;
}

// Where the fast path's conditions change, and the extremes of the format.
std::vector<double> boundaries() {
    std::vector<double> xs;
    const double edges[] = {0x1p-27, 0x1p-26, 0x1.921fb54442d18p-1, 0x1.921fb54442d18p0, 0x1p30, 0x1p51,
                            0x1p52, 0x1p53, 0x1p63, 0x1p64, 0x1p100, 0x1p512, 0x1p1023};
    for (double e : edges) {
        double x = e;
        for (int j = 0; j < 4; ++j) x = std::nextafter(x, 0.0);
        for (int j = 0; j < 9; ++j, x = std::nextafter(x, 1e308)) xs.insert(xs.end(), {x, -x});
    }
    const double extremes[] = {0.0, std::numeric_limits<double>::denorm_min(), 0x1.fffffffffffffp-1023,
                               std::numeric_limits<double>::min(), 1e-300, 1e-20, 1e-9, 1.0, 2.0, 3.0, 10.0, 100.0,
                               1e22, 1e300, std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (double x : extremes) xs.insert(xs.end(), {x, -x});
    return xs;
}

// The ranges the renderers use: the pan, filter and LFO angles (within a
// few radians), phases with modulation added (operator outputs times 4 pi),
// and the operator phases, 2 pi t f / rate for t up to hours and f up to tens
// of kHz (beyond 2^30 radians the accurate path takes over).
TEST(CrSinCos, AgreesWithTheReferenceOverTheRenderersRanges) {
    compare_with_reference(uniform(-4, 4, 200000, 1));
    compare_with_reference(uniform(-64, 64, 200000, 2));
    compare_with_reference(uniform(0, 1e6, 200000, 3));
    compare_with_reference(uniform(0, 0x1p30, 200000, 4));
    compare_with_reference(uniform(0, 0x1p40, 200000, 5));
}

TEST(CrSinCos, AgreesWithTheReferenceOnHardArguments) {
    compare_with_reference(any_bits(100000, 6));
    compare_with_reference(near_multiples_of_half_pi());
    compare_with_reference(boundaries());
}

// The accurate path on its own, over every exponent, against the reference:
// the fast path takes nearly every argument, so without this the accurate
// path would be tried only on the few the fast path refuses.
TEST(CrSinCos, AccuratePathAgreesWithTheReference) {
#if MELKORA_LLVMLIBC
    std::vector<double> xs = any_bits(60000, 7);
    const std::vector<double> small = uniform(-8, 8, 60000, 8);
    const std::vector<double> near = near_multiples_of_half_pi();
    xs.insert(xs.end(), small.begin(), small.end());
    xs.insert(xs.end(), near.begin(), near.end());
    Mismatches m;
    for (double x : xs) {
        if (!(std::fabs(x) >= 0x1p-27 && std::isfinite(x))) continue;
        m.check("accurate sin", x, cr_sin_accurate(x), llvmlibc_sin(x));
        m.check("accurate cos", x, cr_cos_accurate(x), llvmlibc_cos(x));
    }
    EXPECT_EQ(m.count, 0);
#else
    GTEST_SKIP() << "skipped: LLVM's libc (Debian libllvmlibc-22-dev) is not installed; tools/setup-deps.sh installs it";
#endif
}

// Without the reference: the fast path, where it accepts, gives the accurate
// path's value, and it refuses rarely.
TEST(CrSinCos, FastPathAgreesWithTheAccuratePath) {
    const std::vector<double> xs = uniform(-1e5, 1e5, 200000, 9);
    int refused = 0;
    int differ = 0;
    for (double x : xs) {
        bool ok_sin = false;
        bool ok_cos = false;
        const double s = cr_kernel::fast_sincos<false>(x, ok_sin);
        const double c = cr_kernel::fast_sincos<true>(x, ok_cos);
        refused += !ok_sin + !ok_cos;
        if (ok_sin && bits(s) != bits(cr_sin_accurate(x))) ++differ;
        if (ok_cos && bits(c) != bits(cr_cos_accurate(x))) ++differ;
    }
    EXPECT_EQ(differ, 0);
    EXPECT_LT(refused, 2 * 200000 / 500);
}

TEST(CrSinCos, SpecialArgumentsAsInC) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double x : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_TRUE(std::isnan(cr_sin(x))) << x;
        EXPECT_TRUE(std::isnan(cr_cos(x))) << x;
    }
    EXPECT_EQ(bits(cr_sin(-0.0)), bits(-0.0));
    EXPECT_EQ(bits(cr_sin(0.0)), bits(0.0));
    EXPECT_EQ(cr_cos(-0.0), 1.0);
    // Tiny arguments: sin x rounds to x below 2^-26, cos x to 1 below 2^-27.
    for (double x : {std::numeric_limits<double>::denorm_min(), 1e-310, 1e-200, 0x1.fffffffffffffp-28,
                     0x1.fffffffffffffp-27}) {
        EXPECT_EQ(cr_sin(x), x);
        EXPECT_EQ(cr_sin(-x), -x);
        EXPECT_EQ(cr_cos(x), x < 0x1p-27 ? 1.0 : 1 - 0x1p-53);
    }
}

// Every batch form this processor can run gives the scalar function's bits,
// the refused lanes and the odd elements at the end included.
TEST(CrSinCos, BatchesEqualTheScalarFunctions) {
    std::vector<double> xs = uniform(-1e6, 1e6, 100001, 10);
    for (const auto& part : {any_bits(20001, 11), near_multiples_of_half_pi(), boundaries()})
        xs.insert(xs.end(), part.begin(), part.end());
    using Batch = void (*)(const double*, double*, size_t);
    struct Form {
        const char* name;
        Batch sin_n;
        Batch cos_n;
    };
    std::vector<Form> forms = {{"chosen", cr_sin_n, cr_cos_n}};
#if defined(__x86_64__)
    forms.push_back({"two lanes", cr_sin_n_sse2, cr_cos_n_sse2});
#if defined(MELKORA_CR_AVX2)
    if (__builtin_cpu_supports("avx2"))
        forms.push_back({"four lanes", cr_sin_n_avx2, cr_cos_n_avx2});
    else
        std::printf("the four-lane form is not tried: this processor has no AVX2\n");
#endif
#endif
    for (const Form& f : forms) {
        for (size_t n : {xs.size(), size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}}) {
            std::vector<double> ys(n);
            std::vector<double> yc(n);
            f.sin_n(xs.data(), ys.data(), n);
            f.cos_n(xs.data(), yc.data(), n);
            int differ = 0;
            for (size_t i = 0; i < n; ++i) {
                differ += bits(ys[i]) != bits(cr_sin(xs[i]));
                differ += bits(yc[i]) != bits(cr_cos(xs[i]));
            }
            EXPECT_EQ(differ, 0) << f.name << ", " << n << " elements";
        }
        // In place.
        std::vector<double> ys = xs;
        f.sin_n(ys.data(), ys.data(), ys.size());
        int differ = 0;
        for (size_t i = 0; i < xs.size(); ++i) differ += bits(ys[i]) != bits(cr_sin(xs[i]));
        EXPECT_EQ(differ, 0) << f.name << ", in place";
    }
}

}  // namespace
