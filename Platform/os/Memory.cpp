/*
 * Reduces page faults by advising huge pages for large blocks and by populating the process heap
 * ahead of use. allocateHugePages passes its aligned block to adviseHugePages and returns it under
 * a deleter that calls free, as aligned_alloc requires. The advice and the populating are best
 * effort: a refusal by the kernel is not reported.
 */
#include "platform/os/Memory.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tarq::platform {

void adviseHugePages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = hugePageBytes;
    // The start rounds up and the end rounds down, so neighbouring memory is not advised. If huge
    // pages were 2 MiB, a block from 1 to 7 MiB would give 2 to 6.
    const auto first = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void populateProcessHeap() noexcept {
#ifdef MADV_POPULATE_WRITE
    constexpr std::size_t headroom = std::size_t{4} << 20;
    const long page = sysconf(_SC_PAGESIZE);
    // The 4 MiB block stays under the 32 MiB mapping threshold, so it is not mapped on its own,
    // and freeing it does not trim a heap top below 64 MiB.
    if (page <= 0 || mallopt(M_MMAP_THRESHOLD, 32 << 20) != 1 || mallopt(M_TRIM_THRESHOLD, 64 << 20) != 1) return;
    void* block = std::malloc(headroom);
    if (block == nullptr) return;
    const auto mask = static_cast<std::uintptr_t>(page) - 1;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(block) + mask) & ~mask;
    const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    // Where the kernel cannot populate, the pages fault in as before.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    std::free(block);
#endif
}

void HugePageFree::operator()(void* data) const noexcept { std::free(data); }

std::unique_ptr<std::byte[], HugePageFree> allocateHugePages(std::size_t bytes) {
    // Keeps the rounding below from wrapping to a small size.
    if (bytes > std::size_t(-1) - hugePageBytes) throw std::bad_alloc();
    const std::size_t rounded = (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
    // A block this large is mapped on its own; the room that aligning skips
    // is address space only, never touched.
    void* data = std::aligned_alloc(hugePageBytes, rounded == 0 ? hugePageBytes : rounded);
    if (!data) throw std::bad_alloc();
    adviseHugePages(data, rounded);
    return std::unique_ptr<std::byte[], HugePageFree>(static_cast<std::byte*>(data));
}

} // namespace tarq::platform
