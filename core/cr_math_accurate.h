// Private to core/cr_math.cpp and its tests: the fixed-point path of the
// correctly rounded functions on its own (the functions of core/cr_math.h take
// it only where their faster evaluations cannot decide the rounding), and the
// batch 10^x's two-lane form, which cr_exp10_n takes only without AVX2.
#pragma once
#include <cstddef>

// For positive finite x other than 1.
double cr_log_accurate(double x);
// For -1075 < x < 1024 with |x| >= 2^-60.
double cr_exp2_accurate(double x);
// For -325 < x < 309 with |x| >= 2^-60.
double cr_exp10_accurate(double x);

#if defined(__x86_64__)
// cr_exp10_n with two-lane vectors.
void cr_exp10_n_sse2(const double* x, double* y, size_t n);
#endif
