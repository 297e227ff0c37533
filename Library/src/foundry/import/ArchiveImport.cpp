// The archive project import: one DAW project of a finished archive scan
// into the foundry, in one transaction. The archive database is only read,
// through a read-only, query-only connection of the call's own; no audio
// file is opened and nothing is written under any root.

#include "PreflightTables.h"
#include "import/ImportRules.h"
#include "import/ImportWrites.h"
#include "import/ProjectTempo.h"
#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"
#include "store/SourceGuard.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarq {
namespace {

using foundry::Statement;

// SQLITE_OPEN_READONLY without a create flag makes a missing archive an error instead of a new
// empty database. A path that starts with "file:" is opened as an SQLite URI, so query parameters
// in it take effect; other paths get no URI flag. A failure is rethrown with a prefix that tells
// the archive database apart from the foundry store.
platform::Database openArchive(const std::string& path) {
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;
    if (path.rfind("file:", 0) == 0) flags |= SQLITE_OPEN_URI;
    try {
        return platform::Database(path, flags);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("cannot open TARQ archive database: ") + error.what());
    }
}

// An unknown scan id fails with the same message as an unfinished scan or one with errors. The row
// test stands first in the condition because the columns can be read only while the statement is
// on a row.
void requireCompleteScan(sqlite3* archive, std::int64_t scanId) {
    Statement scan(archive, "SELECT status,errors FROM preflight_scans WHERE id=?1");
    scan.bind(1, scanId);
    if (!scan.step() || scan.columnText(0) != "complete" || scan.columnInt64(1) != 0) {
        throw std::runtime_error("archive import requires a complete, error-free preflight scan");
    }
}

// Also serves as the check that the project belongs to this scan: without a row the import stops
// before the foundry is written. The name returned goes into the summary, the session rows, the
// assets and their priority.
std::string projectNameOf(sqlite3* archive, std::int64_t scanId, const std::string& projectPath) {
    Statement project(archive, "SELECT project_name FROM archive_projects WHERE scan_id=?1 AND project_path=?2");
    project.bind(1, scanId);
    foundry::bindText(project, 2, projectPath);
    if (!project.step()) throw std::runtime_error("archive project is not present in the verified scan");
    return project.columnText(0);
}

// The project's supported audio files with content, counted.
const std::string& projectAudioCountSql() {
    // Built once, on the first call, and kept for the life of the process. The condition is
    // composed for the alias e, so the join has to go on naming preflight_entries that way.
    static const std::string sql =
        foundry::composeSql("SELECT COUNT(*) FROM archive_project_audio a JOIN preflight_entries e"
                            " ON e.scan_id=a.scan_id AND e.path=a.audio_path"
                            " WHERE a.scan_id=?1 AND a.project_path=?2 AND ",
                            preflight::tables::supportedAudioFileCondition("e"));
    return sql;
}

// Refuses an oversized project as a whole instead of importing a part of it. With a limit of 500,
// a project of 500 files passes and one of 501 throws. The count ignores whether a file has a
// usable hash, so it can be higher than the number of files the import then examines.
void requireWithinLimit(sqlite3* archive, std::int64_t scanId, const std::string& projectPath,
                        std::uint64_t maximumFiles) {
    Statement count(archive, projectAudioCountSql());
    count.bind(1, scanId);
    foundry::bindText(count, 2, projectPath);
    if (!count.step()) throw std::runtime_error("archive project audio count is unavailable");
    // COUNT(*) is not negative, so the cast keeps the value and lets it be compared with the
    // unsigned limit.
    const auto files = static_cast<std::uint64_t>(count.columnInt64(0));
    if (files > maximumFiles) {
        throw std::runtime_error("archive project contains " + std::to_string(files) +
                                 " supported audio files, exceeding the explicit import limit of " +
                                 std::to_string(maximumFiles));
    }
}

