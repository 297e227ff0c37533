// The limits of a bounded run: items, bytes and time, alone and in the
// order reached() tests them.

#include "platform/os/RunLimits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

namespace tarq::test {

using tarq::platform::RunLimits;

namespace {

// Serves both as a limit that is not reached and as a count large enough to overflow a careless
// sum.
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// Turns the null that stands for no limit reached into text, since a std::string cannot be built
// from null.
std::string reason(const char* text) { return text ? text : "(none)"; }

} // namespace

TEST(RunLimits, BytesReachedWhenTheNextItemWouldPassTheLimit) {
    struct Case {
        std::uint64_t limit;
        std::uint64_t bytes;
        std::uint64_t next;
        bool reached;
    };
    // Only passing the limit counts: 4 + 6 makes 10 and fits, 4 + 7 makes 11 and does not.
    const Case cases[] = {
        {0, most, most, false},                                            // no limit
        {10, 0, 10, false},                                                // exactly the limit
        {10, 4, 6, false},          {10, 4, 7, true},  {10, 10, 0, false}, // an empty item still fits a spent budget
        {10, 10, 1, true},          {10, 0, 11, true}, {10, most, most, true}, // no overflow
        {most, most - 1, 1, false},
    };
    for (const Case& c : cases) {
        const RunLimits limits(0, c.limit, 0, {});
        EXPECT_EQ(limits.bytesReached(c.bytes, c.next), c.reached) << c.limit << " " << c.bytes << " " << c.next;
    }
}

TEST(RunLimits, DurationReachedOnlyWithALimitThatHasPassed) {
    EXPECT_FALSE(RunLimits(0, 0, 0, {}).durationReached());
    // The largest duration must not wrap round into a deadline already past.
    EXPECT_FALSE(RunLimits(0, 0, most, {}).durationReached());
    // Time runs from construction, so the sleep must come after this line.
    const RunLimits brief(0, 0, 1, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(brief.durationReached());
}

TEST(RunLimits, ReachedTestsItemsThenBytesThenTime) {
    const RunLimits limits(2, 10, 1, {"items", "bytes", "time"});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Two items of two are done, 10 + 1 bytes pass 10 and the time is up, so the order alone picks
    // the answer.
    EXPECT_EQ(reason(limits.reached(2, 10, 1)), "items");
    EXPECT_EQ(reason(limits.reached(1, 10, 1)), "bytes");
    EXPECT_EQ(reason(limits.reached(1, 0, 1)), "time");
    // The final false leaves out the time test, although that limit has passed.
    EXPECT_EQ(reason(limits.reached(1, 0, 1, false)), "(none)");
}

} // namespace tarq::test
