/*
 * Tells a run when to stop by items, bytes or elapsed time, where a limit of zero means no limit.
 * Time counts from construction on the steady clock, so changes to the system time do not affect
 * it. The limits are tested in that order, and the first one met supplies the reason.
 */
#include "platform/os/RunLimits.h"

namespace tarq::platform {

RunLimits::RunLimits(std::uint64_t maximumItems, std::uint64_t maximumBytes, std::uint64_t maximumDurationMs,
                     RunLimitReasons reasons)
    : maximumItems_(maximumItems), maximumBytes_(maximumBytes), maximumDurationMs_(maximumDurationMs),
      reasons_(reasons), start_(std::chrono::steady_clock::now()) {}

const char* RunLimits::reached(std::uint64_t items, std::uint64_t bytes, std::uint64_t nextBytes,
                               bool readClock) const {
    if (maximumItems_ > 0 && items >= maximumItems_) return reasons_.items;
    if (bytesReached(bytes, nextBytes)) return reasons_.bytes;
    if (readClock && durationReached()) return reasons_.duration;
    return nullptr;
}

// With a limit of 100 and 60 bytes done, a next 40 still fits and 41 does not.
bool RunLimits::bytesReached(std::uint64_t bytes, std::uint64_t nextBytes) const {
    // Written so that bytes + nextBytes cannot overflow.
    return maximumBytes_ > 0 && (nextBytes > maximumBytes_ || bytes > maximumBytes_ - nextBytes);
}

bool RunLimits::durationReached() const {
    if (maximumDurationMs_ == 0) return false;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= maximumDurationMs_;
}

} // namespace tarq::platform
