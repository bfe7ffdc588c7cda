// Force-included into every C++ file of the static musl build. Debian has no
// C++ library built for musl, so that build compiles against musl's C headers
// with the C++ headers of the system's libstdc++ (configured for glibc) and
// links the static libstdc++ with musl's libc.a. This header supplies the
// few glibc names those C++ headers expect; musl_shim.c the few glibc
// functions the static libstdc++ and libgcc_eh call.
#pragma once
#define __GLIBC_PREREQ(a, b) 0
#include <locale.h>
#include <pthread.h>
#include <time.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef locale_t __locale_t;
// glibc's ctype class bits (little-endian), which libstdc++'s ctype_base names.
enum {
    _ISupper = 256,
    _ISlower = 512,
    _ISalpha = 1024,
    _ISdigit = 2048,
    _ISxdigit = 4096,
    _ISspace = 8192,
    _ISprint = 16384,
    _ISgraph = 32768,
    _ISblank = 1,
    _IScntrl = 2,
    _ISpunct = 4,
    _ISalnum = 8,
};
// glibc's waits against a chosen clock, which libstdc++'s headers call.
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_mutex_clocklock(pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockrdlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockwrlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
#ifdef __cplusplus
}
#endif
