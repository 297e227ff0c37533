/*
 * Groups the audio of a stored scan under the DAW sessions found around it, and reads the
 * resulting projects back. Enrichment loads the session entries, then in one transaction replaces
 * the scan's project, session and audio rows and assesses the provenance of its audio entries
 * again. The set of project paths gathered while the sessions are written is what the audio is
 * matched against, so sessions have to come before audio. The summary is counted from the tables
 * after the commit.
 */
#include "ArchiveStore.h"
#include "PreflightTables.h"
#include "ProjectRules.h"

#include "tarq/Archive.h"
#include "tarq/AudioClassification.h"
#include "tarq/Preflight.h"

#include <filesystem>
#include <stdexcept>
#include <unordered_set>

namespace tarq {
namespace {

namespace fs = std::filesystem;

using archive::Statement;

// projectPath is the key that ties sessions and audio together. relativePath serves only to derive
// the priority label, and is empty when the entry has no row in preflight_entry_roots.
struct SessionCandidate {
    std::string sessionPath;
    std::string projectPath;
    std::string relativePath;
    bool isPackage = false;
};

// Nine folder levels: the file's own folder and at most eight above it.
constexpr int ancestorLevels = 9;

// A path can be listed under several roots, so the join may yield it more than once. Grouping by
// path and taking the smallest relative path gives one candidate per path, whatever order the
// roots are stored in.
std::vector<SessionCandidate> sessionCandidates(sqlite3* connection, std::int64_t scanId) {
    Statement statement(connection, "SELECT e.path, e.kind, e.package_path, COALESCE(MIN(r.relative_path), '')"
                                    " FROM preflight_entries e"
                                    " LEFT JOIN preflight_entry_roots r ON r.scan_id=e.scan_id AND r.path=e.path"
                                    " WHERE e.scan_id=?1 AND " +
                                        preflight::tables::kindIn(
                                            "e", {PreflightEntryKind::Session, PreflightEntryKind::SessionPackage}) +
                                        " GROUP BY e.path ORDER BY e.path");
    statement.bind(1, scanId);
    std::vector<SessionCandidate> result;
    while (statement.step()) {
        SessionCandidate candidate;
        candidate.sessionPath = statement.columnText(0);
        candidate.isPackage =
            preflight::tables::entryKindFromStored(statement.columnInt64(1)) == PreflightEntryKind::SessionPackage;
        const std::string packagePath = statement.columnText(2);
        candidate.relativePath = statement.columnText(3);
        // A stored package path wins, even for a plain session file inside a package. Otherwise
        // /m/Song/a.session belongs to /m/Song, so all loose sessions of a folder share one
        // project, and a package without a stored package path is its own project.
        if (!packagePath.empty()) candidate.projectPath = packagePath;
        else if (!candidate.isPackage) candidate.projectPath = fs::path(candidate.sessionPath).parent_path().string();
        else candidate.projectPath = candidate.sessionPath;
        result.push_back(std::move(candidate));
    }
    return result;
}

struct Owner {
    std::string projectPath;
    double confidence = 0.0;
    // Points at string literals, so it stays valid after findOwner returns.
    const char* reason = "";
};

// Looks for a known package first and then walks upward from the audio's own folder, so the
// nearest project wins over one further up. On false, owner is left as it was and the audio
// belongs to no project.
bool findOwner(const std::string& audioPath, const std::string& packagePath,
               const std::unordered_set<std::string>& projects, Owner& owner) {
    if (!packagePath.empty() && projects.count(packagePath) != 0) {
        owner = {packagePath, 1.0, "audio is contained by the DAW session package"};
        return true;
    }
    fs::path directory = fs::path(audioPath).parent_path();
    // For /m/Song/Takes/x.wav with only /m/Song in the set, depth 0 misses and depth 1 matches.
    // The relative path Takes/x.wav goes to projectAudioMarker: if it accepts, the confidence is
    // 0.95, and if not, 0.62 because the depth is no longer 0.
    for (int depth = 0; depth < ancestorLevels && !directory.empty(); ++depth) {
        if (projects.count(directory.string()) != 0) {
            const std::string relative = fs::path(audioPath).lexically_relative(directory).generic_string();
            if (archive::projectAudioMarker(relative)) {
                owner = {directory.string(), 0.95, "audio is under a recognized project audio/media folder"};
            } else if (depth == 0) {
                owner = {directory.string(), 0.8, "audio is beside DAW session files"};
            } else {
                owner = {directory.string(), 0.62, "audio is beneath the nearest directory containing DAW sessions"};
            }
            return true;
        }
        fs::path parent = directory.parent_path();
        // The parent of a root directory is that directory itself, so without this test the walk
        // would repeat the root until the levels ran out. A relative path ends through the empty
        // check in the loop condition instead.
        if (parent == directory) return false;
        directory = std::move(parent);
    }
    return false;
}

// Must run inside the caller's transaction. The old rows are deleted first, so only a rollback can
// bring them back if a later statement fails. Deleting them also drops projects whose sessions are
// no longer among the candidates.
void writeProjects(sqlite3* connection, std::int64_t scanId, const std::vector<SessionCandidate>& sessions,
                   ArchiveEnrichmentSummary& summary) {
    for (const char* sql :
         {"DELETE FROM archive_projects WHERE scan_id=?1", "DELETE FROM archive_project_sessions WHERE scan_id=?1",
          "DELETE FROM archive_project_audio WHERE scan_id=?1"}) {
        Statement remove(connection, sql);
        remove.bind(1, scanId);
        remove.run();
    }

    std::unordered_set<std::string> projects;
    {
        // When a second session conflicts with an existing project row, OR IGNORE keeps that row.
        // Label, confidence and reason then come from the session whose path sorts first, which
        // makes the result repeatable.
        Statement projectInsert(connection, "INSERT OR IGNORE INTO archive_projects"
                                            " (scan_id, project_path, project_name, priority_label, confidence, reason)"
                                            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        Statement sessionInsert(connection,
                                "INSERT OR REPLACE INTO archive_project_sessions (scan_id, project_path, session_path)"
                                " VALUES (?1, ?2, ?3)");
        for (const SessionCandidate& session : sessions) {
            projectInsert.reset();
            projectInsert.bind(1, scanId)
                .bind(2, session.projectPath)
                .bind(3, archive::projectName(session.projectPath, session.isPackage))
                .bind(4, archive::priorityLabel(session.relativePath))
                .bind(5, session.isPackage ? 1.0 : 0.95)
                .bind(6, session.isPackage ? "DAW session package" : "directory contains DAW session files");
            projectInsert.run();
            // Added even when the insert was ignored; the set absorbs repeats, and findOwner needs
            // just the path.
            projects.insert(session.projectPath);
            sessionInsert.reset();
            sessionInsert.bind(1, scanId).bind(2, session.projectPath).bind(3, session.sessionPath);
            sessionInsert.run();
        }
    }

    Statement audio(connection, "SELECT path, package_path FROM preflight_entries"
                                " WHERE scan_id=?1 AND " +
                                    preflight::tables::audioFileCondition("") + " ORDER BY path");
    Statement provenanceUpdate(connection, "UPDATE preflight_entries SET provenance=?1, provenance_confidence=?2,"
                                           " provenance_reason=?3 WHERE scan_id=?4 AND path=?5");
    Statement audioInsert(connection,
                          "INSERT OR REPLACE INTO archive_project_audio"
                          " (scan_id, project_path, audio_path, confidence, reason) VALUES (?1, ?2, ?3, ?4, ?5)");
    audio.bind(1, scanId);
    // Only the provenance columns change, none of the key the walk follows.
    while (audio.step()) {
        const std::string path = audio.columnText(0);
        const std::string packagePath = audio.columnText(1);
        // Judged from the path alone and stored whether or not a project is found. This confidence
        // is about the provenance and is separate from the owner's confidence written further
        // down.
        const ProvenanceAssessment assessment = assessAudioProvenance(path);
        provenanceUpdate.reset();
        provenanceUpdate.bind(1, platform::storedNumber(assessment.provenance))
            .bind(2, assessment.confidence)
            .bind(3, assessment.reason)
            .bind(4, scanId)
            .bind(5, path);
        provenanceUpdate.run();
        // Counts each audio row that was assessed, including those whose provenance comes out the
        // same as before.
        ++summary.reclassified;

        Owner owner;
        // Audio without an owner gets no archive_project_audio row, so a hash run limited to
        // project audio passes over it.
        if (!findOwner(path, packagePath, projects, owner)) continue;
        audioInsert.reset();
        audioInsert.bind(1, scanId)
            .bind(2, owner.projectPath)
            .bind(3, path)
            .bind(4, owner.confidence)
            .bind(5, owner.reason);
        audioInsert.run();
    }
}

} // namespace

// The scan is required and the schema created before project rows are touched, so the deletes in
// writeProjects find their tables. Running it again for the same scan replaces the earlier
// association instead of adding to it.
ArchiveEnrichmentSummary enrichArchiveScan(const std::string& databasePath, std::int64_t scanId) {
    requireDatabaseOutsideScanRoots(databasePath, scanId);
    archive::Database database(databasePath, archive::writerFlags, platform::storeLockWaits);
    sqlite3* connection = database.get();
    archive::requireScan(connection, scanId);
    archive::createArchiveSchema(connection);

    ArchiveEnrichmentSummary summary;
    summary.scanId = scanId;
    // Read in full before the transaction begins, which keeps this query out of the write
    // transaction.
    const std::vector<SessionCandidate> sessions = sessionCandidates(connection, scanId);

    {
        platform::Transaction transaction(connection, archive::storeFailure);
        writeProjects(connection, scanId, sessions, summary);
        transaction.commit();
    }

    // Counting stored rows instead of loop passes means that two sessions sharing a folder, whose
    // project inserts were merged, do not count as two projects.
    summary.projects =
        archive::scalarUnsigned(connection, "SELECT COUNT(*) FROM archive_projects WHERE scan_id=?1", scanId);
    summary.sessionsAssociated =
        archive::scalarUnsigned(connection, "SELECT COUNT(*) FROM archive_project_sessions WHERE scan_id=?1", scanId);
    summary.audioAssociated =
        archive::scalarUnsigned(connection, "SELECT COUNT(*) FROM archive_project_audio WHERE scan_id=?1", scanId);
    summary.priorityProjects = archive::scalarUnsigned(
        connection, "SELECT COUNT(*) FROM archive_projects WHERE scan_id=?1 AND priority_label<>''", scanId);
    return summary;
}

// Opens the database with the reader flags and creates no tables, so a missing table is tested for
// and reported in plain words before a query could fail on it. An empty result means that the
// table exists but holds no project for this scan.
std::vector<ArchiveProject> archiveProjects(const std::string& databasePath, std::int64_t scanId) {
    archive::Database database(databasePath, archive::readerFlags, platform::storeLockWaits);
    sqlite3* connection = database.get();
    archive::requireScan(connection, scanId);
    if (!platform::tableExists(connection, "archive_projects")) {
        throw std::runtime_error("archive scan has not been enriched into session projects");
    }
    // The audio count joins back to preflight_entries and applies the supported-audio condition,
    // so it can be lower than the number of associated rows. Descending label order puts projects
    // with a label ahead of those whose label is empty.
    Statement statement(connection, "SELECT p.project_path, p.project_name, p.priority_label, p.confidence, p.reason,"
                                    " (SELECT COUNT(*) FROM archive_project_sessions s"
                                    "   WHERE s.scan_id=p.scan_id AND s.project_path=p.project_path),"
                                    " (SELECT COUNT(*) FROM archive_project_audio a"
                                    "   JOIN preflight_entries e ON e.scan_id=a.scan_id AND e.path=a.audio_path"
                                    "   WHERE a.scan_id=p.scan_id AND a.project_path=p.project_path"
                                    "   AND " +
                                        preflight::tables::supportedAudioFileCondition("e") +
                                        ")"
                                        " FROM archive_projects p WHERE p.scan_id=?1"
                                        " ORDER BY p.priority_label DESC, p.project_name, p.project_path");
    statement.bind(1, scanId);
    std::vector<ArchiveProject> projects;
    while (statement.step()) {
        ArchiveProject project;
        project.projectPath = statement.columnText(0);
        project.projectName = statement.columnText(1);
        project.priorityLabel = statement.columnText(2);
        project.confidence = statement.columnDouble(3);
        project.reason = statement.columnText(4);
        project.sessionCount = static_cast<std::uint64_t>(statement.columnInt64(5));
        project.audioCount = static_cast<std::uint64_t>(statement.columnInt64(6));
        projects.push_back(std::move(project));
    }
    return projects;
}

} // namespace tarq
