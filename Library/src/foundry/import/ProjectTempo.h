#pragma once
// The tempo of a DAW project, read from its session files: Ableton Live Sets
// through the session reader, Logic Pro bundles through the MetaData.plist
// files of their alternatives. Reads only; never writes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarq::foundry {

inline constexpr double minimumProjectTempo = 20.0;
inline constexpr double maximumProjectTempo = 400.0;
inline constexpr std::size_t maximumLogicAlternatives = 32;
inline constexpr std::uint64_t maximumLogicPlistBytes = 4194304;

// "BeatsPerMinute" of a MetaData.plist's bytes (XML or binary) when it is a
// finite number from 20 to 400; nothing for anything else.
std::optional<double> logicTempoFromPropertyList(std::string_view bytes);

// The tempo of one Logic Pro bundle, or none. Errors while looking at the
// bundle itself (a failing status query other than absence, a listing that
// fails part-way) are thrown; a failure on one property list skips it.
std::optional<double> inspectLogicProjectTempo(const std::string& bundlePath);

// The tempo of the first session, in the given order, that yields one; 0
// when none does. Never throws for a session that cannot be read.
double projectTempo(const std::vector<std::string>& sessionPaths);

} // namespace tarq::foundry
