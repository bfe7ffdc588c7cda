// Compares melkora's correctly rounded functions with LLVM's libc on many
// random arguments per function, in parallel, and prints every argument
// where they differ. Run through tools/check-math.sh.
//
//   check_math [COUNT [THREADS]]     COUNT arguments per function (default 10^9)
//
// Each function draws half its arguments from the ranges the renderers use
// and half from all bit patterns (or, for 2^x and 10^x, from every argument
// whose result is neither 0 nor infinite). Exit status 1 when any differ.
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/cr_math.h"

extern "C" double llvmlibc_sin(double);
extern "C" double llvmlibc_cos(double);
extern "C" double llvmlibc_log(double);
extern "C" double llvmlibc_exp2(double);
extern "C" double llvmlibc_exp10(double);

namespace {

struct Function {
    const char* name;
    double (*ours)(double);
    double (*reference)(double);
    double lo, hi;          // the renderers' range
    double wide_lo, wide_hi; // the other half, or 0, 0 for every bit pattern
};

const Function kFunctions[] = {
    {"sin", cr_sin, llvmlibc_sin, -0x1p30, 0x1p30, 0, 0},
    {"cos", cr_cos, llvmlibc_cos, -64, 64, 0, 0},
    {"log", cr_log, llvmlibc_log, 1, 0x1p32, 0, 0},
    {"exp2", cr_exp2, llvmlibc_exp2, -12, 17, -1076, 1025},
    {"exp10", cr_exp10, llvmlibc_exp10, -10, 1, -324.5, 308.5},
};

uint64_t bits(double x) { return __builtin_bit_cast(uint64_t, x); }

std::mutex print_lock;

// Arguments [first, first + count) of the function's stream.
uint64_t check(const Function& f, uint64_t seed, uint64_t count) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> narrow(f.lo, f.hi);
    std::uniform_real_distribution<double> wide(f.wide_lo, f.wide_hi);
    uint64_t differing = 0;
    for (uint64_t i = 0; i < count; ++i) {
        double x;
        if (i & 1)
            x = narrow(g);
        else if (f.wide_lo == f.wide_hi)
            x = __builtin_bit_cast(double, g());
        else
            x = wide(g);
        const double a = f.ours(x);
        const double b = f.reference(x);
        if (bits(a) == bits(b) || (std::isnan(a) && std::isnan(b))) continue;
        ++differing;
        std::lock_guard<std::mutex> hold(print_lock);
        std::printf("%s(%a) = %a, reference %a\n", f.name, x, a, b);
    }
    return differing;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000000ull;
    unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    int status = 0;
    for (const Function& f : kFunctions) {
        std::atomic<uint64_t> differing{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            const uint64_t share = count / threads + (t < count % threads ? 1 : 0);
            pool.emplace_back([&, t, share] { differing += check(f, 0x6d656c6b6f7261ull * (t + 1), share); });
        }
        for (std::thread& th : pool) th.join();
        std::printf("%s: %" PRIu64 " arguments, %" PRIu64 " differ\n", f.name, count, differing.load());
        std::fflush(stdout);
        if (differing.load() != 0) status = 1;
    }
    return status;
}