// The order is part of the result. The joined list is stored as the assets' session context and
// compared with the stored one on the next import, so a changing order would look like a changed
// context and cost the assets their stale candidates.
std::vector<std::string> projectSessions(sqlite3* archive, std::int64_t scanId, const std::string& projectPath) {
    Statement sessions(archive, "SELECT session_path FROM archive_project_sessions WHERE scan_id=?1 AND"
                                " project_path=?2 ORDER BY session_path");
    sessions.bind(1, scanId);
    foundry::bindText(sessions, 2, projectPath);
    std::vector<std::string> paths;
    while (sessions.step()) paths.push_back(sessions.columnText(0));
    return paths;
}

// Sessions "a" and "b" give "a | b"; a project without sessions gives an empty context. Changing
// the separator would make stored contexts of projects with several sessions differ at their next
// import.
std::string joinSessions(const std::vector<std::string>& sessions) {
    std::string context;
    for (const std::string& session : sessions) {
        if (!context.empty()) context += " | ";
        context += session;
    }
    return context;
}

// Longest path first is what rootForPath relies on: it takes the first root that contains a file,
// so with /a and /a/b registered a file under /a/b belongs to the inner root. The import cannot
// place any asset without a root, hence the error on an empty list.
std::vector<foundry::RegisteredRoot> archiveCorpusRoots(sqlite3* db) {
    Statement roots(db, foundry::composeSql("SELECT id,path FROM foundry_source_roots WHERE active=1 AND role=",
                                            SourceRootRole::ArchiveCorpus, " ORDER BY length(path) DESC, path"));
    std::vector<foundry::RegisteredRoot> result;
    while (roots.step()) result.push_back({roots.columnText(0), roots.columnText(1)});
    if (result.empty()) throw std::runtime_error("no Archive Corpus source root is registered");
    return result;
}

// Reads the foundry's stored asset of a path.
std::optional<foundry::StoredImportAsset> storedAsset(Statement& lookup, const std::string& path) {
    // The statement is shared by all files of the import. SQLite rejects a bind on a statement
    // that is still in the middle of a run, so the reset has to come before the bind.
    lookup.reset();
    foundry::bindText(lookup, 1, path);
    if (!lookup.step()) return std::nullopt;
    foundry::StoredImportAsset asset;
    // The column numbers follow the SELECT list of the stored statement in importProject; the two
    // have to change together.
    asset.id = lookup.columnText(0);
    asset.sourceDigest = lookup.columnText(1);
    asset.projectTempo = lookup.columnDouble(2);
    asset.sessionContext = lookup.columnText(3);
    // Values outside the lists, as an earlier build let in, read as the
    // strictest class and as unknown rights, which the import then writes.
    asset.provenance = foundry::storedOr(lookup.columnInt64(4), AudioProvenance::Imported);
    asset.provenanceConfidence = lookup.columnDouble(5);
    asset.provenanceReason = lookup.columnText(6);
    asset.rightsState = foundry::storedOr(lookup.columnInt64(7), RightsState::Unknown);
    asset.rightsConfidence = lookup.columnDouble(8);
    asset.rightsReason = lookup.columnText(9);
    return asset;
}

// Distinct project names of the scan that hold this content.
std::uint64_t recurringProjectNames(Statement& recurrence, sqlite3* archive, std::int64_t scanId,
                                    const std::string& digest) {
    recurrence.reset();
    recurrence.bind(1, scanId);
    foundry::bindText(recurrence, 2, digest);
    // An aggregate without GROUP BY yields one row even when nothing matches, so a missing row is
    // reported as a database error and not as zero names.
    if (!recurrence.step()) throw std::runtime_error(sqlite3_errmsg(archive));
    const std::int64_t names = recurrence.columnInt64(0);
    // A negative number cast to unsigned would become huge and pass the recurrence threshold in
    // decideProvenance, so it is read as zero.
    return names < 0 ? 0 : static_cast<std::uint64_t>(names);
}

// The earliest asset of the digest. A failing look-up throws with SQLite's
// message (Statement::step); it is never read as "no canonical asset".
std::optional<std::string> earliestAssetOf(Statement& lookup, const std::string& digest) {
    lookup.reset();
    foundry::bindText(lookup, 1, digest);
    // No row means the content is new to the store, and the file at hand is then not a duplicate.
    if (!lookup.step()) return std::nullopt;
    return lookup.columnText(0);
}

