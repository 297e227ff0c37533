/*
 * Turns the reported block counts into bytes and throws if the pending bytes would break the five
 * percent floor or the small allowance below it.
 */
#include "CopyHeadroom.h"

#include "SafeDestination.h"

#include <algorithm>
#include <stdexcept>

namespace tarq::archive {

void requireCopyHeadroom(const struct statvfs& figures, std::uint64_t pendingBytes) {
    const std::uint64_t unit = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
    const std::uint64_t total = checkedFilesystemBytes(figures.f_blocks, unit);
    const std::uint64_t available = checkedFilesystemBytes(figures.f_bavail, unit);
    if (total == 0) throw std::runtime_error("TARQ destination reported zero capacity");
    const std::uint64_t floor = total / 20;
    const std::uint64_t allowance = std::min<std::uint64_t>(1073741824ULL, available / 100);
    // With total 1000 and available 60, the floor is 50: 10 pending bytes pass, 11 do not. The
    // first test keeps the subtraction from wrapping.
    const bool refused = pendingBytes > available || (available >= floor && available - pendingBytes < floor) ||
                         (available < floor && pendingBytes > allowance);
    if (refused) throw std::runtime_error(headroomMessage);
}

} // namespace tarq::archive
