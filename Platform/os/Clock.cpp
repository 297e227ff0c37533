/*
 * Gives wall-clock time in whole seconds, which can jump when the system clock is set.
 */
#include "platform/os/Clock.h"

#include <chrono>

namespace tarq::platform {

std::int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace tarq::platform
