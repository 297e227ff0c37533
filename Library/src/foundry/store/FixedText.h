#pragma once
// Numbers in the fixed notation of reviewer texts and feature JSON: exactly
// what printf's "%.Nf" gives in the C locale (correctly rounded, ties to
// even), whatever the process locale.

#include <string>

namespace tarq::foundry {

// A non-finite value is written as 0 with the same decimals, so that texts
// and JSON never hold "nan" or "inf".
std::string fixedText(double value, int decimals);

} // namespace tarq::foundry
