/*
 * Swaps NaN and infinities for 0.0 before formatting, so infinity at two decimals reads 0.00.
 */
#include "store/FixedText.h"

#include "platform/text/Text.h"

#include <cmath>

namespace tarq::foundry {

std::string fixedText(double value, int decimals) {
    return platform::fixedNumber(std::isfinite(value) ? value : 0.0, decimals);
}

} // namespace tarq::foundry
