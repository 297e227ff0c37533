#pragma once
// The rows an index run writes for its audio files: the provenance inventory,
// the source with its records, the quarantine of a failed file and the
// removal of rows whose files are gone. Statements are prepared once per run.

#include "CatalogueImpl.h"
#include "Provenance.h"
#include "Records.h"
#include "SearchKeys.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarq::catalogue {

// The identity of a pinned file as the sources table stores it.
struct StoredFileIdentity {
    std::int64_t sizeBytes = 0;
    std::int64_t modified = 0; // ns
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t changedNs = 0; // ns
};

class IndexSourceStatements {
public:
    // Prepares every per-file statement; throws with SQLite's message.
    explicit IndexSourceStatements(sqlite3* db);

    // The provenance row of path with indexed 0, outside any transaction.
    void recordProvenance(const std::string& path, const std::string& root, const ProvenanceClass& provenance,
                          const StoredFileIdentity& identity);
    void setIndexed(const std::string& path, bool indexed);
    // Deletes the source row of path (records and overrides by cascade);
    // returns the number of rows deleted.
    std::uint64_t deleteSource(const std::string& path);
    struct Reuse {
        // The stored row of path matches the file and the context and was
        // written by the current classification.
        bool reusable = false;
        // The provenance row of path already holds what recordProvenance and
        // then setIndexed(path, true) would leave there, so both writes can
        // be skipped.
        bool provenanceCurrent = false;
    };
    // Both answers from one read of the catalogue.
    Reuse reuse(const std::string& path, const std::string& root, const ProvenanceClass& provenance,
                const StoredFileIdentity& identity, const std::string& contextSignature);

    // Reads the reuse rows of every source under root in one ordered pass,
    // for the files of the run (paths[i] with its current signature), inside
    // the read transaction the caller holds. Nothing is kept when the read
    // fails or the normal forms are not distinct.
    void readAhead(const std::string& root, const std::vector<const std::string*>& paths,
                   const std::vector<const std::string*>& signatures);
    // At the start of every later read transaction: what was read ahead is
    // only kept while no other connection has written since. This run writes
    // only the rows of the file at hand, which it never reads again.
    void keepReadAheadIfUnchanged();
    // The answer of reuse() for file i of readAhead: from the row read ahead
    // when that tells it for certain, else from its own query as above.
    Reuse reuse(std::size_t file, const std::string& path, const std::string& root, const ProvenanceClass& provenance,
                const StoredFileIdentity& identity, const std::string& contextSignature);
    // The source, its records and its provenance flag in one transaction.
    void writeSource(const SourceData& source, const std::vector<RecordData>& records);
    // Deletes the source row of path and clears its provenance flag in one
    // transaction; returns the number of source rows deleted.
    std::uint64_t quarantine(const std::string& path);

private:
    // One file's stored row as the reuse query would compare it: the sources
    // values through the same conversions, the inventory values only when
    // they have the storage classes that make an equal value compare equal
    // in SQL.
    struct ReadAheadRow {
        enum class State : std::uint8_t { Unknown, Absent, Present };
        State state = State::Unknown;
        bool digestComplete = false;
        bool signatureCurrent = false;
        bool versionCurrent = false;
        bool inventoryComparable = false; // the row exists, with this root and indexed 1
        std::uint16_t reason = 0;         // into readAheadReasons_
        std::int64_t sizeBytes = 0;
        std::int64_t modified = 0;
        std::int64_t device = 0;
        std::int64_t inode = 0;
        std::int64_t changedNs = 0;
        std::int64_t provenance = 0; // as stored: compared as SQL compares it, never read as a class
        double confidence = 0.0;
        std::int64_t inventorySize = 0;
        std::int64_t inventoryModified = 0;
    };

    sqlite3* db_;
    std::vector<ReadAheadRow> readAhead_;
    std::vector<std::string> readAheadReasons_; // the few distinct stored reasons
    std::int64_t readAheadVersion_ = 0;         // PRAGMA data_version when read
    std::unique_ptr<Statement> dataVersion_;
    Statement upsertProvenance_;
    Statement setIndexed_;
    Statement lookupSource_;
    Statement deleteSource_;
    Statement upsertSource_;
    Statement deleteRecords_;
    Statement insertRecord_;
    Statement pruneOverrides_;
    SearchKeyWriter searchKeys_;
};

// After a complete walk: deletes the sources of the root whose paths are not
// in audioSet (one transaction, their number added to removed once it
// commits), then the provenance rows of the root that are not (another
// transaction, not counted). Paths below an unread folder are kept. Throws
// after rolling back.
void removeStaleSources(sqlite3* db, const std::string& root, const std::unordered_set<std::string>& audioSet,
                        const std::vector<std::string>& unreadFolders, std::uint64_t& removed);

} // namespace tarq::catalogue
