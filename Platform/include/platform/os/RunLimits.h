#pragma once
// The limits of a bounded run (the preflight walk, the hashing run, the
// copy): a count of items, a count of bytes and a time on the steady clock
// from the run's start, each 0 for none. Each run keeps its own stop reasons.

#include <chrono>
#include <cstdint>

namespace tarq::platform {

struct RunLimitReasons {
    const char* items = "";
    const char* bytes = "";
    const char* duration = "";
};

class RunLimits {
public:
    // The clock starts here.
    RunLimits(std::uint64_t maximumItems, std::uint64_t maximumBytes, std::uint64_t maximumDurationMs,
              RunLimitReasons reasons);

    // The reason the run stops before its next item of nextBytes bytes, after
    // items and bytes so far; nullptr to go on. The clock is read only when
    // readClock is true, so a walk over many small items can read it seldom.
    // Compared unsigned: a limit beyond any signed count still compares.
    const char* reached(std::uint64_t items, std::uint64_t bytes = 0, std::uint64_t nextBytes = 0,
                        bool readClock = true) const;

    // The two limits alone, for a run that tests them in an order of its own
    // or spares an item one of them. bytesReached: bytes + nextBytes would
    // pass the byte limit. durationReached: the time is up (reads the clock).
    bool bytesReached(std::uint64_t bytes, std::uint64_t nextBytes) const;
    bool durationReached() const;

private:
    std::uint64_t maximumItems_;
    std::uint64_t maximumBytes_;
    std::uint64_t maximumDurationMs_;
    RunLimitReasons reasons_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace tarq::platform
