// Arbitrary bytes as a Logic Pro MetaData.plist: as they are (XML or binary,
// the parser decides by the content), after a binary list's magic, and
// inside an XML dictionary next to the tempo key, so that both parsers and
// the number rules are reached quickly. Any crash, sanitizer report or tempo
// outside the accepted range is a finding.

#include "InputBound.h"
#include "import/ProjectTempo.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void check(std::string_view bytes) {
    const std::optional<double> tempo = tarq::foundry::logicTempoFromPropertyList(bytes);
    if (tempo && !(std::isfinite(*tempo) && *tempo >= 20.0 && *tempo <= 400.0)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tarq::fuzz::boundInputs(argc, argv, tarq::foundry::maximumLogicPlistBytes, "the property list read bound");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check(input);
    check(std::string("bplist00").append(input));
    check(std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>BeatsPerMinute</key>")
              .append(input)
              .append("</dict></plist>"));
    return 0;
}
