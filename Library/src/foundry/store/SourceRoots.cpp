// Source roots: registration pinned to the folder's volume, the listing, and
// the availability refresh that moves jobs into and out of SourceOffline.

#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"
#include "store/SourceGuard.h"

#include "platform/files/Paths.h"
#include "tarq/FileDigest.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace tarq {
namespace {

namespace fs = std::filesystem;

// readRoot reads these columns by position, 0 for id up to 19 for imported_files, so a change of
// order here must be made there as well. The trailing space lets callers append their WHERE or
// ORDER BY directly.
constexpr const char* rootSelect =
    "SELECT id,display_name,path,volume_uuid,role,read_only,active,online,trust_label,security_bookmark,"
    "discovered_files,hashed_files,analyzed_files,candidate_count,failures,last_error,last_completed_scan,"
    "original_files,review_files,imported_files FROM foundry_source_roots ";

std::uint64_t counter(const foundry::Statement& statement, int column) {
    // A negative count reads as zero. A plain cast would turn -1 into 18446744073709551615.
    const std::int64_t value = statement.columnInt64(column);
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

SourceRoot readRoot(const foundry::Statement& statement) {
    SourceRoot root;
    root.id = statement.columnText(0);
    root.displayName = statement.columnText(1);
    root.path = statement.columnText(2);
    root.volumeUuid = statement.columnText(3);
    root.role = foundry::columnAsStored<SourceRootRole>(statement, 4);
    root.readOnly = statement.columnInt64(5) != 0;
    root.active = statement.columnInt64(6) != 0;
    root.online = statement.columnInt64(7) != 0;
    root.trustLabel = statement.columnText(8);
    // SQLite's blob pointer is good only until the statement moves on, so the bytes are copied
    // into the root here. A zero-length blob comes back as a null pointer and leaves the bookmark
    // empty.
    const auto* bookmark = static_cast<const std::uint8_t*>(statement.columnBlob(9));
    const int bookmarkBytes = statement.columnBytes(9);
    if (bookmark && bookmarkBytes > 0) root.securityBookmark.assign(bookmark, bookmark + bookmarkBytes);
    root.discoveredFiles = counter(statement, 10);
    root.hashedFiles = counter(statement, 11);
    root.analyzedFiles = counter(statement, 12);
    root.candidateCount = counter(statement, 13);
    root.failures = counter(statement, 14);
    root.lastError = statement.columnText(15);
    root.lastCompletedScan = statement.columnInt64(16);
    root.originalFiles = counter(statement, 17);
    root.reviewFiles = counter(statement, 18);
    root.importedFiles = counter(statement, 19);
    return root;
}

// The jobs of a root found offline, but for finished and failed ones.
const std::string& jobsOffline() {
    // Parameters are the root's id, the new state, the reason and the time. The checkpoint column
    // is left alone on purpose of the return trip: jobsOnline works out the state to restore from
    // it.
    static const std::string sql =
        foundry::composeSql("UPDATE foundry_jobs SET state=?2,last_error=?3,updated=?4 WHERE asset_id "
                            "IN(SELECT id FROM foundry_assets WHERE root_id=?1) AND state NOT IN(",
                            foundry::storedList(AnalysisJobState::Complete, AnalysisJobState::Failed), ")");
    return sql;
}

// The offline jobs of a root found online again, back where their
// checkpoint says they stood.
const std::string& jobsOnline() {
    using Job = AnalysisJobState;
    // Only jobs in SourceOffline are touched, so running this again for a root that stayed online
    // changes nothing. A job with checkpoint 'hash-verified' goes back to EligibilityPending, one
    // with 'provenance-review' to CandidateReview, and one with another or no checkpoint to
    // AnalysisPending.
    static const std::string sql = foundry::composeSql(
        "UPDATE foundry_jobs SET state=CASE WHEN checkpoint IN('candidate-review','provenance-review') THEN ",
        Job::CandidateReview, " WHEN checkpoint='hash-verified' THEN ", Job::EligibilityPending, " ELSE ",
        Job::AnalysisPending,
        " END,last_error='',updated=?2 WHERE asset_id "
        "IN(SELECT id FROM foundry_assets WHERE root_id=?1) AND state=",
        Job::SourceOffline);
    return sql;
}

// The canonical folder of a root, or the refusal naming the caller's text.
std::string canonicalRootPath(const std::string& path) {
    // Built before the checks so that an empty path, an unresolvable one and one that is not a
    // directory all give the same message, with the path as the caller wrote it.
    const std::runtime_error refusal("TARQ source root is not an online directory: " + path);
    if (path.empty()) throw refusal;
    fs::path canonical;
    try {
        canonical = platform::absoluteNormalPath(path);
    } catch (const std::exception&) {
        throw refusal;
    }
    std::error_code error;
    // The error_code form reports failure without throwing, so a folder that cannot be inspected
    // also ends in the refusal above.
    if (!fs::is_directory(canonical, error) || error) throw refusal;
    return canonical.string();
}

// What a probe needs of a root and what it found. It holds plain copies, so probing needs no open
// statement.
struct Row {
    std::string id;
    std::string path;
    std::string volumeUuid;
    bool online = false;
    std::string error;
};

void probe(Row& row) {
    try {
        // The folder must exist and still be on the pinned volume; another disk mounted at the
        // same path counts as offline. The volume is not asked for when the folder is missing.
        row.online = fs::is_directory(row.path) && observedVolumeUuid(row.path) == row.volumeUuid;
        if (!row.online) row.error = "source volume is offline or mounted with a different UUID";
    } catch (const std::exception& error) {
        row.online = false;
        // A failed probe marks this one root offline with its reason and lets the others go on. An
        // online root keeps an empty error, which later clears the stored one.
        row.error = error.what();
    }
}

// Checks the root against its role, volume and the other roots, then stores
// it under its stable id and reads it back.
SourceRoot registerRoot(sqlite3* db, const std::string& displayName, const std::string& path,
                        const std::string& volumeUuid, SourceRootRole role, bool readOnly,
                        const std::string& trustLabel, const std::vector<std::uint8_t>& securityBookmark) {
    // The role fixes the flag for two roles: an Archive Corpus root must be read-only and a
    // Derived Output root writable. Both are settled before the file system is touched.
    if (role == SourceRootRole::ArchiveCorpus && !readOnly) {
        throw std::runtime_error("TARQ Archive Corpus roots must remain read-only");
    }
    if (role == SourceRootRole::DerivedOutput && readOnly) {
        throw std::runtime_error("TARQ Derived Output roots must be explicitly writable");
    }
    const std::string canonical = canonicalRootPath(path);
    const std::string observed = observedVolumeUuid(canonical);
    // An empty UUID is refused even if the observed one is empty too, so a root is never pinned to
    // a volume without an identity.
    if (volumeUuid.empty() || volumeUuid != observed) {
        throw std::runtime_error("TARQ source root volume UUID does not match the pinned identity");
    }
    {
        foundry::Statement stored(db, "SELECT role,read_only FROM foundry_source_roots WHERE path=?1");
        foundry::bindText(stored, 1, canonical);
        // Registering the same path again is allowed if role and flag are unchanged. The query
        // does not filter on active, so an inactive row holds its path to its old role as well.
        if (stored.step() &&
            (stored.columnInt64(0) != foundry::storedValue(role) || (stored.columnInt64(1) != 0) != readOnly)) {
            throw std::runtime_error("TARQ source root role/read-only identity cannot be reclassified in place");
        }
    }
    {
        // The root's own path is left out, or registering it again would clash with itself.
        foundry::Statement others(db, "SELECT path,read_only FROM foundry_source_roots WHERE active=1 AND path<>?1");
        foundry::bindText(others, 1, canonical);
        while (others.step()) {
            const bool otherReadOnly = others.columnInt64(1) != 0;
            if (readOnly && otherReadOnly) continue; // read-only roots may nest
            const std::string other = others.columnText(0);
            // From here at least one of the two roots is writable, so neither may contain the
            // other. A writable /a/b under a read-only /a is refused, while a read-only /a/b there
            // was let through above.
            if (platform::sameOrDescendantLexically(other, canonical) ||
                platform::sameOrDescendantLexically(canonical, other) || platform::foldersOverlap(canonical, other)) {
                throw std::runtime_error("TARQ writable and source roots must be disjoint");
            }
        }
    }
    // A root the foundry may only read never holds the foundry's own store.
    if (readOnly || role == SourceRootRole::ArchiveCorpus) foundry::requireStoreOutsideRoot(db, canonical);

    // The id comes from the volume and the canonical path, so the same folder on the same volume
    // gives the same id each time.
    const std::string id = foundry::stableId("source-root", observed + "\n" + canonical);
    {
        // On a known path the row keeps its id, so assets that refer to it by root_id stay
        // attached even if the volume changed. Its scan counters also stay, and an empty bookmark
        // does not erase a stored one. The rest is taken from the new values, and the last error
        // is cleared.
        foundry::Statement upsert(
            db, "INSERT INTO foundry_source_roots(id,display_name,path,volume_uuid,role,read_only,active,online,"
                "trust_label,security_bookmark,last_seen) VALUES(?1,?2,?3,?4,?5,?6,1,1,?7,?8,?9) "
                "ON CONFLICT(path) DO UPDATE SET display_name=excluded.display_name,volume_uuid=excluded.volume_uuid,"
                "role=excluded.role,read_only=excluded.read_only,active=1,online=1,trust_label=excluded.trust_label,"
                "security_bookmark=CASE WHEN length(excluded.security_bookmark)>0 THEN excluded.security_bookmark "
                "ELSE foundry_source_roots.security_bookmark END,last_seen=excluded.last_seen,last_error=''");
        foundry::bindText(upsert, 1, id);
        foundry::bindText(upsert, 2, displayName);
        foundry::bindText(upsert, 3, canonical);
        foundry::bindText(upsert, 4, observed);
        foundry::bindStored(upsert, 5, role);
        upsert.bind(6, readOnly ? 1 : 0);
        foundry::bindText(upsert, 7, trustLabel);
        // An empty bookmark is a zero-length blob, never NULL (a null
        // pointer would bind NULL and break the NOT NULL column).
        static const std::uint8_t none = 0;
        upsert.bindBlob(8, securityBookmark.empty() ? &none : securityBookmark.data(), securityBookmark.size());
        upsert.bind(9, platform::unixSeconds());
        upsert.run();
    }
    // The result is read from the table, not built from the arguments, since an updated row may
    // carry an older id, bookmark and counters.
    foundry::Statement readBack(db, std::string(rootSelect) + "WHERE path=?1");
    foundry::bindText(readBack, 1, canonical);
    if (!readBack.step()) throw std::runtime_error("registered TARQ root is unreadable");
    return readRoot(readBack);
}

// Probes every active root and moves its jobs into or out of SourceOffline.
void refreshAvailability(sqlite3* db, bool& refreshed) {
    // The work goes in three steps: read the active roots, probe them, then write the results.
    std::vector<Row> rows;
    {
        foundry::Statement active(db, "SELECT id,path,volume_uuid FROM foundry_source_roots WHERE active=1");
        while (active.step()) {
            Row row;
            row.id = active.columnText(0);
            row.path = active.columnText(1);
            row.volumeUuid = active.columnText(2);
            rows.push_back(std::move(row));
        }
    }
    // Probing touches volumes that may be slow or gone, so it is done before the transaction opens
    // and does not hold the store's write lock.
    for (Row& row : rows) probe(row);

    // Root rows and job states change together, so a root is not stored as offline while its jobs
    // still look ready to run.
    foundry::Transaction transaction(db);
    // last_seen moves only for a root found online; for an offline one it keeps the time of the
    // last good probe.
    foundry::Statement root(db, "UPDATE foundry_source_roots SET online=?2,last_seen=CASE WHEN ?2=1 THEN ?3 "
                                "ELSE last_seen END,last_error=?4 WHERE id=?1");
    foundry::Statement offline(db, jobsOffline());
    foundry::Statement online(db, jobsOnline());
    for (const Row& row : rows) {
        // One time for the root and its jobs, so their rows agree.
        const std::int64_t now = platform::unixSeconds();
        // The three statements are prepared once and reused for each root. A statement must be
        // reset before it is bound and run again.
        root.reset();
        foundry::bindText(root, 1, row.id);
        root.bind(2, row.online ? 1 : 0);
        root.bind(3, now);
        foundry::bindText(root, 4, row.error);
        root.run();
        if (row.online) {
            online.reset();
            foundry::bindText(online, 1, row.id);
            online.bind(2, now);
            online.run();
        } else {
            offline.reset();
            foundry::bindText(offline, 1, row.id);
            foundry::bindStored(offline, 2, AnalysisJobState::SourceOffline);
            foundry::bindText(offline, 3, row.error);
            offline.bind(4, now);
            offline.run();
        }
    }
    transaction.commit();
    // Set after the commit, so an exception on the way leaves the caller's false in place.
    refreshed = true;
}

} // namespace

SourceRoot SampleFoundry::registerSourceRoot(const std::string& displayName, const std::string& path,
                                             const std::string& volumeUuid, SourceRootRole role, bool readOnly,
                                             const std::string& trustLabel,
                                             const std::vector<std::uint8_t>& securityBookmark) {
    return foundry::recordingThrowing(impl_.get(), [&] {
        return registerRoot(impl_->db.get(), displayName, path, volumeUuid, role, readOnly, trustLabel,
                            securityBookmark);
    });
}

std::vector<SourceRoot> SampleFoundry::sourceRoots() const {
    return foundry::recordingQuiet(impl_.get(), std::vector<SourceRoot>{}, [&](std::vector<SourceRoot>& roots) {
        // Inactive and offline roots are listed too. They are grouped by the stored value of the
        // role, then sorted by name without regard to ASCII case.
        foundry::Statement statement(impl_->db.get(),
                                     std::string(rootSelect) + "ORDER BY role,display_name COLLATE NOCASE");
        while (statement.step()) roots.push_back(readRoot(statement));
    });
}

bool SampleFoundry::refreshSourceRootAvailability() {
    // The result starts as false. True means the probe results were committed, not that any root
    // is online or that something changed.
    return foundry::recordingQuiet(impl_.get(), false,
                                   [&](bool& refreshed) { refreshAvailability(impl_->db.get(), refreshed); });
}

} // namespace tarq
