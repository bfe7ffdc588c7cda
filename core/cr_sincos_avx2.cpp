// The batch forms with four-lane vectors; compiled for processors with AVX2
// (core/cr_sincos.cpp calls them only on those).
#include "core/cr_sincos_kernel.h"

void cr_sin_n_avx2(const double* x, double* y, size_t n) { cr_kernel::batch<false, cr_kernel::V4>(x, y, n); }
void cr_cos_n_avx2(const double* x, double* y, size_t n) { cr_kernel::batch<true, cr_kernel::V4>(x, y, n); }
