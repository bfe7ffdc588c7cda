#!/usr/bin/env python3
"""Checks cr_sqrt2_pow against mpmath: sqrt(2)^n at 400 bits, rounded to the
nearest double (subnormals on their grid, overflow to infinity), for every n
that tests/sqrt2_pow_values.cpp prints.

    python3 tests/check_sqrt2_pow.py PATH/TO/sqrt2_pow_values
"""
import subprocess
import sys

try:
    import mpmath
except ImportError:
    print("skipped: python3-mpmath is not installed")
    sys.exit(77)

mpmath.mp.prec = 400


def nearest_double(v):
    """v > 0 rounded to the nearest double, ties to even."""
    e = int(mpmath.floor(mpmath.log(v, 2)))
    if mpmath.power(2, e) > v:   # log's own rounding at exact powers
        e -= 1
    elif mpmath.power(2, e + 1) <= v:
        e += 1
    q = max(e - 52, -1074)
    scaled = v / mpmath.power(2, q)
    n = int(mpmath.floor(scaled))
    rest = scaled - n
    if rest > 0.5 or (rest == 0.5 and n % 2 == 1):
        n += 1
    if mpmath.ldexp(mpmath.mpf(n), q) >= mpmath.power(2, 1024):
        return float("inf")
    return float(mpmath.ldexp(mpmath.mpf(n), q))


def main():
    out = subprocess.run([sys.argv[1]], capture_output=True, text=True, check=True).stdout
    bad = 0
    for line in out.splitlines():
        n, value = line.split()
        ours = float.fromhex(value)
        expected = nearest_double(mpmath.power(mpmath.sqrt(2), int(n)))
        if ours != expected:
            bad += 1
            if bad <= 10:
                print(f"sqrt2_pow({n}) = {value}, mpmath {float.hex(expected)}")
    print(f"{len(out.splitlines())} powers, {bad} differ")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
