/*
 * Opens a WAV file once, analyses it through that descriptor, then hands the same descriptor and
 * the analysis to the proposal step and returns both results together. A test builds the work item
 * with workFor, passes it to propose, and then picks proposals by type or turns them into text
 * with describe. The adjust hook runs between the two steps, so a test can change what the
 * proposal step sees.
 */
#pragma once
// Runs the analysis and the proposal over a WAV file the test wrote, the way
// the analysis run does: through one pinned read-only descriptor.

#include "AudioFixtures.h"
#include "analysis/CandidateProposals.h"
#include "platform/files/FileIdentity.h"
#include "support/TestSupport.h"

#include "tarq/AudioAnalysis.h"

#include <fcntl.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarq::test {

struct Proposed {
    tarq::WavAnalysis analysis;
    std::vector<tarq::foundry::CandidateProposal> proposals;

    std::vector<tarq::foundry::CandidateProposal> ofType(tarq::CandidateType type) const {
        std::vector<tarq::foundry::CandidateProposal> found;
        for (const auto& p : proposals)
            if (p.candidateType == type) found.push_back(p);
        return found;
    }
};

inline tarq::foundry::AssetWork workFor(const std::filesystem::path& path, double projectTempo = 0.0,
                                        const std::string& projectName = "Night Drive") {
    tarq::foundry::AssetWork work;
    work.id = "asset";
    work.sourcePath = path.string();
    work.projectTempo = projectTempo;
    work.projectName = projectName;
    return work;
}

// A default function argument takes no part in template deduction, so Adjust needs a default of
// its own; the captureless lambda converts to that function pointer.
template <typename Adjust = void (*)(tarq::WavAnalysis&)>
inline Proposed propose(
    const tarq::foundry::AssetWork& work, double maximumSeconds = 1800.0, Adjust adjust = [](tarq::WavAnalysis&) {}) {
    tarq::platform::FileDescriptor fd(::open(work.sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open " + work.sourcePath);
    Proposed result;
    result.analysis = tarq::analyzeAudioFileDescriptor(fd.get(), work.sourcePath, 512, maximumSeconds);
    // The change is made in place, so the returned analysis holds the adjusted values, not the
    // measured ones.
    adjust(result.analysis);
    result.proposals = tarq::foundry::proposeCandidates(fd.get(), work, result.analysis);
    return result;
}

inline std::string describe(const Proposed& proposed) {
    std::string text;
    for (const auto& p : proposed.proposals)
        text += std::to_string(static_cast<int>(p.candidateType)) + " [" + std::to_string(p.startFrame) + ", " +
                std::to_string(p.endFrame) + ") score " + std::to_string(p.score) + ": " + p.rationale + "\n";
    return text;
}

} // namespace tarq::test
