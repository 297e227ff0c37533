#pragma once
// The Ableton context of each audio source: which stored set reference is the
// best evidence for its track and clip, the alias words for search, the tempo
// of the chosen set, and a signature that changes whenever the evidence does.

#include "tarq/AbletonSession.h"

#include <cstdint>
#include <limits>
#include <sqlite3.h>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tarq::catalogue {

struct SessionContext {
    std::string sessionName;      // stored name of the chosen set
    std::string trackName;        // chosen row's track, empty when generic
    std::string clipName;         // chosen row's clip, empty when generic
    std::string aliases;          // " set track clip" of every row
    std::string signatureLines;   // one line per row
    std::string contextSignature; // hexId of the versioned signature text
    double tempo = 0.0;
    std::int64_t modified = std::numeric_limits<std::int64_t>::min();
    std::int32_t score = std::numeric_limits<std::int32_t>::min();
};

// Keyed by normalized source path; holds only sources with at least one row.
using SessionContextMap = std::unordered_map<std::string, SessionContext>;

// Default names Live gives tracks ("Audio", "2-MIDI", "audio_12") carry no
// information; neither do empty names.
bool isGenericTrackName(const std::string& name);
// As for tracks, plus "clip" in any letter case.
bool isGenericClipName(const std::string& name);

// The normalized audio path a set's reference names: the relative path beside
// the set when that is an existing regular file, else the absolute path when
// that is one, else the first candidate; empty when the reference has neither.
// sessionPath is the set file as the walk found it.
std::string resolveAbletonReference(const std::string& sessionPath, const AbletonSampleReference& reference);

// Builds the contexts of the audio set from the references of the root's read
// sets. Throws on an SQLite failure (a failure of the whole run).
SessionContextMap buildSessionContexts(sqlite3* db, const std::string& root,
                                       const std::unordered_set<std::string>& audioSet);

} // namespace tarq::catalogue
