// Error-free transformations of IEEE double arithmetic, the building blocks
// of the correctly rounded functions' double-double evaluations
// (core/cr_math.cpp, core/cr_sincos_kernel.h): each returns the rounded
// result and the exact rounding error, using only additions and
// multiplications (no fused multiply-add), for a double or a vector of
// doubles alike. Internal linkage, so that a file compiled for other vector
// instructions keeps its own copy.
#pragma once

namespace dd {

// Veltkamp's split: times this, a double splits into two halves of 26 bits.
constexpr double kSplit = 134217729.0;   // 2^27 + 1

// a + b = s + err exactly, for any a and b.
template <class V>
[[gnu::always_inline]] static inline V two_sum(V a, V b, V& err) {
    const V s = a + b;
    const V bb = s - a;
    err = (a - (s - bb)) + (b - bb);
    return s;
}

// a + b = s + err exactly, for |a| >= |b| (or a == 0).
template <class V>
[[gnu::always_inline]] static inline V fast_two_sum(V a, V b, V& err) {
    const V s = a + b;
    err = b - (s - a);
    return s;
}

// a * b = p + err exactly (Dekker's product), for products far from
// overflow and underflow.
template <class V>
[[gnu::always_inline]] static inline V two_prod(V a, V b, V& err) {
    const V p = a * b;
    const V ca = kSplit * a;
    const V ah = ca - (ca - a);
    const V al = a - ah;
    const V cb = kSplit * b;
    const V bh = cb - (cb - b);
    const V bl = b - bh;
    err = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
    return p;
}

}  // namespace dd
