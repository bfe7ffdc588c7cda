// Division by 127 without the divider, for the mix's level.
#pragma once

#include <cmath>

// a / 127 correctly rounded: the quotient through the rounded reciprocal,
// corrected once by its remainder (exact in a fused multiply-add). This is
// not a / 127 for every double, but it is for every value the level takes:
// an integer of magnitude up to 255 * 32768, and the quotient of such an
// integer by 127 times 0..127 (the mix tests try them all). The vector mix
// uses the same three operations element by element.
inline double quotient_by_127(double a) {
    const double reciprocal = 1.0 / 127;
    const double q = a * reciprocal;
    return std::fma(std::fma(-q, 127.0, a), reciprocal, q);
}