// Every Archive Corpus root, active or not, recounted from its assets.
const std::string& rootRecountSql() {
    static const std::string sql = [] {
        // The subquery is left open on purpose: each use below adds its own condition, if any, and
        // then the closing parenthesis.
        const std::string assets = "(SELECT COUNT(*) FROM foundry_assets a WHERE a.root_id=foundry_source_roots.id";
        // Setting the counters from a full count, instead of adding to them, keeps a repeated
        // import from counting an asset twice. The scan id is written to each of these roots as
        // the last completed scan, whichever root the project lies in.
        return foundry::composeSql("UPDATE foundry_source_roots SET"
                                   " discovered_files=",
                                   assets,
                                   "),"
                                   " hashed_files=",
                                   assets,
                                   " AND length(a.source_digest)=64),"
                                   " original_files=",
                                   assets, " AND a.provenance=", AudioProvenance::Original,
                                   "),"
                                   " review_files=",
                                   assets, " AND a.provenance=", AudioProvenance::Review,
                                   "),"
                                   " imported_files=",
                                   assets, " AND a.provenance=", AudioProvenance::Imported,
                                   "),"
                                   " last_completed_scan=?1 WHERE role=",
                                   SourceRootRole::ArchiveCorpus);
    }();
    return sql;
}

// The project's hashed supported audio, Original first, then Review, then
// the rest (the THEN numbers are ranks, not stored values), each by the
// project's priority label and path.
const std::string& projectAudioSql() {
    // The inner join with archive_hashes leaves out files whose hash is missing, failed or not 64
    // characters long; they are skipped without an error. The order matters beyond display: files
    // of one import share a creation time, so among new files with equal content the one that
    // comes first here is inserted first and becomes the canonical asset. An Original copy
    // therefore goes ahead of a Review copy of the same sound.
    static const std::string sql =
        foundry::composeSql("SELECT e.path,e.logical_bytes,e.modified_ns,e.device,e.inode,e.provenance,"
                            "e.provenance_confidence,e.provenance_reason,h.digest,p.priority_label"
                            " FROM archive_project_audio a"
                            " JOIN archive_projects p ON p.scan_id=a.scan_id AND p.project_path=a.project_path"
                            " JOIN preflight_entries e ON e.scan_id=a.scan_id AND e.path=a.audio_path"
                            " JOIN archive_hashes h ON h.scan_id=a.scan_id AND h.path=a.audio_path"
                            " WHERE a.scan_id=?1 AND a.project_path=?2 AND ",
                            preflight::tables::supportedAudioFileCondition("e"),
                            " AND h.status='ok' AND length(h.digest)=64"
                            " ORDER BY CASE e.provenance WHEN ",
                            AudioProvenance::Original, " THEN 0 WHEN ", AudioProvenance::Review,
                            " THEN 1 ELSE 2 END,"
                            " p.priority_label DESC, e.path LIMIT ?3");
    return sql;
}

// The column numbers follow the SELECT list of projectAudioSql, so a column added there belongs at
// the end or needs these indexes moved. The row owns its strings and stays usable after the
// statement steps on.
foundry::ArchiveAudioRow readAudioRow(const Statement& audio) {
    foundry::ArchiveAudioRow row;
    row.path = audio.columnText(0);
    row.logicalBytes = audio.columnInt64(1);
    row.modifiedNs = audio.columnInt64(2);
    row.device = audio.columnInt64(3);
    row.inode = audio.columnInt64(4);
    row.provenance = foundry::columnStored<AudioProvenance>(audio, 5);
    row.provenanceConfidence = audio.columnDouble(6);
    row.provenanceReason = audio.columnText(7);
    row.digest = audio.columnText(8);
    row.priorityLabel = audio.columnText(9);
    return row;
}

