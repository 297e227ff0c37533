#pragma once
// The reading state of one Live Set: which track, clip, sample reference,
// file reference and master track element is open (by depth), the names seen
// in them, and the distinct references emitted so far.

#include "tarq/AbletonSession.h"

#include <cstdint>
#include <libxml/xmlreader.h>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarq::ableton {

// False for the names the application gives tracks by default.
bool isUsefulValue(std::string_view text);

// Hash and equality of references held in a list, by index, on the fields
// joined by newlines.
struct ReferenceKeyHash {
    const std::vector<AbletonSampleReference>* references;
    std::size_t operator()(std::size_t index) const;
};
struct ReferenceKeyEqual {
    const std::vector<AbletonSampleReference>* references;
    bool operator()(std::size_t left, std::size_t right) const;
};
// A tempo from the leading characters of a value; 0 when it is not a
// plausible finite tempo from 20 to 400 BPM.
double plausibleTempo(std::string_view value);

class LiveSetWalker {
public:
    explicit LiveSetWalker(const std::string& path);
    LiveSetWalker(const LiveSetWalker&) = delete;
    LiveSetWalker& operator=(const LiveSetWalker&) = delete;

    // An element start; reads attributes of the reader's current node.
    void start(xmlTextReaderPtr reader, int depth, std::string_view name);
    // An element end (only elements that had content report one).
    void end(int depth, std::string_view name);

    bool isLiveSet() const { return rootSeen_ && liveSetSeen_; }
    AbletonSessionMetadata take() { return std::move(result_); }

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
    std::string value_;  // the tempo's text

    // Indexes into result_.references; the walker is never copied or moved.
    std::unordered_set<std::size_t, ReferenceKeyHash, ReferenceKeyEqual> keys_;
    std::uint64_t heldBytes_ = 0;
    bool rootSeen_ = false;
    bool liveSetSeen_ = false;
};

} // namespace tarq::ableton
