#pragma once
// The rows an index run writes for its audio files: the provenance inventory,
// the source with its records, the quarantine of a failed file and the
// removal of rows whose files are gone. Statements are prepared once per run.

#include "CatalogueImpl.h"
#include "Provenance.h"
#include "Records.h"
#include "SearchKeys.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarq::catalogue {

// The identity of a pinned file as the sources table stores it.
struct StoredFileIdentity {
    std::int64_t sizeBytes = 0;
    std::int64_t modified = 0;  // ns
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
    // The source, its records and its provenance flag in one transaction.
    void writeSource(const SourceData& source, const std::vector<RecordData>& records);
    // Deletes the source row of path and clears its provenance flag in one
    // transaction; returns the number of source rows deleted.
    std::uint64_t quarantine(const std::string& path);

private:
    sqlite3* db_;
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
