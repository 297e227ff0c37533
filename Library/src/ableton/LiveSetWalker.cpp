#include "LiveSetWalker.h"

#include "Limits.h"
#include "XmlText.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace tarq::ableton {

bool isUsefulValue(std::string_view text) {
    return !text.empty() && text != "Audio" && text != "Midi" && text != "MIDI";
}

std::string referenceKey(const AbletonSampleReference& reference) {
    std::string key;
    key.reserve(reference.path.size() + reference.relativePath.size() + reference.trackName.size() +
                reference.clipName.size() + 3);
    key.append(reference.path).append("\n").append(reference.relativePath).append("\n");
    key.append(reference.trackName).append("\n").append(reference.clipName);
    return key;
}

double plausibleTempo(std::string_view value) {
    double tempo = 0;
    // from_chars: the same result in every locale; trailing text is ignored.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), tempo);
    (void)end;
    if (error != std::errc() || !std::isfinite(tempo) || tempo < 20.0 || tempo > 400.0) return 0;
    return tempo;
}

LiveSetWalker::LiveSetWalker(const std::string& path) {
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
        effectiveName_ = attribute(reader, "Value");
    } else if (trackName_ >= 0 && depth == trackName_ + 1 && name == "UserName") {
        userName_ = attribute(reader, "Value");
    }

    if (track_ >= 0 && name == "AudioClip") {
        clip_ = depth;
        sampleRef_ = -1;
        fileRef_ = -1;
        clipName_.clear();
    } else if (clip_ >= 0 && name == "Name" && depth == clip_ + 1) {
        clipName_ = attribute(reader, "Value");
    } else if (clip_ >= 0 && name == "SampleRef" && depth > clip_) {
        sampleRef_ = depth;
    } else if (sampleRef_ >= 0 && name == "FileRef" && depth > sampleRef_) {
        fileRef_ = depth;
        filePath_.clear();
        relativePath_.clear();
    } else if (fileRef_ >= 0 && depth == fileRef_ + 1 && name == "RelativePath") {
        relativePath_ = attribute(reader, "Value");
    } else if (fileRef_ >= 0 && depth == fileRef_ + 1 && name == "Path") {
        filePath_ = attribute(reader, "Value");
    }

    if (name == "MasterTrack" || name == "MainTrack") {
        master_ = depth;
    } else if (master_ >= 0 && name == "Tempo" && depth > master_) {
        tempo_ = depth;
    } else if (tempo_ >= 0 && depth == tempo_ + 1 && name == "Manual" && !(result_.tempo > 0)) {
        const double tempo = plausibleTempo(attribute(reader, "Value"));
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
    AbletonSampleReference reference{filePath_, relativePath_,
                                     isUsefulValue(userName_) ? userName_ : effectiveName_, clipName_};
    // One hash per reference: a refused reference ends the whole read, so its
    // key may already be in the set when the limits below throw.
    const auto [key, inserted] = keys_.insert(referenceKey(reference));
    if (!inserted) return;
    if (result_.references.size() >= kReferenceLimit) throw std::runtime_error(kReferencesExceeded);
    const std::uint64_t bytes = key->size() + reference.path.size() + reference.relativePath.size() +
                                reference.trackName.size() + reference.clipName.size();
    if (bytes > kReferenceBytesLimit - heldBytes_) throw std::runtime_error(kReferencesExceeded);
    heldBytes_ += bytes;
    result_.references.push_back(std::move(reference));
}

} // namespace tarq::ableton
