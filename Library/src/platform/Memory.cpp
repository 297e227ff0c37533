/*
 * Allocates byte blocks that start on a huge-page boundary and span whole huge pages, then advises
 * the kernel to back them with huge pages. The returned pointer owns its block and releases it
 * with std::free, as std::aligned_alloc requires.
 */
#include "platform/Memory.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace tarq::platform {

void adviseHugePages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = hugePageBytes;
    // The start rounds up and the end rounds down, so a range holding no whole huge page gives
    // last <= first and is skipped.
    const auto first = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void HugePageFree::operator()(void* data) const noexcept { std::free(data); }

std::unique_ptr<std::byte[], HugePageFree> allocateHugePages(std::size_t bytes) {
    // Keeps the rounding sum below from wrapping to a tiny size.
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
