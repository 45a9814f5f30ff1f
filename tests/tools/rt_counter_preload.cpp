// Preloaded into the server program (LD_PRELOAD), counts what its render
// thread does that a render thread must not: heap calls, lock acquisitions
// that wait, and writes to file descriptors (system calls and the stdio
// calls that end in them). The render thread is the one that raises itself
// to a real-time scheduling class (pthread_setschedparam on itself with
// SCHED_FIFO or SCHED_RR), as both of the server's drivers do on their
// first block; every thread that does so is counted, and named in the
// counters so that a reader can tell which ones they were.
//
// The counters live in a file given by CORV_RT_COUNTER_FILE (created and
// mapped here; a reader maps the same file), laid out as RtCounters in
// rt_counters.h. Mutex locks are also counted when they do not wait, by
// the caller's return address, so that a reader can say whose they are.

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "rt_counters.h"

namespace {

RtCounters gLocal;
RtCounters* gCounters = &gLocal;

__attribute__((tls_model("initial-exec"))) __thread bool tRender = false;
__attribute__((tls_model("initial-exec"))) __thread bool tInside = false;

// Resolved once at load; dlsym may itself allocate, which is not counted
// before any thread is marked.
template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using MutexFn = int (*)(pthread_mutex_t*);
using TimedMutexFn = int (*)(pthread_mutex_t*, const struct timespec*);
using RwFn = int (*)(pthread_rwlock_t*);
using CondWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimedFn = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
using SemFn = int (*)(sem_t*);
using SemTimedFn = int (*)(sem_t*, const struct timespec*);
using SchedFn = int (*)(pthread_t, int, const struct sched_param*);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using SendFn = ssize_t (*)(int, const void*, size_t, int);
using SendtoFn = ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
using SendmsgFn = ssize_t (*)(int, const struct msghdr*, int);
using FwriteFn = size_t (*)(const void*, size_t, size_t, FILE*);
using FputsFn = int (*)(const char*, FILE*);
using FputcFn = int (*)(int, FILE*);
using VfprintfFn = int (*)(FILE*, const char*, va_list);
using FflushFn = int (*)(FILE*);

MutexFn realMutexLock, realMutexTrylock;
TimedMutexFn realMutexTimedlock;
RwFn realRdlock, realWrlock, realTryRdlock, realTryWrlock;
CondWaitFn realCondWait;
CondTimedFn realCondTimedwait;
SemFn realSemWait, realSemTrywait;
SemTimedFn realSemTimedwait;
SchedFn realSetSched;
WriteFn realWrite;
PwriteFn realPwrite;
WritevFn realWritev;
SendFn realSend;
SendtoFn realSendto;
SendmsgFn realSendmsg;
FwriteFn realFwrite;
FputsFn realFputs;
FputcFn realFputc;
VfprintfFn realVfprintf;
FflushFn realFflush;

__attribute__((constructor)) void setUp() {
    realMutexLock = next<MutexFn>("pthread_mutex_lock");
    realMutexTrylock = next<MutexFn>("pthread_mutex_trylock");
    realMutexTimedlock = next<TimedMutexFn>("pthread_mutex_timedlock");
    realRdlock = next<RwFn>("pthread_rwlock_rdlock");
    realWrlock = next<RwFn>("pthread_rwlock_wrlock");
    realTryRdlock = next<RwFn>("pthread_rwlock_tryrdlock");
    realTryWrlock = next<RwFn>("pthread_rwlock_trywrlock");
    realCondWait = next<CondWaitFn>("pthread_cond_wait");
    realCondTimedwait = next<CondTimedFn>("pthread_cond_timedwait");
    realSemWait = next<SemFn>("sem_wait");
    realSemTrywait = next<SemFn>("sem_trywait");
    realSemTimedwait = next<SemTimedFn>("sem_timedwait");
    realSetSched = next<SchedFn>("pthread_setschedparam");
    realWrite = next<WriteFn>("write");
    realPwrite = next<PwriteFn>("pwrite");
    realWritev = next<WritevFn>("writev");
    realSend = next<SendFn>("send");
    realSendto = next<SendtoFn>("sendto");
    realSendmsg = next<SendmsgFn>("sendmsg");
    realFwrite = next<FwriteFn>("fwrite");
    realFputs = next<FputsFn>("fputs");
    realFputc = next<FputcFn>("fputc");
    realVfprintf = next<VfprintfFn>("vfprintf");
    realFflush = next<FflushFn>("fflush");

    // The first backtrace loads the unwinder; later ones take no heap.
    void* frames[2];
    backtrace(frames, 2);

    const char* path = getenv("CORV_RT_COUNTER_FILE");
    if (!path || !*path) return;
    const int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(RtCounters)) == 0) {
        void* p = mmap(nullptr, sizeof(RtCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) gCounters = static_cast<RtCounters*>(p);
    }
    close(fd);
}

