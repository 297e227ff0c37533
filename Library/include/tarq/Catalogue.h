#pragma once
// The sample catalogue handle. One handle owns one connection to the catalogue
// database, one mutex and the text of its last failure. Construction creates
// the folder, the file and the schema when missing and brings an older file up
// to date, in one write transaction: another process sees none of the schema
// or all of it, a failed step leaves the file as it was, and a lock held by
// another connection fails an open that must change the file with SQLite's
// lock message (a current file opens and reads meanwhile). A path that
// leads to a folder, FIFO or device is refused first ("database is a folder: "
// or "database is not a regular file: " + path). It never throws, and a failed
// open shows only through valid() and lastError().
//
// Locks of other connections. A write that meets one (an open that must
// change the file, an index run, setRecordKind) fails at once with SQLite's
// message ("database is locked"), reported as the call says. Every read
// (the open's reads of the file, search, record, fullSourceRecord, waveform,
// recordCount, provenanceCount, provenanceAudit and an export's reading of
// its record) waits for a lock it meets, such as the brief one of another
// connection opening, recovering or closing the file's shared-memory index,
// up to 15 s (15000 ms) for each lock, then fails with "database is locked".
// Reads go on beside another writer (the file is in WAL mode).
//
// A catalogue this process may only read (its file not writable by the
// process) opens read-only when it is current, for search, record and audit
// calls; writes then fail with SQLite's "attempt to write a readonly
// database". In WAL mode such an open needs the "-wal" and "-shm" files its
// owner's connections leave beside it (a connection that may write keeps
// them when it closes); where they are absent the open is refused, creating
// nothing ("database may only be read here and lacks its "-wal" and
// "-shm" files, ..." + path), and the owner makes them by opening the
// catalogue once with write access.
//
// Files beside the catalogue. Only a process whose user owns the catalogue
// file (or root) creates them; any other user's open that finds them absent
// is refused as above, creating nothing. A "-wal", "-shm" or "-journal"
// there that is not a regular file with one link owned by the catalogue
// file's owner fails the open unread ("refusing a file beside the store that
// is not its own: " + its path + " is owned by user N, not by the store
// file's owner M"). The owner's open gives the side files the catalogue
// file's permission bits. An index run ends by copying its commits from the
// log into the file as far as no reader still reads an older state; until
// then the file alone may lack them: a copy of the catalogue is the file with
// its "-wal", or what `sqlite3 -readonly FILE ".backup COPY"` writes.

#include "tarq/AudioClassification.h"
#include "tarq/Export.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// ---- Records, search, audit and export ------------------------------------

// One catalogue record as search and export see it.
struct LibraryRecord {
    std::string id;   // 16 lower-case hexadecimal digits
    std::string path; // the source's path
    std::string displayName;
    std::string project;
    std::string instrument; // the source's instrument label
    std::string musicalKey;
    std::string trackName;                  // Ableton track of the source, if any
    std::string clipName;                   // Ableton clip of the source, if any
    SampleKind kind = SampleKind::Original; // the user's override while it applies, else the record's own
    double bpm = 0.0;
    double bpmConfidence = 0.0;
    double duration = 0.0; // seconds of the record
    double peakDbfs = -120.0;
    double rmsDbfs = -120.0;
    double sampleRate = 0.0;
    std::int32_t channels = 0;
    std::uint64_t startFrame = 0; // half-open frame range in the source
    std::uint64_t endFrame = 0;
    std::uint32_t bars = 0;
    AudioProvenance provenance = AudioProvenance::Review; // Review when the path has no inventory row
    double provenanceConfidence = 0.0;
    std::string provenanceReason;
    AudioAssetRole assetRole = AudioAssetRole::UnknownAsset;
    double assetConfidence = 0.0;
    std::string assetReason;
    InstrumentClass instrumentClass = InstrumentClass::UnknownInstrument;
    double instrumentConfidence = 0.0;
    std::string instrumentReason;
    std::int32_t resultGroup = 0; // search only: 0 strong, 1 weak, 2 whole arrangement
    std::string matchReason;      // search only: why the record was returned
};

// One row of the provenance inventory.
struct ProvenanceRecord {
    std::string path;
    std::string rootPath;
    AudioProvenance provenance = AudioProvenance::Review;
    double confidence = 0.0;
    std::string reason;
    std::uint64_t sizeBytes = 0;
    std::int64_t modified = 0; // nanoseconds since the epoch
    bool indexed = false;
};

// ---- end of records, search, audit and export -------------------------------

class TARQ_EXPORT SampleLibrary {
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
    // It belongs to the handle, not to a thread: every thread that uses the
    // handle shares it, so another thread's call may replace the text between
    // a call of this thread and its reading of lastError().
    std::string lastError() const;

    // Rows of the records table; 0 when not valid or when counting fails.
    std::int64_t recordCount() const;

    // Brings the catalogue up to date with one library root. Never throws:
    // file and set failures are counted and the run goes on; a failure of the
    // whole run stops it, and so does, at once, a write that meets another
    // connection's lock ("database is locked"). The summary's error text
    // becomes the last error.
    IndexSummary indexDirectory(const std::string& directory, const IndexOptions& options);

    // ---- Records, search, audit and export --------------------------------
    // Every operation but exportRecord reports instead of throwing: a failure
    // becomes the last error and the operation returns what it has.

    // Ranked records for a free-text query: an exact project, an exact song or
    // file title, an instrument request or plain text. limit 0 returns nothing.
    // kind filters by the effective kind; includeFullMixes appends matching
    // full mixes to an instrument request; includeReview admits Review
    // sources beside Original ones. Clears the last error on success.
    std::vector<LibraryRecord> search(const std::string& query, std::uint64_t limit, std::optional<SampleKind> kind,
                                      bool includeFullMixes, bool includeReview) const;

    // The record with that id; none for an unknown id.
    std::optional<LibraryRecord> record(const std::string& id) const;
    // The whole-file record of that record's source, else its longest record.
    std::optional<LibraryRecord> fullSourceRecord(const std::string& id) const;
    // The overview waveform of the record's source, one peak per bin; empty
    // for an unknown id or a blob that is not a whole number of floats.
    std::vector<float> waveform(const std::string& id) const;
    // The user's kind for the record's source and frame range (kinds 0 to 4).
    // false with "sample record not found" for an unknown id; false without
    // touching the last error for a kind out of range. Another connection's
    // lock fails it at once: false with "database is locked".
    bool setRecordKind(const std::string& id, SampleKind kind);

    // Inventory rows of one provenance class.
    std::int64_t provenanceCount(AudioProvenance provenance) const;
    // At most limit inventory rows of one class, by root path then path,
    // ignoring ASCII case. Clears the last error when every row was read.
    std::vector<ProvenanceRecord> provenanceAudit(AudioProvenance provenance, std::uint64_t limit) const;

    // Writes the record as a verified 32-bit float WAV file into directory
    // (created when missing) under its content-addressed name and returns its
    // path; normalize applies the loudness gain. The source must still be the
    // indexed file. Throws on every failure; never touches the last error.
    std::string exportRecord(const std::string& id, const std::string& directory, bool normalize) const;
    // ---- end of records, search, audit and export -------------------------

    // Private state, defined in the catalogue's own sources.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tarq
