#pragma once
// Fresh memory in 2 MiB pages. On the virtual machines this runs on, each
// 4 KiB page fault of a fresh buffer costs several microseconds, so a buffer
// of tens of megabytes spends more on faults than on the work that fills it.

#include <cstddef>
#include <memory>
#include <new>

namespace tarq::platform {

inline constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages. Advice only: the contents are untouched and a kernel
// without the feature ignores it.
void adviseHugePages(void* data, std::size_t bytes) noexcept;

// For a short-lived process that touches a few MiB of heap: grows the heap
// once and populates its pages in one call, instead of a fault at the first
// touch of each. Blocks up to 32 MiB then come from the heap, and up to
// 64 MiB of free heap is kept rather than given back (the thresholds glibc's
// own adjustment settles at; setting any of them stops that adjustment).
// Does nothing where the kernel, the C library or a sanitizer's allocator
// cannot; call it once, first thing in main.
void populateProcessHeap() noexcept;

struct HugePageFree {
    void operator()(void* data) const noexcept;
};

// At least bytes of uninitialised memory, aligned to and rounded up to whole
// huge pages and advised as such. Throws std::bad_alloc.
std::unique_ptr<std::byte[], HugePageFree> allocateHugePages(std::size_t bytes);

// For containers that grow to megabytes: an allocation of half a huge page or
// more gets whole huge pages (a container that reserves about one huge page
// gets exactly one), a smaller one comes from operator new.
template <typename T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        if (!huge(bytes)) return static_cast<T*>(::operator new(bytes));
        return reinterpret_cast<T*>(allocateHugePages(bytes).release());
    }
    void deallocate(T* data, std::size_t count) noexcept {
        if (!huge(count * sizeof(T))) {
            ::operator delete(data);
        } else {
            HugePageFree{}(data);
        }
    }
    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }

private:
    static constexpr bool huge(std::size_t bytes) { return bytes >= hugePageBytes / 2; }
};

} // namespace tarq::platform
