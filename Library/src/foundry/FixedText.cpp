/*
 * Formats a number with a fixed count of decimals, independent of the locale; infinities and NaN
 * are written as zero.
 */
#include "FixedText.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarq::foundry {

std::string fixedText(double value, int decimals) {
    if (!std::isfinite(value)) value = 0.0;
    // The largest double has 309 digits before the point, which leaves room for 89 decimals beside
    // sign and point.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return std::string("0");
    return std::string(buffer, result.ptr);
}

} // namespace tarq::foundry
