// Replaces the allocator's entry points of the test executable: each call
// either fails as armed (fail_alloc.h) or goes on to the real allocator,
// which is the sanitizer's under ASan and glibc's otherwise. The entry points
// run before the sanitizer is set up, so they are not instrumented.
#include "fail_alloc.h"

#include <pthread.h>

#include <cstdlib>

#include <malloc.h>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);
extern "C" void *__interceptor_malloc(size_t) __attribute__((weak));
extern "C" void *__interceptor_calloc(size_t, size_t) __attribute__((weak));
extern "C" void *__interceptor_realloc(void *, size_t) __attribute__((weak));
extern "C" void __interceptor_free(void *) __attribute__((weak));
extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

namespace {

// Plain words read with the compiler's atomic built-ins: the hooks run before
// the sanitizer's shadow memory exists, and library calls would be checked.
bool g_armed = false;
pthread_t g_thread;
unsigned long g_countdown = 0;
size_t g_from = 0;
size_t g_exact = 0;
unsigned long g_failed = 0;
long g_live = 0;  // bytes handed out and not freed, when the sanitizer does not count them

#define QZ_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))
#define QZ_ALLOC_HOOK __attribute__((no_sanitize("address", "undefined"), visibility("default")))
#define LOAD(v) __atomic_load_n(&(v), __ATOMIC_RELAXED)
#define STORE(v, x) __atomic_store_n(&(v), (x), __ATOMIC_RELAXED)

QZ_UNINSTRUMENTED bool should_fail(size_t size)
{
    if (!LOAD(g_armed) || !pthread_equal(pthread_self(), g_thread))
        return false;
    size_t from = LOAD(g_from);
    size_t exact = LOAD(g_exact);
    bool fail = (from != 0 && size >= from) || (exact != 0 && size == exact);
    unsigned long n = LOAD(g_countdown);
    if (n != 0) {
        STORE(g_countdown, n - 1);
        fail = fail || n == 1;
    }
    if (fail)
        __atomic_fetch_add(&g_failed, 1, __ATOMIC_RELAXED);
    return fail;
}

void rearm()
{
    STORE(g_armed, false);
    g_thread = pthread_self();
    STORE(g_failed, 0ul);
    STORE(g_armed, LOAD(g_countdown) != 0 || LOAD(g_from) != 0 || LOAD(g_exact) != 0);
}

QZ_UNINSTRUMENTED void *counted(void *p)
{
    if (p != nullptr && __sanitizer_get_current_allocated_bytes == nullptr)
        __atomic_fetch_add(&g_live, static_cast<long>(malloc_usable_size(p)), __ATOMIC_RELAXED);
    return p;
}

QZ_UNINSTRUMENTED void uncount(void *p)
{
    if (p != nullptr && __sanitizer_get_current_allocated_bytes == nullptr)
        __atomic_fetch_sub(&g_live, static_cast<long>(malloc_usable_size(p)), __ATOMIC_RELAXED);
}

}  // namespace

extern "C" {

QZ_ALLOC_HOOK void *malloc(size_t size)
{
    if (should_fail(size))
        return nullptr;
    return counted(__interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size));
}

QZ_ALLOC_HOOK void *calloc(size_t n, size_t size)
{
    if (should_fail(n * size))
        return nullptr;
    return counted(__interceptor_calloc != nullptr ? __interceptor_calloc(n, size) : __libc_calloc(n, size));
}

QZ_ALLOC_HOOK void *realloc(void *p, size_t size)
{
    if (should_fail(size))
        return nullptr;
    if (__interceptor_realloc != nullptr)
        return __interceptor_realloc(p, size);
    long old = p != nullptr ? static_cast<long>(malloc_usable_size(p)) : 0;
    void *q = __libc_realloc(p, size);
    if (q != nullptr || size == 0)
        __atomic_fetch_sub(&g_live, old, __ATOMIC_RELAXED);
    return counted(q);
}

QZ_ALLOC_HOOK void free(void *p)
{
    if (__interceptor_free != nullptr) {
        __interceptor_free(p);
        return;
    }
    uncount(p);
    __libc_free(p);
}

}  // extern "C"

namespace qztest {

void FailNthAllocation(unsigned long nth)
{
    STORE(g_countdown, nth);
    rearm();
}

void FailAllocationsFrom(size_t min_size)
{
    STORE(g_from, min_size);
    rearm();
}

void FailAllocationsOf(size_t size)
{
    STORE(g_exact, size);
    rearm();
}

unsigned long FailedAllocations()
{
    return LOAD(g_failed);
}

size_t LiveHeapBytes()
{
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    return static_cast<size_t>(LOAD(g_live));
}

}  // namespace qztest
