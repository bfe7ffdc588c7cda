"""Correctly rounded sine, cosine, natural logarithm, 2^x and 10^x for the
Python models, from LLVM's libc (its double sin, cos, log, exp2 and exp10 are
correctly rounded; an implementation independent of melkora's), called through
ctypes; sqrt(2)^n from mpmath.

The shared object is the one the build makes (its path in the environment
variable MELKORA_LLVMLIBC_SO, which CTest sets); without it one is made here
from Debian's archive (libllvmlibc-22-dev) with ar, objcopy and cc. A model
that cannot load either ends with status 77, which CTest reports as skipped.
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile

ARCHIVE = "/usr/lib/llvm-22/lib/libllvmlibc.a"
FUNCTIONS = ("sin", "cos", "log", "exp2", "exp10")
EXPORTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "llvmlibc_exports.c")


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


def _build(folder):
    """The shared object made from the archive's objects, in `folder`."""
    tools = [shutil.which(t) for t in ("ar", "objcopy", "cc")]
    if not os.path.exists(ARCHIVE) or None in tools:
        skip(f"LLVM's libc ({ARCHIVE}, Debian libllvmlibc-22-dev) or ar, objcopy, cc are missing")
    ar, objcopy, cc = tools
    objects = []
    for f in FUNCTIONS:
        subprocess.run([ar, "x", ARCHIVE, f"{f}.cpp.o"], cwd=folder, check=True)
        out = os.path.join(folder, f"{f}.o")
        subprocess.run([objcopy, f"--redefine-sym={f}=llvmlibc_{f}", os.path.join(folder, f"{f}.cpp.o"), out],
                       check=True)
        objects.append(out)
    so = os.path.join(folder, "libmelkora_llvmlibc.so")
    subprocess.run([cc, "-shared", "-fPIC", "-o", so, EXPORTS] + objects, check=True)
    return so


def _load():
    path = os.environ.get("MELKORA_LLVMLIBC_SO")
    if path and os.path.exists(path):
        return ctypes.CDLL(path)
    folder = tempfile.mkdtemp(prefix="melkora-llvmlibc-")
    try:
        return ctypes.CDLL(_build(folder))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


_lib = _load()


def _function(name):
    f = getattr(_lib, f"reference_{name}")
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_double]
    return f


sin = _function("sin")
cos = _function("cos")
log = _function("log")
exp2 = _function("exp2")
exp10 = _function("exp10")

try:
    import mpmath
except ImportError:
    skip("python3-mpmath is not installed")


def sqrt2_pow(n):
    """sqrt(2)^n for an integer n with a normal result, rounded to nearest."""
    with mpmath.workprec(300):
        v = mpmath.power(mpmath.sqrt(2), n)
        m, e = mpmath.frexp(v)   # v = m 2^e, 0.5 <= m < 1
        scaled = mpmath.ldexp(m, 53)
        whole = int(mpmath.floor(scaled))
        if scaled - whole > 0.5:   # never exactly 0.5: sqrt(2) is irrational, and even n give whole powers
            whole += 1
        return float(mpmath.ldexp(mpmath.mpf(whole), int(e) - 53))
