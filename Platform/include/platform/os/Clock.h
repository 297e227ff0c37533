#pragma once
// Wall-clock seconds for the times the stores record ("started", "finished",
// "hashed_at"); the limits of a run measure on the steady clock instead.

#include <cstdint>

namespace tarq::platform {

// Whole seconds since the Unix epoch, from the system clock.
std::int64_t unixSeconds();

} // namespace tarq::platform
