/* LLVM's libc's renamed math functions, exported from a shared object for the
   Python models (tests/support/cr_reference.py); the archive's own symbols are
   hidden. */
double llvmlibc_sin(double);
double llvmlibc_cos(double);
double llvmlibc_log(double);
double llvmlibc_exp2(double);
double llvmlibc_exp10(double);

__attribute__((visibility("default"))) double reference_sin(double x) { return llvmlibc_sin(x); }
__attribute__((visibility("default"))) double reference_cos(double x) { return llvmlibc_cos(x); }
__attribute__((visibility("default"))) double reference_log(double x) { return llvmlibc_log(x); }
__attribute__((visibility("default"))) double reference_exp2(double x) { return llvmlibc_exp2(x); }
__attribute__((visibility("default"))) double reference_exp10(double x) { return llvmlibc_exp10(x); }
