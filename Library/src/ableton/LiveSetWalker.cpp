/*
 * Turns the stream of XML element starts and ends into the set's name, tempo and sample references
 * without building a tree. Starts record the depth of the elements that matter and read values
 * found at the expected place below them; ends clear those depths again. A reference is emitted
 * when its FileRef closes, since its paths arrive as child elements and the track and clip names
 * are taken as they stand then. Calls must follow document order, and take() comes last because it
 * moves the result out.
 */
#include "LiveSetWalker.h"

#include "Limits.h"
#include "XmlText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace tarq::ableton {

bool isUsefulValue(std::string_view text) {
    return !text.empty() && text != "Audio" && text != "Midi" && text != "MIDI";
}

// Parsing starts at the first character, so a leading space or plus sign gives 0. "120.5x" gives
// 120.5, "19.9" gives 0, and both 20 and 400 are accepted.
double plausibleTempo(std::string_view value) {
    double tempo = 0;
    // from_chars: the same result in every locale; trailing text is ignored.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), tempo);
    (void)end;
    if (error != std::errc() || !std::isfinite(tempo) || tempo < 20.0 || tempo > 400.0) return 0;
    return tempo;
}

LiveSetWalker::LiveSetWalker(const std::string& path, std::function<double()> progress)
    : references_(std::move(progress)) {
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

    // The three chains below run independently, because one Name element may concern a track or a
    // clip depending on its depth. With a track at depth 3, its Name is at 4 and the EffectiveName
    // and UserName values at 5.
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
        // Cleared so that a reference lacking one of the paths does not inherit it from the one
        // before.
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
        // The first plausible tempo wins: a Manual value of 10 leaves the result at 0, so a later
        // 128 is still taken.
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
        // An empty SampleRef or FileRef reports no end, so closing the clip also drops any depth
        // left behind by one.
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
    // A default user name such as "Audio" gives way to the effective name, whatever that holds.
    references_.add(filePath_, relativePath_, isUsefulValue(userName_) ? userName_ : effectiveName_, clipName_);
}

AbletonSessionMetadata LiveSetWalker::take() {
    result_.references = references_.finish();
    return std::move(result_);
}

} // namespace tarq::ableton
