// Prints "n value" (the value as a C99 hexadecimal float) of cr_sqrt2_pow(n)
// for n from -2200 to 2100, for tests/check_sqrt2_pow.py.
#include <cstdio>

#include "core/cr_math.h"

int main() {
    for (int n = -2200; n <= 2100; ++n) std::printf("%d %a\n", n, cr_sqrt2_pow(n));
    return 0;
}
