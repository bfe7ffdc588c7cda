// For the tests of the correctly rounded functions: fixed-seed random
// arguments over a range or over every bit pattern, and the count of results
// that differ from a reference.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

inline uint64_t bits(double x) { return __builtin_bit_cast(uint64_t, x); }
inline double from_bits(uint64_t b) { return __builtin_bit_cast(double, b); }

// n doubles drawn uniformly from [lo, hi).
inline std::vector<double> uniform(double lo, double hi, int n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> xs(n);
    for (double& x : xs) x = d(g);
    return xs;
}

// n random bit patterns: doubles of every exponent, NaNs and infinities included.
inline std::vector<double> any_bits(int n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<double> xs(n);
    for (double& x : xs) x = from_bits(g());
    return xs;
}

// Every argument where ours and the reference differ (NaN equals NaN); at
// most the first few are printed.
struct Mismatches {
    int count = 0;
    void check(const char* name, double x, double ours, double reference) {
        if (bits(ours) == bits(reference) || (std::isnan(ours) && std::isnan(reference))) return;
        if (++count <= 10) ADD_FAILURE() << name << "(" << std::hexfloat << x << ") = " << ours << ", reference " << reference;
    }
};
