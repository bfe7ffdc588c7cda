// The glibc functions that the static libstdc++ and libgcc_eh of a glibc
// system call and musl lacks, for the static musl build (see musl_shim.h).
#define _GNU_SOURCE
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/random.h>
#include <time.h>

// Read by libstdc++ to skip atomic reference counts: always "maybe threaded".
char __libc_single_threaded = 0;

unsigned int arc4random(void) {
    unsigned int v = 0;
    while (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) {
    }
    return v;
}

// A deadline on `clock` as one on CLOCK_REALTIME, which musl's timed waits use.
static struct timespec realtime_deadline(clockid_t clock, const struct timespec* at) {
    if (clock == CLOCK_REALTIME) return *at;
    struct timespec now_clock, now_real;
    clock_gettime(clock, &now_clock);
    clock_gettime(CLOCK_REALTIME, &now_real);
    int64_t ns = ((int64_t)at->tv_sec - now_clock.tv_sec) * 1000000000 + (at->tv_nsec - now_clock.tv_nsec);
    if (ns < 0) ns = 0;
    ns += (int64_t)now_real.tv_nsec;
    struct timespec out = {now_real.tv_sec + (time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    return out;
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* at) {
    const struct timespec deadline = realtime_deadline(clock, at);
    return pthread_cond_timedwait(cond, mutex, &deadline);
}

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* at) {
    const struct timespec deadline = realtime_deadline(clock, at);
    return pthread_mutex_timedlock(mutex, &deadline);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock, const struct timespec* at) {
    const struct timespec deadline = realtime_deadline(clock, at);
    return pthread_rwlock_timedrdlock(lock, &deadline);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock, const struct timespec* at) {
    const struct timespec deadline = realtime_deadline(clock, at);
    return pthread_rwlock_timedwrlock(lock, &deadline);
}

// glibc's lookup of the loaded object that holds `pc`, which libgcc_eh's
// unwinder uses to find the exception tables: here through dl_iterate_phdr.
struct dl_find_object {
    unsigned long long dlfo_flags;
    void* dlfo_map_start;
    void* dlfo_map_end;
    void* dlfo_link_map;
    void* dlfo_eh_frame;
    unsigned long long dlfo_reserved[7];
};

struct FindObject {
    uintptr_t pc;
    struct dl_find_object* out;
    int found;
};

static int look_at_object(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct FindObject* find = data;
    uintptr_t start = 0, end = 0;
    void* eh_frame = NULL;
    int holds_pc = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        const uintptr_t at = info->dlpi_addr + segment->p_vaddr;
        if (segment->p_type == PT_LOAD) {
            if (start == 0 || at < start) start = at;
            if (at + segment->p_memsz > end) end = at + segment->p_memsz;
            if (find->pc >= at && find->pc < at + segment->p_memsz) holds_pc = 1;
        } else if (segment->p_type == PT_GNU_EH_FRAME) {
            eh_frame = (void*)at;
        }
    }
    if (!holds_pc) return 0;
    find->out->dlfo_flags = 0;
    find->out->dlfo_map_start = (void*)start;
    find->out->dlfo_map_end = (void*)end;
    find->out->dlfo_link_map = NULL;
    find->out->dlfo_eh_frame = eh_frame;
    find->found = 1;
    return 1;
}

int _dl_find_object(void* pc, struct dl_find_object* out) {
    struct FindObject find = {(uintptr_t)pc, out, 0};
    dl_iterate_phdr(look_at_object, &find);
    return find.found ? 0 : -1;
}

// libstdc++'s thread wrappers name the thread functions through weak
// references, which a static link leaves at 0 unless something else pulls
// the functions in: this table does.
#include <sched.h>
void* const melkora_musl_thread_functions[] = {
    (void*)pthread_attr_destroy, (void*)pthread_attr_init, (void*)pthread_attr_setdetachstate,
    (void*)pthread_cancel, (void*)pthread_cond_broadcast, (void*)pthread_cond_destroy,
    (void*)pthread_cond_init, (void*)pthread_cond_signal, (void*)pthread_cond_timedwait,
    (void*)pthread_cond_wait, (void*)pthread_create, (void*)pthread_detach,
    (void*)pthread_equal, (void*)pthread_exit, (void*)pthread_getschedparam,
    (void*)pthread_getspecific, (void*)pthread_join, (void*)pthread_key_create,
    (void*)pthread_key_delete, (void*)pthread_mutex_destroy, (void*)pthread_mutex_init,
    (void*)pthread_mutex_lock, (void*)pthread_mutex_timedlock, (void*)pthread_mutex_trylock,
    (void*)pthread_mutex_unlock, (void*)pthread_mutexattr_destroy, (void*)pthread_mutexattr_init,
    (void*)pthread_mutexattr_settype, (void*)pthread_once, (void*)pthread_self,
    (void*)pthread_setschedparam, (void*)pthread_setspecific, (void*)sched_get_priority_max,
    (void*)sched_get_priority_min, (void*)sched_yield,
};
