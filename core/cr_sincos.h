// Sine and cosine rounded correctly: the double nearest the exact value, ties
// to even, for every double argument (NaN and infinities give NaN, as in C;
// sin(-0) is -0). The code is the same on every processor and compiler and
// calls no C library function, so the results are the same everywhere; the
// batch forms give exactly the scalar functions' results, element by element.
#pragma once
#include <cstddef>

double cr_sin(double x);
double cr_cos(double x);

// y[i] = cr_sin(x[i]) (cr_cos(x[i])) for i < n; four or two elements at a
// time where the processor has vector instructions. x and y may be the same
// array but must not overlap otherwise.
void cr_sin_n(const double* x, double* y, size_t n);
void cr_cos_n(const double* x, double* y, size_t n);
