#pragma once
// The foundry: a SQLite store of its own for programs that link the library.
// It registers source roots pinned to their volumes, imports projects of a
// finished archive scan, analyses their audio into sample candidates and
// keeps the reviewers' decisions. The command-line tool never uses it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarq {

// What may happen beneath a source root. Stored as an integer.
enum class SourceRootRole : std::int32_t {
    ArchiveCorpus = 0, // always read-only; archive imports file their assets here
    CurrentWorkingSessions = 1,
    CuratedOriginals = 2,
    Review = 3,
    Imported = 4,
    ReleaseStorage = 5,
    DerivedOutput = 6, // always writable; renders and pack exports go here
};

// The state of an asset's analysis job. Stored as an integer.
enum class AnalysisJobState : std::int32_t {
    Discovered = 0,
    HashPending = 1,
    HashVerified = 2,
    EligibilityPending = 3,
    AnalysisPending = 4,
    Analyzing = 5,
    CandidateReview = 6,
    Complete = 7,
    Failed = 8,
    SourceOffline = 9,
};

// What kind of sample a candidate is. Stored as an integer.
enum class CandidateType : std::int32_t {
    OneShot = 0,
    Loop = 1,
    Stem = 2,
    CompleteRecording = 3,
};

// Display texts; "Unknown" for a value outside the list.
std::string sourceRootRoleName(SourceRootRole role);
std::string analysisJobStateName(AnalysisJobState state);
std::string candidateTypeName(CandidateType type);

// A registered folder with its volume pin, flags and counters.
struct SourceRoot {
    std::string id;
    std::string displayName;
    std::string path;       // canonical folder path
    std::string volumeUuid; // pinned at registration
    SourceRootRole role = SourceRootRole::Review;
    bool readOnly = true;
    bool active = true;
    bool online = false;
    std::string trustLabel;
    std::vector<std::uint8_t> securityBookmark; // opaque to the foundry
    std::uint64_t discoveredFiles = 0;
    std::uint64_t hashedFiles = 0;
    std::uint64_t analyzedFiles = 0;
    std::uint64_t candidateCount = 0;
    std::uint64_t failures = 0;
    std::string lastError; // why the root was last found offline
    std::int64_t lastCompletedScan = 0;
    std::uint64_t originalFiles = 0;
    std::uint64_t reviewFiles = 0;
    std::uint64_t importedFiles = 0;
};

// The foundry handle: one connection, one mutex, the text of the last
// failure. Every public operation holds the mutex for its whole work, so one
// handle may be shared between threads.
class SampleFoundry {
public:
    // Opens (creating when missing) the foundry file at databasePath and
    // brings its schema up to date. Never throws for a database problem: the
    // handle is then invalid and lastError() says why.
    explicit SampleFoundry(std::string databasePath);
    ~SampleFoundry();
    SampleFoundry(const SampleFoundry&) = delete;
    SampleFoundry& operator=(const SampleFoundry&) = delete;

    // The handle has state and an open connection. Takes no lock: neither
    // changes after construction.
    bool valid() const;
    // Text of the last recorded failure; "TARQ Foundry is unavailable" for a
    // handle without state.
    std::string lastError() const;

    // ---- Source roots ------------------------------------------------------

    // Registers a folder, or updates the one stored under the same canonical
    // path. volumeUuid is the identity the caller pins: the folder's
    // observedVolumeUuid text. Throws on any refusal or failure and keeps its
    // message as the last error.
    SourceRoot registerSourceRoot(const std::string& displayName, const std::string& path,
                                  const std::string& volumeUuid, SourceRootRole role, bool readOnly,
                                  const std::string& trustLabel, const std::vector<std::uint8_t>& securityBookmark);
    // Every root, active or not, by role and then by name without regard to
    // ASCII case. On a failure: the roots read so far, the message kept.
    std::vector<SourceRoot> sourceRoots() const;
    // Probes every active root's folder and volume, marks it online or
    // offline and moves the jobs of its assets into or out of SourceOffline.
    // false on an invalid handle or a failure (the message kept).
    bool refreshSourceRootAvailability();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tarq