// One project of the archive scan into the store, in one transaction.
void importProject(sqlite3* db, const std::string& archiveDatabasePath, std::int64_t scanId,
                   const std::string& projectPath, std::uint64_t maximumFiles, ArchiveImportSummary& summary) {
    // A limit of zero is refused as a caller's mistake; it does not mean unlimited.
    if (maximumFiles == 0) throw std::runtime_error("archive import maximumFiles must be positive");
    foundry::requireStoreOutsideReadOnlyRoots(db);

    platform::Database archiveDatabase = openArchive(archiveDatabasePath);
    sqlite3* archive = archiveDatabase.get();
    // A second barrier behind the read-only open flag: SQLite then refuses statements on this
    // connection that would change the database.
    platform::execute(archive, "PRAGMA query_only=ON;");

    // The scan is checked first because the look-ups after it take its rows as complete. Together
    // they run before the foundry transaction opens, so a bad scan, an unknown project, too many
    // files or a missing root ends the import without a foundry write.
    requireCompleteScan(archive, scanId);
    summary.projectName = projectNameOf(archive, scanId, projectPath);
    requireWithinLimit(archive, scanId, projectPath, maximumFiles);
    const std::vector<std::string> sessions = projectSessions(archive, scanId, projectPath);
    summary.sessionContext = joinSessions(sessions);
    // One tempo is derived from the whole session list and given to every asset of the project,
    // not worked out per file.
    const double tempo = foundry::projectTempo(sessions);
    const std::vector<foundry::RegisteredRoot> roots = archiveCorpusRoots(db);

    Statement audio(archive, projectAudioSql());
    audio.bind(1, scanId);
    foundry::bindText(audio, 2, projectPath);
    // The parameter is a signed 64-bit integer, and SQLite reads a negative LIMIT as no limit.
    // Without the clamp a maximum of 2^64-1 would be bound as -1; with it the value bound is
    // 2^63-1.
    audio.bind(
        3, static_cast<std::int64_t>(std::min<std::uint64_t>(maximumFiles, std::numeric_limits<std::int64_t>::max())));
    // Looks across the whole scan and not just this project. Names are counted, not paths: a sound
    // used in two project folders that bear the same name counts once.
    Statement recurrence(archive, "SELECT COUNT(DISTINCT p.project_name) FROM archive_hashes h"
                                  " JOIN archive_project_audio a ON a.scan_id=h.scan_id AND a.audio_path=h.path"
                                  " JOIN archive_projects p ON p.scan_id=a.scan_id AND p.project_path=a.project_path"
                                  " WHERE h.scan_id=?1 AND h.digest=?2 AND h.status='ok'");

    // The foundry writes below, from the sessions to the root counters, belong to this
    // transaction. An exception on the way leaves before the commit, so a project is not left half
    // imported.
    foundry::Transaction transaction(db);
    // Taken once, so that everything written by this import bears the same time and ties between
    // its assets fall to insertion order.
    const std::int64_t now = platform::unixSeconds();
    // On a repeated import only the project name is refreshed; created keeps the time of the first
    // insert.
    Statement session(db, "INSERT INTO foundry_project_sessions(project_path,session_path,project_name,created)"
                          " VALUES(?1,?2,?3,?4) ON CONFLICT(project_path,session_path) DO UPDATE SET"
                          " project_name=excluded.project_name");
    Statement stored(db, "SELECT id,source_digest,project_tempo,session_context,provenance,"
                         "provenance_confidence,provenance_reason,rights_state,rights_confidence,rights_reason"
                         " FROM foundry_assets WHERE source_path=?1");
    // Ties within one second go by insertion order.
    Statement earliest(db, "SELECT id FROM foundry_assets WHERE source_digest=?1 ORDER BY created, rowid LIMIT 1");
    foundry::ImportWriter writer(db);

    for (const std::string& sessionPath : sessions) {
        session.reset();
        foundry::bindText(session, 1, projectPath);
        foundry::bindText(session, 2, sessionPath);
        foundry::bindText(session, 3, summary.projectName);
        session.bind(4, now);
        session.run();
    }

    // For each file the stored state is read first, then provenance, root, canonical asset and
    // lane are decided, and only then is anything written. The look-up of the canonical asset sees
    // files written earlier in this same loop, which is how two equal files in one project are
    // recognised.
    while (audio.step()) {
        const foundry::ArchiveAudioRow row = readAudioRow(audio);
        ++summary.examined;

        const std::optional<foundry::StoredImportAsset> existing = storedAsset(stored, row.path);
        if (existing) {
            // A stored path stands for fixed content. A different digest ends the whole import,
            // including files already handled in this loop, because replacing the digest would
            // leave the asset's candidates describing other audio.
            if (existing->sourceDigest != row.digest) {
                throw std::runtime_error("archive content identity changed at an existing immutable path; "
                                         "explicit re-ingest is required: " +
                                         row.path);
            }
            ++summary.existing;
        }
        const foundry::ProvenanceDecision provenance =
            foundry::decideProvenance(row, recurringProjectNames(recurrence, archive, scanId, row.digest), existing);
        // Needed for stored assets too, although they keep their id: the root id is written again,
        // so a file moves to a deeper root registered since. A file under no active root ends the
        // import.
        const foundry::RegisteredRoot* root = foundry::rootForPath(roots, row.path);
        if (!root) throw std::runtime_error("archive asset falls outside registered archive roots: " + row.path);

        foundry::AssetWrite write;
        // A stored asset keeps its id even if a root registered since
        // would give the path another one: its job and candidates hang
        // on that id.
        write.id = existing ? existing->id : foundry::stableId("foundry-asset", root->id + "\n" + row.path);
        write.rootId = root->id;
        // Points at the row of this pass of the loop, so the write must not be kept beyond it.
        write.row = &row;
        const std::optional<std::string> canonical = earliestAssetOf(earliest, row.digest);
        // On a repeated import the canonical asset finds itself and must not be marked as its own
        // duplicate. If X was stored first and Y has the same digest, X stays canonical on each
        // run and Y points to X.
        const bool duplicate = canonical && *canonical != write.id;
        if (duplicate) {
            write.canonicalAssetId = *canonical;
            ++summary.duplicates;
        }
        // Uses the provenance just decided, not the one the scan recorded, since policy or
        // recurrence may have tightened it.
        write.lane = foundry::decideLane(provenance.provenance, existing, duplicate);
        // Duplicates are counted in their lane as well as in duplicates, so the three lane
        // counters add up to the files handled.
        switch (write.lane.lane) {
        case foundry::ImportLane::Imported:
            ++summary.provenanceRejected;
            break;
        case foundry::ImportLane::Original:
            ++summary.original;
            break;
        case foundry::ImportLane::Review:
            ++summary.review;
            break;
        }
        // Compares against the copy read before the write. A new asset yields false, as it has no
        // earlier context that could be outdated.
        const bool changed =
            foundry::importContextChanged(existing, tempo, summary.sessionContext, provenance.provenance);
        write.projectPath = projectPath;
        write.projectName = summary.projectName;
        write.projectTempo = tempo;
        write.sessionContext = summary.sessionContext;
        write.priority = foundry::importPriority(summary.projectName, projectPath, row.priorityLabel);
        write.provenance = provenance;
        write.now = now;

        // The asset goes first because its job and candidates hang on its id. Candidates are
        // removed when tempo, sessions or provenance changed, and the job is written last with
        // that same flag, so both follow one decision.
        writer.writeAsset(write);
        if (changed) writer.removeStaleCandidates(write.id);
        writer.writeJob(write, changed);
        // Counts new and already stored files alike; existing tells how many of them were stored
        // before.
        ++summary.imported;
    }

    // Runs after the loop and inside the transaction, so the counts include the assets just
    // written and become visible together with them.
    Statement counters(db, rootRecountSql());
    counters.bind(1, scanId);
    counters.run();
    transaction.commit();
}

} // namespace

// importProject reports failure by throwing and fills the summary as it goes. Counters gathered
// before an exception therefore describe work that was not committed.
ArchiveImportSummary SampleFoundry::importArchiveProject(const std::string& archiveDatabasePath, std::int64_t scanId,
                                                         const std::string& projectPath, std::uint64_t maximumFiles) {
    return foundry::bySummary(impl_.get(), ArchiveImportSummary{}, [&](ArchiveImportSummary& summary) {
        importProject(impl_->db.get(), archiveDatabasePath, scanId, projectPath, maximumFiles, summary);
    });
}

} // namespace tarq
