#pragma once
// Makes one chosen allocation of the calling thread throw std::bad_alloc, so
// that a test can show what a call leaves behind when a name or a push
// inside it cannot be made: no input provokes that, only a full memory.
//
// This header replaces the program's global operator new and delete in
// their plain, array and nothrow forms (a replacement may not be inline):
// include it in ONE source file of a test executable. Unarmed, they are
// malloc and free, which keeps them a pair under a sanitizer's own.
//
// ThreadSanitizer's runtime defines every form itself in the executable, so
// a replacement collides with it. There the header wraps the four forms of
// new instead (the test build links such an executable with the linker's
// --wrap for each, tests/CMakeLists.txt) and hands the allocations it lets
// through to the runtime's own, whose delete frees them. Calls made inside the
// shared C++ library go to the runtime directly: only the allocations of our
// code and the tests' can be made to fail.

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define TARQ_WRAPPED_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARQ_WRAPPED_ALLOCATIONS 1
#endif
#endif

namespace tarq::test::allocations {

// 0: no allocation fails; n: the n-th allocation from now throws.
inline thread_local std::size_t countdown = 0;
// Whether the armed failure was thrown.
inline thread_local bool thrown = false;

// Whether the allocation being made is the one chosen to fail.
inline bool failsNow() {
    if (countdown > 0 && --countdown == 0) {
        thrown = true;
        return true;
    }
    return false;
}

} // namespace tarq::test::allocations

#ifdef TARQ_WRAPPED_ALLOCATIONS

// The mangled names of operator new(size_t), new[](size_t) and their
// nothrow forms.
extern "C" {
void* __real__Znwm(std::size_t size);
void* __real__Znam(std::size_t size);
void* __real__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t&) noexcept;
void* __real__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t&) noexcept;

void* __wrap__Znwm(std::size_t size) {
    if (tarq::test::allocations::failsNow()) throw std::bad_alloc();
    return __real__Znwm(size);
}
void* __wrap__Znam(std::size_t size) {
    if (tarq::test::allocations::failsNow()) throw std::bad_alloc();
    return __real__Znam(size);
}
void* __wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept {
    return tarq::test::allocations::failsNow() ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}
void* __wrap__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept {
    return tarq::test::allocations::failsNow() ? nullptr : __real__ZnamRKSt9nothrow_t(size, tag);
}
}

#else

// Each kept out of line, so that the compiler never sees a free meet a new,
// nor one form's delete meet another form's new.
#define TARQ_REPLACED __attribute__((noinline))

TARQ_REPLACED void* operator new(std::size_t size) {
    if (tarq::test::allocations::failsNow()) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
TARQ_REPLACED void* operator new[](std::size_t size) { return ::operator new(size); }
TARQ_REPLACED void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
TARQ_REPLACED void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ::operator new(size, std::nothrow);
}

TARQ_REPLACED void operator delete(void* memory) noexcept { std::free(memory); }
TARQ_REPLACED void operator delete[](void* memory) noexcept { std::free(memory); }
TARQ_REPLACED void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
TARQ_REPLACED void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
TARQ_REPLACED void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
TARQ_REPLACED void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

#undef TARQ_REPLACED

#endif

namespace tarq::test {

// Runs call once with its first allocation failing, then its second, and so
// on, until a run makes fewer allocations than the one chosen to fail; after
// each run that met the failure, afterRun(n) checks what the run left
// behind. Whatever a run throws is taken for the failure's way out. Answers
// the number of runs that met the failure.
template <typename Call, typename AfterRun>
std::size_t failEachAllocationOf(Call&& call, AfterRun&& afterRun) {
    for (std::size_t n = 1;; ++n) {
        allocations::thrown = false;
        allocations::countdown = n;
        try {
            call();
        } catch (...) {
        }
        allocations::countdown = 0;
        if (!allocations::thrown) return n - 1;
        afterRun(n);
    }
}

} // namespace tarq::test
