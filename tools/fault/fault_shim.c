/* Preloaded by tools/fault-sweep.sh: counts, and fails on request, the calls
 * of one kind that a program makes (each kind groups the libc entry points
 * that do the same thing: "open" is open, open64, openat, ...).
 *
 *   MELKORA_FAULT_STATE   a file of the counters below, shared by the process,
 *                         its forked children and the sweep (required)
 *   MELKORA_FAULT_CALL    the kind to fail: open read write pwrite mmap munmap
 *                         madvise ftruncate fallocate fsync rename linkat unlink
 *                         mkdir malloc (empty: count only)
 *   MELKORA_FAULT_NTH     fail the Nth call of that kind (1-based) ...
 *   MELKORA_FAULT_RANDOM  ... or each call with this probability (0-1),
 *   MELKORA_FAULT_SEED    drawn from this seed
 *   MELKORA_FAULT_BACKTRACE  set: the injected failure's call stack goes to
 *                         standard error (for a replay)
 *   MELKORA_FAULT_ARM     "call": count nothing until the program calls
 *                         melkora_fault_arm() (and from melkora_fault_disarm()
 *                         on); otherwise counting starts as main() does.
 *
 * The state file holds, per kind, the calls seen and the failures injected;
 * the sweep reads it with `od`. Calls made inside libc itself (stdio's
 * writes, malloc's own mmap) are not seen, as with any preloaded library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum Kind { K_OPEN, K_READ, K_WRITE, K_PWRITE, K_MMAP, K_MUNMAP, K_MADVISE, K_FTRUNCATE, K_FALLOCATE, K_FSYNC,
            K_RENAME, K_LINKAT, K_UNLINK, K_MKDIR, K_MALLOC, K_KINDS };
static const char* const kKindNames[K_KINDS] = {"open",      "read",     "write",  "pwrite", "mmap",
                                                "munmap",    "madvise",  "ftruncate", "fallocate", "fsync",
                                                "rename",    "linkat",   "unlink", "mkdir",  "malloc"};
/* The error each kind fails with. */
static const int kKindErrors[K_KINDS] = {EIO, EIO, ENOSPC, ENOSPC, ENOMEM, EINVAL, EAGAIN, EIO, ENOSPC, EIO,
                                         EIO, EIO, EIO,    EIO,    ENOMEM};

struct State {
    uint64_t calls[K_KINDS];
    uint64_t injected[K_KINDS];
    uint64_t random_state;
};

static struct State* g_state;
static int g_kind = -1;
static uint64_t g_nth;
static uint64_t g_threshold;   /* random: fail when the draw is below it (of 2^32) */
static int g_armed;
static int g_arm_by_call;
static int g_backtrace;

