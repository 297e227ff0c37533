#include "import/ProjectTempo.h"

#include "platform/files/Paths.h"
#include "platform/text/PropertyList.h"
#include "store/FoundryImpl.h"
#include "tarq/AbletonSession.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>

namespace tarq::foundry {
namespace {

namespace fs = std::filesystem;

bool acceptedTempo(double tempo) {
    return std::isfinite(tempo) && tempo >= minimumProjectTempo && tempo <= maximumProjectTempo;
}

// The last dot of the file name and what follows, lower-cased; "" without one.
std::string extensionOf(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : platform::lower(name.substr(dot));
}

// A status test that fails counts as "not a regular file".
bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::vector<fs::path> logicCandidates(const fs::path& bundle) {
    const fs::path alternatives = bundle / "Alternatives";
    const fs::path primary = alternatives / "000" / "MetaData.plist";
    std::vector<fs::path> candidates;
    if (isRegularFile(primary)) candidates.push_back(primary);

    std::error_code error;
    if (fs::is_directory(alternatives, error)) {
        fs::directory_iterator entries(alternatives, error);
        // A folder that cannot be opened lists nothing.
        if (!error) {
            for (const fs::directory_iterator end; entries != end;) {
                const fs::path candidate = entries->path() / "MetaData.plist";
                if (candidate != primary && isRegularFile(candidate)) candidates.push_back(candidate);
                entries.increment(error);
                if (error) throw fs::filesystem_error("cannot list Logic Pro alternatives", alternatives, error);
            }
        }
    }
    std::sort(candidates.begin(), candidates.end());
    if (candidates.size() > maximumLogicAlternatives) candidates.resize(maximumLogicAlternatives);
    return candidates;
}

std::optional<double> candidateTempo(const fs::path& bundle, const fs::path& candidate) {
    // A link that leads out of the bundle is not part of it.
    const fs::path resolvedBundle = platform::absoluteNormalPath(bundle);
    const fs::path resolvedCandidate = platform::absoluteNormalPath(candidate);
    if (!platform::sameOrDescendantLexically(resolvedBundle.string(), resolvedCandidate.string())) return std::nullopt;
    const std::string bytes = readBoundedRegularText(resolvedCandidate.string(), maximumLogicPlistBytes);
    return logicTempoFromPropertyList(bytes);
}

} // namespace

std::optional<double> logicTempoFromPropertyList(std::string_view bytes) {
    const std::optional<double> value = platform::propertyListDictionaryNumber(bytes, "BeatsPerMinute");
    if (!value || !acceptedTempo(*value)) return std::nullopt;
    return value;
}

std::optional<double> inspectLogicProjectTempo(const std::string& bundlePath) {
    if (extensionOf(bundlePath) != ".logicx") return std::nullopt;
    const fs::path bundle(bundlePath);
    if (!fs::is_directory(bundle)) return std::nullopt;
    for (const fs::path& candidate : logicCandidates(bundle)) {
        try {
            if (const std::optional<double> tempo = candidateTempo(bundle, candidate)) return tempo;
        } catch (const std::exception&) {
            // One unreadable or changing property list only skips itself.
        }
    }
    return std::nullopt;
}

double projectTempo(const std::vector<std::string>& sessionPaths) {
    double tempo = 0;
    for (const std::string& session : sessionPaths) {
        // The session reader can fail with more than a runtime error (a file
        // system error, an allocation failure); any of them only means no
        // tempo from this session.
        try {
            const std::string extension = extensionOf(session);
            if (extension == ".als") {
                const double setTempo = inspectAbletonSession(session).tempo;
                if (acceptedTempo(setTempo)) tempo = setTempo;
            } else if (extension == ".logicx") {
                tempo = inspectLogicProjectTempo(session).value_or(0.0);
            }
        } catch (const std::exception&) {
        }
        if (tempo > 0) break;
    }
    return tempo;
}

} // namespace tarq::foundry
