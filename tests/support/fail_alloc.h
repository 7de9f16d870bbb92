// Allocation failures on demand, for tests of out-of-memory paths. Link
// ${QZ_FAIL_ALLOC_SOURCE} into the test (it replaces malloc, calloc and
// realloc of the whole executable, passing them on unless armed). Only the
// arming thread's allocations fail.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace qztest {

// The nth allocation from now fails (1 is the next one); 0 disarms.
void FailNthAllocation(unsigned long nth);
// Every allocation of at least min_size bytes fails until disarmed (0).
void FailAllocationsFrom(size_t min_size);
// Every allocation of exactly size bytes fails until disarmed (0).
void FailAllocationsOf(size_t size);
// How many allocations failed since the last arming.
unsigned long FailedAllocations();
// Bytes handed out by the replaced allocator and not freed: exact, where
// HeapInUse counts what glibc keeps cached for reuse as in use.
size_t LiveHeapBytes();
// Bytes the heap hands out now (the sanitizer's count under ASan); needs no
// replaced allocator.
inline size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Disarms at scope exit.
struct AllocFailureScope {
    AllocFailureScope() = default;
    AllocFailureScope(const AllocFailureScope &) = delete;
    AllocFailureScope &operator=(const AllocFailureScope &) = delete;
    ~AllocFailureScope()
    {
        FailNthAllocation(0);
        FailAllocationsFrom(0);
        FailAllocationsOf(0);
    }
};

}  // namespace qztest