static void resolve_next(void);
static void setup(void) __attribute__((constructor));
static void setup(void) {
    resolve_next();
    const char* path = getenv("MELKORA_FAULT_STATE");
    if (path == NULL) return;
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* p = (void*)syscall(SYS_mmap, NULL, sizeof(struct State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    syscall(SYS_close, fd);
    if (p == MAP_FAILED) return;
    const char* call = getenv("MELKORA_FAULT_CALL");
    for (int k = 0; call != NULL && k < K_KINDS; ++k)
        if (strcmp(call, kKindNames[k]) == 0) g_kind = k;
    const char* nth = getenv("MELKORA_FAULT_NTH");
    if (nth != NULL) g_nth = strtoull(nth, NULL, 10);
    const char* random = getenv("MELKORA_FAULT_RANDOM");
    if (random != NULL) g_threshold = (uint64_t)(strtod(random, NULL) * 4294967296.0);
    const char* seed = getenv("MELKORA_FAULT_SEED");
    const char* arm = getenv("MELKORA_FAULT_ARM");
    g_arm_by_call = arm != NULL && strcmp(arm, "call") == 0;
    g_backtrace = getenv("MELKORA_FAULT_BACKTRACE") != NULL;
    if (g_backtrace) {
        void* warm[1];
        backtrace(warm, 1);   /* loads libgcc before anything fails */
    }
    g_state = (struct State*)p;
    if (seed != NULL && g_state->random_state == 0) g_state->random_state = strtoull(seed, NULL, 10) * 2654435761u + 1;
}

void melkora_fault_arm(void) { g_armed = 1; }
void melkora_fault_disarm(void) { g_armed = 0; }

/* True when this call is to fail (errno is then set). */
static int fails(enum Kind kind) {
    if (g_state == NULL || !g_armed) return 0;
    const uint64_t n = __atomic_add_fetch(&g_state->calls[kind], 1, __ATOMIC_RELAXED);
    if ((int)kind != g_kind) return 0;
    int fail = g_nth != 0 && n == g_nth;
    if (g_threshold != 0) {
        uint64_t old = __atomic_load_n(&g_state->random_state, __ATOMIC_RELAXED), next;
        do next = old * 6364136223846793005ull + 1442695040888963407ull;
        while (!__atomic_compare_exchange_n(&g_state->random_state, &old, next, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
        fail = (next >> 32) < g_threshold;
    }
    if (!fail) return 0;
    __atomic_add_fetch(&g_state->injected[kind], 1, __ATOMIC_RELAXED);
    if (g_backtrace) {
        void* frames[32];
        const int was_armed = g_armed;
        g_armed = 0;
        backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
        g_armed = was_armed;
    }
    errno = kKindErrors[kind];
    return 1;
}

/* Counting starts with main(), so that the loader's and the C++ runtime's
 * start-up is not part of the sweep. */
typedef int (*MainFunction)(int, char**, char**);
static MainFunction g_main;
static int armed_main(int argc, char** argv, char** envp) {
    if (!g_arm_by_call) g_armed = 1;
    return g_main(argc, argv, envp);
}
int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    int (*real)(MainFunction, int, char**, void (*)(void), void (*)(void), void (*)(void), void*) =
        (int (*)(MainFunction, int, char**, void (*)(void), void (*)(void), void (*)(void), void*))dlsym(
            RTLD_NEXT, "__libc_start_main");
    g_main = main;
    return real(armed_main, argc, argv, init, fini, rtld_fini, stack_end);
}

/* The next definitions, looked up once before counting starts (dlsym allocates). */
static __typeof__(read)* next_read;
static __typeof__(pread)* next_pread;
static __typeof__(write)* next_write;
static __typeof__(writev)* next_writev;
static __typeof__(pwrite)* next_pwrite;
static __typeof__(madvise)* next_madvise;
static __typeof__(ftruncate)* next_ftruncate;
static __typeof__(fallocate)* next_fallocate;
static __typeof__(posix_fallocate)* next_posix_fallocate;
static __typeof__(fsync)* next_fsync;
static __typeof__(fdatasync)* next_fdatasync;
static __typeof__(rename)* next_rename;
static __typeof__(renameat)* next_renameat;
static __typeof__(linkat)* next_linkat;
static __typeof__(link)* next_link;
static __typeof__(unlink)* next_unlink;
static __typeof__(unlinkat)* next_unlinkat;
static __typeof__(mkdir)* next_mkdir;
static __typeof__(mkdirat)* next_mkdirat;
static void resolve_next(void) {
    next_read = (__typeof__(read)*)dlsym(RTLD_NEXT, "read");
    next_pread = (__typeof__(pread)*)dlsym(RTLD_NEXT, "pread");
    next_write = (__typeof__(write)*)dlsym(RTLD_NEXT, "write");
    next_writev = (__typeof__(writev)*)dlsym(RTLD_NEXT, "writev");
    next_pwrite = (__typeof__(pwrite)*)dlsym(RTLD_NEXT, "pwrite");
    next_madvise = (__typeof__(madvise)*)dlsym(RTLD_NEXT, "madvise");
    next_ftruncate = (__typeof__(ftruncate)*)dlsym(RTLD_NEXT, "ftruncate");
    next_fallocate = (__typeof__(fallocate)*)dlsym(RTLD_NEXT, "fallocate");
    next_posix_fallocate = (__typeof__(posix_fallocate)*)dlsym(RTLD_NEXT, "posix_fallocate");
    next_fsync = (__typeof__(fsync)*)dlsym(RTLD_NEXT, "fsync");
    next_fdatasync = (__typeof__(fdatasync)*)dlsym(RTLD_NEXT, "fdatasync");
    next_rename = (__typeof__(rename)*)dlsym(RTLD_NEXT, "rename");
    next_renameat = (__typeof__(renameat)*)dlsym(RTLD_NEXT, "renameat");
    next_linkat = (__typeof__(linkat)*)dlsym(RTLD_NEXT, "linkat");
    next_link = (__typeof__(link)*)dlsym(RTLD_NEXT, "link");
    next_unlink = (__typeof__(unlink)*)dlsym(RTLD_NEXT, "unlink");
    next_unlinkat = (__typeof__(unlinkat)*)dlsym(RTLD_NEXT, "unlinkat");
    next_mkdir = (__typeof__(mkdir)*)dlsym(RTLD_NEXT, "mkdir");
    next_mkdirat = (__typeof__(mkdirat)*)dlsym(RTLD_NEXT, "mkdirat");
}

/* ---- Memory (glibc's own entry points: no dlsym, which allocates) ---- */
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) { return fails(K_MALLOC) ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return fails(K_MALLOC) ? NULL : __libc_calloc(count, size); }
void* realloc(void* p, size_t size) { return fails(K_MALLOC) ? NULL : __libc_realloc(p, size); }
void* memalign(size_t alignment, size_t size) { return fails(K_MALLOC) ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    if (fails(K_MALLOC)) return ENOMEM;
    void* p = __libc_memalign(alignment, size);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

/* ---- Files ---- */
static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}
int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (fails(K_OPEN)) return -1;
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}
int openat(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (fails(K_OPEN)) return -1;
    return (int)syscall(SYS_openat, folder, path, flags, mode);
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open(path, flags); }
int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

ssize_t read(int fd, void* buffer, size_t count) {
    return fails(K_READ) ? -1 : next_read(fd, buffer, count);
}
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size) {
    (void)size;
    return read(fd, buffer, count);
}
ssize_t pread(int fd, void* buffer, size_t count, off_t at) {
    return fails(K_READ) ? -1 : next_pread(fd, buffer, count, at);
}
ssize_t pread64(int fd, void* buffer, size_t count, off_t at) __attribute__((alias("pread")));
ssize_t write(int fd, const void* buffer, size_t count) {
    return fails(K_WRITE) ? -1 : next_write(fd, buffer, count);
}
ssize_t writev(int fd, const struct iovec* parts, int count) {
    return fails(K_WRITE) ? -1 : next_writev(fd, parts, count);
}
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t at) {
    return fails(K_PWRITE) ? -1 : next_pwrite(fd, buffer, count, at);
}
ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t at) __attribute__((alias("pwrite")));