inline void add(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

void noteHeap() {
    if (tRender) add(gCounters->heapCalls);
}
void noteCaller(RtCounters::Caller* table, void* caller, void* outer = nullptr) {
    const uint64_t key = reinterpret_cast<uint64_t>(outer ? outer : caller);
    for (uint32_t i = 0; i < RtCounters::kCallers; ++i) {
        RtCounters::Caller& c = table[(key / 16 + i) % RtCounters::kCallers];
        uint64_t seen = c.address.load(std::memory_order_relaxed);
        if (seen == 0 && c.address.compare_exchange_strong(seen, key)) {
            seen = key;
            c.outer.store(reinterpret_cast<uint64_t>(caller), std::memory_order_relaxed);
        }
        if (seen == key) {
            add(c.count);
            return;
        }
    }
}

#define noteWrite()                                                        \
    do {                                                                   \
        if (tRender && !tInside) {                                         \
            add(gCounters->fdWrites);                                      \
            noteCaller(gCounters->writers, __builtin_return_address(0));   \
        }                                                                  \
    } while (0)
void noteWait() {
    if (tRender) add(gCounters->lockWaits);
}

// Every lock is counted by its caller's caller, in a small open table: the
// caller is often a lock wrapper, and its user is whose the lock is.
__attribute__((noinline)) void noteLock() {
    if (!tRender) return;
    add(gCounters->locks);
    void* frames[4] = {};
    // noteLock, the interposed lock function, its caller, that one's caller.
    const int n = backtrace(frames, 4);
    noteCaller(gCounters->callers, n > 2 ? frames[2] : nullptr, n > 3 ? frames[3] : nullptr);
}

void markRenderThread() {
    if (tRender) return;
    tRender = true;
    const uint32_t i = gCounters->threads.fetch_add(1, std::memory_order_relaxed);
    if (i < RtCounters::kThreads) {
        gCounters->tids[i] = uint32_t(syscall(SYS_gettid));
        pthread_getname_np(pthread_self(), gCounters->names[i], sizeof gCounters->names[i]);
    }
}

}  // namespace

void noteHeapCall() { noteHeap(); }
#include "HeapInterposers.h"

extern "C" {

int pthread_setschedparam(pthread_t thread, int policy, const struct sched_param* param) {
    const int r = realSetSched(thread, policy, param);
    if (pthread_equal(thread, pthread_self())) {
        if (policy == SCHED_FIFO || policy == SCHED_RR)
            markRenderThread();
        else
            tRender = false;  // raised only for a while, and back to ordinary
    }
    return r;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    if (!tRender) return realMutexLock(m);
    noteLock();
    if (realMutexTrylock(m) == 0) return 0;
    noteWait();
    return realMutexLock(m);
}
int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t) {
    if (!tRender) return realMutexTimedlock(m, t);
    noteLock();
    if (realMutexTrylock(m) == 0) return 0;
    noteWait();
    return realMutexTimedlock(m, t);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    if (!tRender) return realRdlock(l);
    noteLock();
    if (realTryRdlock(l) == 0) return 0;
    noteWait();
    return realRdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    if (!tRender) return realWrlock(l);
    noteLock();
    if (realTryWrlock(l) == 0) return 0;
    noteWait();
    return realWrlock(l);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    noteWait();
    return realCondWait(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
    noteWait();
    return realCondTimedwait(c, m, t);
}
int sem_wait(sem_t* s) {
    if (tRender && realSemTrywait(s) == 0) return 0;
    noteWait();
    return realSemWait(s);
}
int sem_timedwait(sem_t* s, const struct timespec* t) {
    if (tRender && realSemTrywait(s) == 0) return 0;
    noteWait();
    return realSemTimedwait(s, t);
}

ssize_t write(int fd, const void* b, size_t n) {
    noteWrite();
    return realWrite(fd, b, n);
}
ssize_t pwrite(int fd, const void* b, size_t n, off_t o) {
    noteWrite();
    return realPwrite(fd, b, n, o);
}
ssize_t writev(int fd, const struct iovec* v, int n) {
    noteWrite();
    return realWritev(fd, v, n);
}
ssize_t send(int fd, const void* b, size_t n, int f) {
    noteWrite();
    return realSend(fd, b, n, f);
}
ssize_t sendto(int fd, const void* b, size_t n, int f, const struct sockaddr* a, socklen_t l) {
    noteWrite();
    return realSendto(fd, b, n, f, a, l);
}
ssize_t sendmsg(int fd, const struct msghdr* m, int f) {
    noteWrite();
    return realSendmsg(fd, m, f);
}

// Stdio reaches write inside the C library, past any interposer: its calls
// are counted here, once each.
size_t fwrite(const void* p, size_t s, size_t n, FILE* f) {
    noteWrite();
    return realFwrite(p, s, n, f);
}
int fputs(const char* s, FILE* f) {
    noteWrite();
    return realFputs(s, f);
}
int fputc(int c, FILE* f) {
    noteWrite();
    return realFputc(c, f);
}
int vfprintf(FILE* f, const char* fmt, va_list ap) {
    noteWrite();
    return realVfprintf(f, fmt, ap);
}
int fprintf(FILE* f, const char* fmt, ...) {
    noteWrite();
    va_list ap;
    va_start(ap, fmt);
    const int r = realVfprintf(f, fmt, ap);
    va_end(ap);
    return r;
}
int printf(const char* fmt, ...) {
    noteWrite();
    va_list ap;
    va_start(ap, fmt);
    const int r = realVfprintf(stdout, fmt, ap);
    va_end(ap);
    return r;
}
int puts(const char* s) {
    noteWrite();
    tInside = true;
    const int r = realFputs(s, stdout) < 0 ? EOF : realFputc('\n', stdout);
    tInside = false;
    return r;
}
int __fprintf_chk(FILE* f, int, const char* fmt, ...) {
    noteWrite();
    va_list ap;
    va_start(ap, fmt);
    const int r = realVfprintf(f, fmt, ap);
    va_end(ap);
    return r;
}
int __vfprintf_chk(FILE* f, int, const char* fmt, va_list ap) {
    noteWrite();
    return realVfprintf(f, fmt, ap);
}
int __printf_chk(int, const char* fmt, ...) {
    noteWrite();
    va_list ap;
    va_start(ap, fmt);
    const int r = realVfprintf(stdout, fmt, ap);
    va_end(ap);
    return r;
}
int fflush(FILE* f) {
    noteWrite();
    return realFflush(f);
}

}  // extern "C"
