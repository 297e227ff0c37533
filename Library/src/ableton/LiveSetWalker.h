#pragma once
// The reading state of one Live Set: which track, clip, sample reference,
// file reference and master track element is open (by depth), the names seen
// in them, and the distinct references emitted so far.

#include "ReferenceBuilder.h"
#include "tarq/AbletonSession.h"

#include <cstdint>
#include <functional>
#include <libxml/xmlreader.h>
#include <string>
#include <string_view>

namespace tarq::ableton {

// False for the names the application gives tracks by default.
bool isUsefulValue(std::string_view text);

// A tempo from the leading characters of a value; 0 when it is not a
// plausible finite tempo from 20 to 400 BPM.
double plausibleTempo(std::string_view value);

class LiveSetWalker {
public:
    // progress gives the share (0 to 1) of the set read so far, for sizing
    // the reference list (see ReferenceBuilder).
    LiveSetWalker(const std::string& path, std::function<double()> progress);
    LiveSetWalker(const LiveSetWalker&) = delete;
    LiveSetWalker& operator=(const LiveSetWalker&) = delete;

    // An element start; reads attributes of the reader's current node.
    void start(xmlTextReaderPtr reader, int depth, std::string_view name);
    // An element end (only elements that had content report one).
    void end(int depth, std::string_view name);

    bool isLiveSet() const { return rootSeen_ && liveSetSeen_; }
    // The result; throws the reference-limit error if a reference was refused.
    AbletonSessionMetadata take();
    // For a read that failed later in the set: throws the reference-limit
    // error instead when an earlier reference was refused.
    void throwEarlierRefusal() { references_.throwEarlierRefusal(); }

private:
    void emitReference();

    AbletonSessionMetadata result_;
    // Depth of the open element of each kind; -1 when none is open.
    std::int32_t track_ = -1;
    std::int32_t trackName_ = -1;
    std::int32_t clip_ = -1;
    std::int32_t sampleRef_ = -1;
    std::int32_t fileRef_ = -1;
    std::int32_t master_ = -1;
    std::int32_t tempo_ = -1;

    std::string userName_;
    std::string effectiveName_;
    std::string clipName_;
    std::string filePath_;
    std::string relativePath_;
    std::string value_; // the tempo's text

    ReferenceBuilder references_;
    bool rootSeen_ = false;
    bool liveSetSeen_ = false;
};

} // namespace tarq::ableton