void* mmap(void* at, size_t length, int protection, int flags, int fd, off_t offset) {
    if (fails(K_MMAP)) return MAP_FAILED;
    return (void*)syscall(SYS_mmap, at, length, protection, flags, fd, offset);
}
void* mmap64(void* at, size_t length, int protection, int flags, int fd, off_t offset) __attribute__((alias("mmap")));
int munmap(void* at, size_t length) {
    if (fails(K_MUNMAP)) return -1;
    return (int)syscall(SYS_munmap, at, length);
}
int madvise(void* at, size_t length, int advice) {
    return fails(K_MADVISE) ? -1 : next_madvise(at, length, advice);
}
int ftruncate(int fd, off_t length) {
    return fails(K_FTRUNCATE) ? -1 : next_ftruncate(fd, length);
}
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));
int fallocate(int fd, int mode, off_t at, off_t length) {
    return fails(K_FALLOCATE) ? -1 : next_fallocate(fd, mode, at, length);
}
int fallocate64(int fd, int mode, off_t at, off_t length) __attribute__((alias("fallocate")));
/* glibc's posix_fallocate calls the system call itself. */
int posix_fallocate(int fd, off_t at, off_t length) {
    return fails(K_FALLOCATE) ? ENOSPC : next_posix_fallocate(fd, at, length);
}
int posix_fallocate64(int fd, off_t at, off_t length) __attribute__((alias("posix_fallocate")));
int fsync(int fd) {
    return fails(K_FSYNC) ? -1 : next_fsync(fd);
}
int fdatasync(int fd) {
    return fails(K_FSYNC) ? -1 : next_fdatasync(fd);
}
int rename(const char* from, const char* to) {
    return fails(K_RENAME) ? -1 : next_rename(from, to);
}
int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    return fails(K_RENAME) ? -1 : next_renameat(from_folder, from, to_folder, to);
}
int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    return fails(K_LINKAT) ? -1 : next_linkat(from_folder, from, to_folder, to, flags);
}
int link(const char* from, const char* to) {
    return fails(K_LINKAT) ? -1 : next_link(from, to);
}
int unlink(const char* path) {
    return fails(K_UNLINK) ? -1 : next_unlink(path);
}
int unlinkat(int folder, const char* path, int flags) {
    return fails(K_UNLINK) ? -1 : next_unlinkat(folder, path, flags);
}
int mkdir(const char* path, mode_t mode) {
    return fails(K_MKDIR) ? -1 : next_mkdir(path, mode);
}
int mkdirat(int folder, const char* path, mode_t mode) {
    return fails(K_MKDIR) ? -1 : next_mkdirat(folder, path, mode);
}
