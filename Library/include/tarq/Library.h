#pragma once
// The sample catalogue handle. One handle owns one connection to the catalogue
// database, one mutex and the text of its last failure. Construction creates
// the folder, the file and the schema when missing and brings an older file up
// to date; it never throws, and a failed open shows only through valid() and
// lastError().

#include "tarq/LibraryTypes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarq {

// Options of one index run (indexDirectory).
struct IndexOptions {
    std::uint32_t loopBars = 16;               // loop record length in 4/4 bars; 0 cuts no loops
    std::uint32_t maximumLoopsPerSource = 512; // most loop records of one source
    double maximumAnalysisSeconds = 1800.0;    // analysed stretch of each source; 0 or less: whole file
    ProvenancePolicy policy = ProvenancePolicy::OriginalOnly;
};

// Counters and last failure of one index run.
struct IndexSummary {
    std::uint64_t found = 0;          // audio files found by the walk
    std::uint64_t original = 0;       // found files assessed Original
    std::uint64_t review = 0;         // ... Review
    std::uint64_t imported = 0;       // ... Imported
    std::uint64_t indexed = 0;        // sources analysed and written
    std::uint64_t unchanged = 0;      // sources reused without analysis
    std::uint64_t removed = 0;        // source rows deleted (policy, quarantine, stale)
    std::uint64_t failed = 0;         // failed files, plus 1 for a failed run
    std::uint64_t records = 0;        // records written
    std::uint64_t sessions = 0;       // distinct Live Sets found
    std::uint64_t sessionsParsed = 0; // sets read in this run
    std::uint64_t sessionsCached = 0; // sets taken unchanged from the inventory
    std::uint64_t sessionsFailed = 0; // sets failed now or stored as failed
    std::uint64_t sessionRefs = 0;    // stored references of the root's read sets
    std::string error;                // last failure, empty when none
};

class SampleLibrary {
public:
    explicit SampleLibrary(std::string databasePath);
    ~SampleLibrary();

    SampleLibrary(const SampleLibrary&) = delete;
    SampleLibrary& operator=(const SampleLibrary&) = delete;
    // A moved-from handle has no state: it is not valid and reports
    // "TARQ library is unavailable".
    SampleLibrary(SampleLibrary&& other) noexcept;
    SampleLibrary& operator=(SampleLibrary&& other) noexcept;

    // The handle has its state and that state has an open connection.
    // Tested without the mutex: the connection never changes after opening.
    bool valid() const;

    // Text of the failed open, or of whatever the last operation left there.
    std::string lastError() const;

    // Rows of the records table; 0 when not valid or when counting fails.
    std::int64_t recordCount() const;

    // Brings the catalogue up to date with one library root. Never throws:
    // file and set failures are counted and the run goes on; a failure of the
    // whole run stops it. The summary's error text becomes the last error.
    IndexSummary indexDirectory(const std::string& directory, const IndexOptions& options);

    // Private state, defined in the catalogue's own sources.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tarq
