#pragma once
// Conversions between seconds, frames and lags that never overflow: every
// double-to-integer step saturates (NaN counts as 0) and every sum of frame
// counts clamps at the largest value, so an absurd rate or limit degrades to
// "the whole clip" instead of undefined behaviour.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarq::detail {

inline constexpr std::uint64_t kMaxFrames = std::numeric_limits<std::uint64_t>::max();

// x clamped to [0, 2^64 - 1]; NaN gives 0. x is expected to be integral.
inline std::uint64_t saturatingU64(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return kMaxFrames;
    return static_cast<std::uint64_t>(x);
}

// x clamped to [lo, hi] in double before narrowing; NaN gives lo.
inline std::int64_t clampedI64(double x, std::int64_t lo, std::int64_t hi) {
    if (!(x > static_cast<double>(lo))) return lo;
    if (x >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(x);
}

// Rounds to the nearest integer with halves away from zero (661.5 -> 662),
// saturating to the unsigned range.
inline std::uint64_t nearest(double x) { return saturatingU64(std::round(x)); }

inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kMaxFrames - b ? kMaxFrames : a + b; }

// a - b, or 0 when that would be negative.
inline std::uint64_t flooredSub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

} // namespace tarq::detail
