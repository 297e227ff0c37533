// Checkpoints of archive imports: per-project records and one completion
// record per import fingerprint, the identity of the archive database file,
// and the revision and fingerprint of the assets that show whether anything
// changed since a completion.

#include "store/FoundryImpl.h"

#include "tarq/FileDigest.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace tarq {
namespace {

namespace fs = std::filesystem;

// Part of the key of every record here. Raising it makes the look-ups pass over records written
// under an earlier number, so those imports count as not done.
constexpr std::int64_t policyVersion = 1;
// Length of a SHA-256 digest in hexadecimal: 32 bytes at two characters each.
constexpr std::size_t digestLength = 64;
// The seed and the header go into the hashed text. Changing either one changes every fingerprint,
// and completions already recorded would stop matching.
constexpr std::string_view chainSeed = "tarq-foundry-archive-assets-chain-1";
constexpr std::string_view payloadHeader = "tarq-foundry-archive-assets-1\n";
// Where folds happen is part of the result, so the threshold is fixed.
constexpr std::size_t foldThreshold = 1048576;

// Checks the length alone; the characters are not examined.
void requireFingerprint(const std::string& importFingerprint) {
    if (importFingerprint.size() != digestLength) {
        throw std::runtime_error("archive import fingerprint must be a SHA-256 digest");
    }
}

// Resolving links and relative parts first gives one key for different spellings of a path. The
// key is made from the path and not from the content, so the scan id has to tell apart successive
// states of one archive file. The file must exist.
std::string archiveDatabaseKey(const std::string& path) {
    fs::path canonical;
    try {
        canonical = fs::canonical(path);
    } catch (const std::exception&) {
        throw std::runtime_error("archive import database identity is unavailable");
    }
    if (canonical.empty()) throw std::runtime_error("archive import database identity is unavailable");
    // The path has already been resolved, so lstat normally meets the file itself. Should a link
    // have taken its place in the meantime, lstat reports the link and the regular-file test
    // refuses it.
    struct stat status {};
    if (::lstat(canonical.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw std::runtime_error("archive import database identity is not a regular file");
    }
    return sha256Text("tarq-archive-database-1\n" + canonical.string());
}

// Expects exactly one state row with a revision of zero or more, and throws otherwise. A failing
// first step is treated like a missing row, so callers get one plain message for both.
std::int64_t archiveImportAssetRevision(sqlite3* db) {
    foundry::Statement statement(db, "SELECT revision FROM foundry_archive_asset_state WHERE id=1");
    bool row = false;
    try {
        row = statement.step();
    } catch (const std::exception&) {
        row = false;
    }
    if (!row) throw std::runtime_error("Foundry archive asset revision is unavailable");
    // Read before the second step, which moves the statement off this row.
    const std::int64_t revision = statement.columnInt64(0);
    // Starts as true, and a failing step sets it to true, so the revision is accepted only after
    // SQLite has confirmed that there is no further row.
    bool more = true;
    try {
        more = statement.step();
    } catch (const std::exception&) {
        more = true;
    }
    if (revision < 0 || more) throw std::runtime_error("Foundry archive asset revision is invalid");
    return revision;
}

// Hashes the asset table without holding its whole text in memory. Rows collect in the buffer, and
// each fold replaces the chain value by the digest of seed, previous chain value and buffer,
// separated by newlines. Each link thus depends on everything before it, and a change in an early
// row reaches the final value.
class AssetChain {
public:
    AssetChain() : chain_(sha256Text(chainSeed)) {
        // The extra 4096 bytes leave room for the row that crosses the threshold, which usually
        // spares a reallocation.
        buffer_.reserve(foldThreshold + 4096);
        // The header stands in the first link only. It also makes the buffer non-empty from the
        // start, so a store without assets still folds once.
        buffer_.append(payloadHeader);
    }
    std::string& buffer() { return buffer_; }
    void fold() {
        // Keeps the closing fold from adding a link when the last row has just triggered one.
        if (buffer_.empty()) return;
        std::string text;
        text.reserve(chainSeed.size() + 2 + chain_.size() + buffer_.size());
        text.append(chainSeed).append("\n").append(chain_).append("\n").append(buffer_);
        chain_ = sha256Text(text);
        buffer_.clear();
    }
    const std::string& value() const { return chain_; }

private:
    std::string chain_;
    std::string buffer_;
};

// Ordering by id makes the result independent of how the rows lie in the table. The selected
// columns, their order and the separators are all part of the fingerprint, so altering any of them
// invalidates the stored ones. Columns left out, such as the rights, can change without affecting
// it.
std::string archiveImportAssetFingerprint(sqlite3* db) {
    AssetChain chain;
    foundry::Statement assets(db, "SELECT id,source_path,source_digest,project_path,project_name,project_tempo,"
                                  "session_context,provenance,provenance_confidence,provenance_reason,"
                                  "canonical_asset_id FROM foundry_assets ORDER BY id");
    while (assets.step()) {
        std::string& buffer = chain.buffer();
        // The bound has to match the eleven columns of the SELECT.
        for (int column = 0; column < 11; ++column) {
            // SQLite's own text form of each value, a REAL included.
            const unsigned char* value = sqlite3_column_text(assets.get(), column);
            // Asked for after sqlite3_column_text, because that call may convert the value and the
            // size has to be that of the text form.
            const int bytes = sqlite3_column_bytes(assets.get(), column);
            if (value) buffer.append(reinterpret_cast<const char*>(value), static_cast<std::size_t>(bytes));
            // Ends each value, so that "ab" followed by "c" differs from "a" followed by "bc". A
            // NULL adds just this terminator.
            buffer.push_back('\0');
        }
        buffer.push_back('\n');
        // Tested between rows, so a row is not split over two links. A buffer of 1048500 bytes
        // waits; a further row of 200 bytes brings it to 1048700 and it is folded.
        if (buffer.size() >= foldThreshold) chain.fold();
    }
    chain.fold();
    return chain.value();
}

} // namespace

// Tells whether the import was completed and the assets are still as it left them. Returns false
// for a missing, malformed or outdated record and throws when the record is not unique.
bool SampleFoundry::archiveImportCompleted(const std::string& importFingerprint) const {
    requireFingerprint(importFingerprint);
    return foundry::plainThrowing(impl_.get(), [&] {
        sqlite3* db = impl_->db.get();
        foundry::Statement statement(db, "SELECT asset_fingerprint,asset_revision FROM foundry_archive_imports"
                                         " WHERE import_fingerprint=?1 AND policy_version=?2");
        foundry::bindText(statement, 1, importFingerprint);
        statement.bind(2, policyVersion);
        if (!statement.step()) return false;
        // Both values are copied before the next step, which leaves the row they are read from.
        const std::string storedFingerprint = statement.columnText(0);
        const std::int64_t storedRevision = statement.columnInt64(1);
        // Stays true when the step throws, so a failed check for a second row ends in the same
        // error as an actual second row.
        bool more = true;
        try {
            more = statement.step();
        } catch (const std::exception&) {
        }
        if (more) throw std::runtime_error("duplicate archive import checkpoint");
        if (storedFingerprint.size() != digestLength || storedRevision < 0) return false;
        // The revision is a single row and cheap to compare. The fingerprint reads the whole asset
        // table, so it is computed only when the revisions agree.
        if (storedRevision != archiveImportAssetRevision(db)) return false;
        return archiveImportAssetFingerprint(db) == storedFingerprint;
    });
}

// Asks only whether a completion record exists. It stays true after the assets have changed, where
// archiveImportCompleted turns false.
bool SampleFoundry::archiveImportRecorded(const std::string& importFingerprint) const {
    requireFingerprint(importFingerprint);
    return foundry::plainThrowing(impl_.get(), [&] {
        foundry::Statement statement(impl_->db.get(), "SELECT 1 FROM foundry_archive_imports"
                                                      " WHERE import_fingerprint=?1 AND policy_version=?2");
        foundry::bindText(statement, 1, importFingerprint);
        statement.bind(2, policyVersion);
        if (!statement.step()) return false;
        bool more = true;
        try {
            more = statement.step();
        } catch (const std::exception&) {
        }
        if (more) throw std::runtime_error("duplicate archive import completion marker");
        return true;
    });
}

// The projects already done under this fingerprint, sorted by path; the list is empty when none is
// recorded.
std::vector<std::string> SampleFoundry::archiveImportedProjects(const std::string& importFingerprint) const {
    requireFingerprint(importFingerprint);
    return foundry::plainThrowing(impl_.get(), [&] {
        foundry::Statement statement(impl_->db.get(), "SELECT project_path FROM foundry_archive_project_imports"
                                                      " WHERE import_fingerprint=?1 AND policy_version=?2"
                                                      " ORDER BY project_path");
        foundry::bindText(statement, 1, importFingerprint);
        statement.bind(2, policyVersion);
        std::vector<std::string> projects;
        while (statement.step()) projects.push_back(statement.columnText(0));
        return projects;
    });
}

// Recording a project again is harmless: the conflict clause keeps the first row and its
// completion time.
void SampleFoundry::recordArchiveProjectImported(const std::string& importFingerprint, const std::string& projectPath) {
    if (importFingerprint.size() != digestLength || projectPath.empty()) {
        throw std::runtime_error("archive project import checkpoint identity is invalid");
    }
    foundry::plainThrowing(impl_.get(), [&] {
        foundry::Statement statement(
            impl_->db.get(),
            "INSERT INTO foundry_archive_project_imports(import_fingerprint,policy_version,project_path,completed_at)"
            " VALUES(?1,?2,?3,?4) ON CONFLICT(import_fingerprint,policy_version,project_path) DO NOTHING");
        foundry::bindText(statement, 1, importFingerprint);
        statement.bind(2, policyVersion);
        foundry::bindText(statement, 3, projectPath);
        statement.bind(4, platform::unixSeconds());
        statement.run();
    });
}

// Removes the project records and the completion record in one transaction, so a failure cannot
// leave one kind without the other. Records of another policy version stay.
void SampleFoundry::clearArchiveImportProgress(const std::string& importFingerprint) {
    requireFingerprint(importFingerprint);
    foundry::plainThrowing(impl_.get(), [&] {
        sqlite3* db = impl_->db.get();
        foundry::Transaction transaction(db);
        for (const char* sql : {"DELETE FROM foundry_archive_project_imports WHERE import_fingerprint=?1 AND "
                                "policy_version=?2",
                                "DELETE FROM foundry_archive_imports WHERE import_fingerprint=?1 AND "
                                "policy_version=?2"}) {
            foundry::Statement statement(db, sql);
            foundry::bindText(statement, 1, importFingerprint);
            statement.bind(2, policyVersion);
            statement.run();
        }
        transaction.commit();
    });
}

// Finds the record by archive file and scan, for a caller without the import fingerprint. It
// compares the revision alone and does not recompute the asset fingerprint, so it is a lighter
// test than archiveImportCompleted.
bool SampleFoundry::archiveImportCheckpointValid(const std::string& archiveDatabasePath, std::int64_t scanId) const {
    if (scanId <= 0) throw std::runtime_error("archive import checkpoint scan is invalid");
    // Tested before the archive path is touched, so a store that failed to open reports its own
    // error and not one about the file.
    if (!foundry::isValid(impl_.get())) throw std::runtime_error(foundry::lastErrorOf(impl_.get()));
    const std::string key = archiveDatabaseKey(archiveDatabasePath);
    return foundry::plainThrowing(impl_.get(), [&] {
        sqlite3* db = impl_->db.get();
        foundry::Statement statement(db, "SELECT asset_revision FROM foundry_archive_imports WHERE archive_key=?1"
                                         " AND scan_id=?2 AND policy_version=?3 ORDER BY completed_at DESC");
        foundry::bindText(statement, 1, key);
        statement.bind(2, scanId);
        statement.bind(3, policyVersion);
        if (!statement.step()) return false;
        const std::int64_t storedRevision = statement.columnInt64(0);
        // Stays true if the step throws; an unconfirmed single record then counts as no checkpoint
        // and gives false.
        bool more = true;
        try {
            more = statement.step();
        } catch (const std::exception&) {
        }
        // Two records for one archive file and scan cannot both be the
        // checkpoint: neither is trusted.
        if (more) return false;
        return storedRevision >= 0 && storedRevision == archiveImportAssetRevision(db);
    });
}

// Meant to follow the last project of an import, since it records the assets as they stand at the
// time of the call. Any later change of the asset revision makes the checkpoint outdated.
void SampleFoundry::recordArchiveImportCompleted(const std::string& importFingerprint,
                                                 const std::string& archiveDatabasePath, std::int64_t scanId,
                                                 std::uint64_t projectCount) {
    if (importFingerprint.size() != digestLength || scanId <= 0 || projectCount == 0) {
        throw std::runtime_error("archive import checkpoint identity is invalid");
    }
    if (!foundry::isValid(impl_.get())) throw std::runtime_error(foundry::lastErrorOf(impl_.get()));
    // Worked out before the transaction begins, so file access and its errors do not fall within
    // the write.
    const std::string key = archiveDatabaseKey(archiveDatabasePath);
    foundry::plainThrowing(impl_.get(), [&] {
        sqlite3* db = impl_->db.get();
        foundry::Transaction transaction(db);
        // Both inside the write transaction, so that they describe one state.
        const std::string assetFingerprint = archiveImportAssetFingerprint(db);
        const std::int64_t revision = archiveImportAssetRevision(db);
        // A second completion under the same fingerprint and policy replaces the whole record, so
        // the stored fingerprint and revision are those of the latest run.
        foundry::Statement statement(
            db, "INSERT INTO foundry_archive_imports(import_fingerprint,policy_version,archive_key,scan_id,"
                "project_count,asset_fingerprint,asset_revision,completed_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"
                " ON CONFLICT(import_fingerprint,policy_version) DO UPDATE SET archive_key=excluded.archive_key,"
                "scan_id=excluded.scan_id,project_count=excluded.project_count,"
                "asset_fingerprint=excluded.asset_fingerprint,asset_revision=excluded.asset_revision,"
                "completed_at=excluded.completed_at");
        foundry::bindText(statement, 1, importFingerprint);
        statement.bind(2, policyVersion);
        foundry::bindText(statement, 3, key);
        statement.bind(4, scanId);
        // The column is a signed integer; a count beyond it is stored at its largest.
        statement.bind(5, static_cast<std::int64_t>(std::min<std::uint64_t>(projectCount, INT64_MAX)));
        foundry::bindText(statement, 6, assetFingerprint);
        statement.bind(7, revision);
        statement.bind(8, platform::unixSeconds());
        statement.run();
        transaction.commit();
    });
}

} // namespace tarq
