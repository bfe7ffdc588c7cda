// Correctly rounded elementary functions of our own (the sine and cosine are
// in core/cr_sincos.h, included here): for every double argument the result
// is the exact mathematical value rounded to the nearest double, ties to
// even, with subnormal results, overflow to infinity and underflow to zero as
// IEEE arithmetic gives them. One right answer per
// argument means the same bits on every compiler, C library and processor,
// which is why the renderers use these and not the platform's libm.
//
// Each function first evaluates in double-double arithmetic with a proven
// relative error bound and returns when the rounding of that result is
// certain (nearly always); otherwise it evaluates again in fixed point with
// several hundred bits (core/cr_math_fixed.h), which decides the rounding.
// Only IEEE additions, multiplications and integer operations are used (no
// fused multiply-add, no long double), so the code path is the same
// everywhere. Special values follow C: NaN gives NaN, cr_log of a negative
// number is NaN and of 0 is -inf, cr_exp2(-inf) and cr_exp10(-inf) are +0.
#pragma once
#include <cstddef>

#include "core/cr_sincos.h"

// How the renderers' sine, cosine, powers and logarithms are computed, for
// `melkora --version`.
constexpr const char* kMathKind = "correctly rounded";

// ln x.
double cr_log(double x);
// 2^x.
double cr_exp2(double x);
// 10^x; exact for the integer powers of ten a double holds (10^0 to 10^22).
double cr_exp10(double x);
// y[i] = cr_exp10(x[i]) for i < n, several at a time where the processor
// has vector instructions. x and y must not overlap.
void cr_exp10_n(const double* x, double* y, size_t n);
// sqrt(2)^n for the exact square root of 2.
double cr_sqrt2_pow(int n);
