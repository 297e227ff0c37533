#include "LiveSetWalker.h"

#include "Limits.h"
#include "XmlText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace tarq::ableton {

namespace {
// Below this many references the list grows as vectors do.
constexpr std::size_t kProjectedFrom = 4096;
} // namespace

bool isUsefulValue(std::string_view text) {
    return !text.empty() && text != "Audio" && text != "Midi" && text != "MIDI";
}

double plausibleTempo(std::string_view value) {
    double tempo = 0;
    // from_chars: the same result in every locale; trailing text is ignored.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), tempo);
    (void)end;
    if (error != std::errc() || !std::isfinite(tempo) || tempo < 20.0 || tempo > 400.0) return 0;
    return tempo;
}

LiveSetWalker::LiveSetWalker(const std::string& path, std::function<double()> progress)
    : progress_(std::move(progress)), keys_(result_.references) {
    result_.path = path;
    result_.name = std::filesystem::path(path).stem().string();
}

void LiveSetWalker::start(xmlTextReaderPtr reader, int depth, std::string_view name) {
    if (depth == 0) {
        if (name != "Ableton") throw std::runtime_error(kNotLiveSet + result_.path);
        rootSeen_ = true;
    } else if (depth == 1 && name == "LiveSet" && rootSeen_) {
        liveSetSeen_ = true;
    }

    if (name == "AudioTrack") {
        track_ = depth;
        trackName_ = -1;
        userName_.clear();
        effectiveName_.clear();
    } else if (track_ >= 0 && name == "Name" && depth == track_ + 1) {
        trackName_ = depth;
    } else if (trackName_ >= 0 && depth == trackName_ + 1 && name == "EffectiveName") {
        readAttribute(reader, "Value", effectiveName_);
    } else if (trackName_ >= 0 && depth == trackName_ + 1 && name == "UserName") {
        readAttribute(reader, "Value", userName_);
    }

    if (track_ >= 0 && name == "AudioClip") {
        clip_ = depth;
        sampleRef_ = -1;
        fileRef_ = -1;
        clipName_.clear();
    } else if (clip_ >= 0 && name == "Name" && depth == clip_ + 1) {
        readAttribute(reader, "Value", clipName_);
    } else if (clip_ >= 0 && name == "SampleRef" && depth > clip_) {
        sampleRef_ = depth;
    } else if (sampleRef_ >= 0 && name == "FileRef" && depth > sampleRef_) {
        fileRef_ = depth;
        filePath_.clear();
        relativePath_.clear();
    } else if (fileRef_ >= 0 && depth == fileRef_ + 1 && name == "RelativePath") {
        readAttribute(reader, "Value", relativePath_);
    } else if (fileRef_ >= 0 && depth == fileRef_ + 1 && name == "Path") {
        readAttribute(reader, "Value", filePath_);
    }

    if (name == "MasterTrack" || name == "MainTrack") {
        master_ = depth;
    } else if (master_ >= 0 && name == "Tempo" && depth > master_) {
        tempo_ = depth;
    } else if (tempo_ >= 0 && depth == tempo_ + 1 && name == "Manual" && !(result_.tempo > 0)) {
        readAttribute(reader, "Value", value_);
        const double tempo = plausibleTempo(value_);
        if (tempo > 0) result_.tempo = tempo;
    }
}

void LiveSetWalker::end(int depth, std::string_view name) {
    if (name == "FileRef" && depth == fileRef_) {
        emitReference();
        fileRef_ = -1;
    } else if (name == "SampleRef" && depth == sampleRef_) {
        sampleRef_ = -1;
    } else if (name == "AudioClip" && depth == clip_) {
        clip_ = -1;
        sampleRef_ = -1;
        fileRef_ = -1;
    }
    if (name == "Name" && depth == trackName_) trackName_ = -1;
    if (name == "AudioTrack" && depth == track_) {
        track_ = -1;
        trackName_ = -1;
    }
    if (name == "Tempo" && depth == tempo_) tempo_ = -1;
    if ((name == "MasterTrack" || name == "MainTrack") && depth == master_) {
        master_ = -1;
        tempo_ = -1;
    }
}

void LiveSetWalker::emitReference() {
    if (filePath_.empty() && relativePath_.empty()) return;
    std::vector<AbletonSampleReference>& references = result_.references;
    if (references.size() == references.capacity()) reserveReferences();
    references.emplace_back(filePath_, relativePath_, isUsefulValue(userName_) ? userName_ : effectiveName_,
                            clipName_);
    // One hash per reference: a refused reference ends the whole read, so it
    // may already be in the set when the limits below throw.
    if (!keys_.insert(references.size() - 1)) {
        references.pop_back();
        return;
    }
    if (references.size() > kReferenceLimit) throw std::runtime_error(kReferencesExceeded);
    const AbletonSampleReference& reference = references.back();
    const std::uint64_t fields =
        reference.path.size() + reference.relativePath.size() + reference.trackName.size() + reference.clipName.size();
    const std::uint64_t bytes = (fields + 3) + fields;  // the joined key and the fields
    if (bytes > kReferenceBytesLimit - heldBytes_) throw std::runtime_error(kReferencesExceeded);
    heldBytes_ += bytes;
}

// Every doubling of a large list moves it into pages never touched before,
// and first touches are most of what holding the references costs. So past
// a few thousand references the list grows once to the count that the share
// of the set read so far projects (with some slack), at least doubling, and
// never beyond what the reference limit lets a read hold. Capacity that is
// never filled is never touched. The key table follows the same count.
void LiveSetWalker::reserveReferences() {
    std::vector<AbletonSampleReference>& references = result_.references;
    const auto held = static_cast<double>(references.size());
    if (references.size() < kProjectedFrom) return;
    double wanted = 2.0 * held;
    const double share = progress_ ? progress_() : 0.0;
    if (share > 0.0 && share <= 1.0) wanted = std::max(wanted, held / share * 1.125 + 1024.0);
    const auto count = static_cast<std::size_t>(std::min(wanted, static_cast<double>(kReferenceLimit + 1)));
    references.reserve(count);
    keys_.reserve(count);
}

// A projection that overshot (references bunched early in the set) leaves
// no more spare capacity than doubling would have.
AbletonSessionMetadata LiveSetWalker::take() {
    std::vector<AbletonSampleReference>& references = result_.references;
    if (references.capacity() > 2 * references.size() + kProjectedFrom) references.shrink_to_fit();
    return std::move(result_);
}

} // namespace tarq::ableton
