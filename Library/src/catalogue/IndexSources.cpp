/*
 * Runs the SQL of an index run: it decides whether a file's stored rows can be reused, writes a
 * source with its records, and removes rows whose files are gone. The statements are prepared once
 * and reused for each file. A file normally goes through reuse(), then recordProvenance(), which
 * marks its inventory row not indexed, then writeSource() or setIndexed(), which marks it indexed.
 * readAhead() can load the rows of the whole run into memory first; reuse() answers from them
 * where it can and otherwise asks SQL. Writes that belong together share one transaction, so a
 * failure part way leaves the earlier rows in place.
 */
#include "IndexSources.h"

#include "IndexWalk.h"

#include <algorithm>
#include <numeric>

namespace tarq::catalogue {
namespace {

// Every path that starts with root and a separator lies in [low, high):
// '0' follows '/'.
struct PathsBelow {
    std::string low;
    std::string high;
};
// For "/music" this gives low "/music/" and high "/music0". "/music/a.wav" lies between them,
// while "/music2/a.wav" sorts after high and "/music-old/a.wav" before low. A root that already
// ends in a separator, such as "/", gets no second one. The range lets SQLite search an index on
// path, with no pattern whose special characters would need escaping.
PathsBelow pathsBelow(const std::string& root) {
    PathsBelow range{root, {}};
    if (range.low.empty() || range.low.back() != '/') range.low += '/';
    range.high = range.low;
    range.high.back() = '0';
    return range;
}

// Counts the rows of the last completed INSERT, UPDATE or DELETE on this connection, so it must be
// read before another such statement runs. Rows removed by foreign key actions or triggers are not
// in the count.
std::uint64_t changes(sqlite3* db) { return static_cast<std::uint64_t>(sqlite3_changes64(db)); }

// The provenance row's values, bound alike for its upsert and for the check
// that the stored row already holds them.
void bindProvenanceRow(Statement& statement, const std::string& path, const std::string& root,
                       const ProvenanceClass& provenance, const StoredFileIdentity& identity) {
    // The positions must match ?1 to ?7 in both upsertProvenance_ and lookupSource_. In the
    // lookup, ?1 also selects the sources row.
    statement.bind(1, path)
        .bind(2, root)
        .bind(3, platform::storedNumber(provenance.provenance))
        .bind(4, provenance.confidence)
        .bind(5, provenance.reason)
        .bind(6, identity.sizeBytes)
        .bind(7, identity.modified);
}

} // namespace

// Both upserts need a unique path, which their conflict clause names. The provenance upsert sets
// indexed to 0 on insert and on update alike, so a run that stops during the analysis leaves the
// file marked as not finished. The sources upsert does not touch id on a conflict; the records are
// still attached by source.id, which fits because the run derives the id from the path.
IndexSourceStatements::IndexSourceStatements(sqlite3* db)
    : db_(db),
      upsertProvenance_(db, "INSERT INTO provenance_inventory (path, root_path, provenance, confidence, reason, "
                            "size_bytes, modified, indexed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0) "
                            "ON CONFLICT(path) DO UPDATE SET root_path = excluded.root_path, "
                            "provenance = excluded.provenance, confidence = excluded.confidence, "
                            "reason = excluded.reason, size_bytes = excluded.size_bytes, "
                            "modified = excluded.modified, indexed = 0"),
      setIndexed_(db, "UPDATE provenance_inventory SET indexed = ?2 WHERE path = ?1"),
      // The provenance values are compared in SQL, so that a value of another
      // storage class (text in place of a number) counts as different and is
      // rewritten.
      lookupSource_(db, "SELECT size_bytes, modified, device, inode, changed_ns, content_digest, context_signature, "
                        "classification_version, EXISTS (SELECT 1 FROM provenance_inventory WHERE path = ?1 "
                        "AND root_path = ?2 AND provenance = ?3 AND confidence = ?4 AND reason = ?5 "
                        "AND size_bytes = ?6 AND modified = ?7 AND indexed = 1) FROM sources WHERE path = ?1"),
      deleteSource_(db, "DELETE FROM sources WHERE path = ?1"),
      upsertSource_(db, "INSERT INTO sources (id, root_path, path, name, project, instrument, musical_key, bpm, "
                        "bpm_confidence, duration, peak_dbfs, rms_dbfs, sample_rate, channels, frame_count, "
                        "active_start, active_end, size_bytes, modified, device, inode, changed_ns, content_digest, "
                        "waveform, track_name, clip_name, context_signature, asset_role, asset_confidence, "
                        "asset_reason, instrument_class, instrument_confidence, instrument_reason, "
                        "classification_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                        "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, "
                        "?32, ?33, ?34) ON CONFLICT(path) DO UPDATE SET root_path = excluded.root_path, "
                        "name = excluded.name, project = excluded.project, instrument = excluded.instrument, "
                        "musical_key = excluded.musical_key, bpm = excluded.bpm, "
                        "bpm_confidence = excluded.bpm_confidence, duration = excluded.duration, "
                        "peak_dbfs = excluded.peak_dbfs, rms_dbfs = excluded.rms_dbfs, "
                        "sample_rate = excluded.sample_rate, channels = excluded.channels, "
                        "frame_count = excluded.frame_count, active_start = excluded.active_start, "
                        "active_end = excluded.active_end, size_bytes = excluded.size_bytes, "
                        "modified = excluded.modified, device = excluded.device, inode = excluded.inode, "
                        "changed_ns = excluded.changed_ns, content_digest = excluded.content_digest, "
                        "waveform = excluded.waveform, track_name = excluded.track_name, "
                        "clip_name = excluded.clip_name, context_signature = excluded.context_signature, "
                        "asset_role = excluded.asset_role, asset_confidence = excluded.asset_confidence, "
                        "asset_reason = excluded.asset_reason, instrument_class = excluded.instrument_class, "
                        "instrument_confidence = excluded.instrument_confidence, "
                        "instrument_reason = excluded.instrument_reason, "
                        "classification_version = excluded.classification_version"),
      deleteRecords_(db, "DELETE FROM records WHERE source_id = ?1"),
      insertRecord_(db, "INSERT INTO records (id, source_id, display_name, kind, start_frame, end_frame, bars, "
                        "duration, search_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
      // An override stays only while a record with its frames exists and the
      // content it was made for is still the source's content.
      pruneOverrides_(db, "DELETE FROM record_kind_overrides WHERE source_id = ?1 AND NOT ("
                          "content_digest = ?2 AND EXISTS (SELECT 1 FROM records WHERE records.source_id = ?1 "
                          "AND records.start_frame = record_kind_overrides.start_frame "
                          "AND records.end_frame = record_kind_overrides.end_frame))"),
      searchKeys_(db) {}

// Runs before the policy is applied, so files the policy leaves out have an inventory row too. It
// also takes back an earlier indexed mark, which setIndexed() or writeSource() must then set
// again.
void IndexSourceStatements::recordProvenance(const std::string& path, const std::string& root,
                                             const ProvenanceClass& provenance, const StoredFileIdentity& identity) {
    ResetOnExit reset(upsertProvenance_);
    bindProvenanceRow(upsertProvenance_, path, root, provenance, identity);
    upsertProvenance_.run();
}

// A plain UPDATE: without an inventory row for path it changes nothing and reports nothing, so
// recordProvenance() has to come first when the mark matters.
void IndexSourceStatements::setIndexed(const std::string& path, bool indexed) {
    ResetOnExit reset(setIndexed_);
    setIndexed_.bind(1, path).bind(2, indexed ? 1 : 0);
    setIndexed_.run();
}

// Returns 0 or 1, since path is unique in sources. The count is taken here, before a caller runs
// its next statement.
std::uint64_t IndexSourceStatements::deleteSource(const std::string& path) {
    ResetOnExit reset(deleteSource_);
    deleteSource_.bind(1, path);
    deleteSource_.run();
    return changes(db_);
}

// The SQL form of the test. It finds the row by path and compares it with the identity taken from
// the opened file; a path without a source row gives the default Reuse.
IndexSourceStatements::Reuse IndexSourceStatements::reuse(const std::string& path, const std::string& root,
                                                          const ProvenanceClass& provenance,
                                                          const StoredFileIdentity& identity,
                                                          const std::string& contextSignature) {
    ResetOnExit reset(lookupSource_);
    bindProvenanceRow(lookupSource_, path, root, provenance, identity);
    Reuse reuse;
    if (!lookupSource_.step()) return reuse;
    // Every part must match. The change time catches a file rewritten at the same size whose
    // modification time was set back, because setting that time itself moves the change time. A
    // digest of 64 characters is a full SHA-256 in hexadecimal. A new context signature or
    // classification version forces a new analysis even though the file is the same.
    reuse.reusable =
        lookupSource_.columnInt64(0) == identity.sizeBytes && lookupSource_.columnInt64(1) == identity.modified &&
        lookupSource_.columnInt64(2) == identity.device && lookupSource_.columnInt64(3) == identity.inode &&
        lookupSource_.columnInt64(4) == identity.changedNs && lookupSource_.columnText(5).size() == 64 &&
        lookupSource_.columnText(6) == contextSignature && lookupSource_.columnInt64(7) == classificationVersion;
    // Column 8 is the EXISTS over the inventory row. It is kept apart from reusable because a
    // source may be reusable while its inventory row still needs writing.
    reuse.provenanceCurrent = reuse.reusable && lookupSource_.columnInt64(8) == 1;
    return reuse;
}

// Loads what reuse() needs for all files with one ordered query, merged with the sorted paths. The
// index of a row is the file's position in paths, and later calls to reuse() must use the same
// positions and signatures. Whenever this gives up, readAhead_ stays empty and each file is looked
// up by SQL instead. The caller holds a read transaction, so the data version and the rows belong
// to one state.
void IndexSourceStatements::readAhead(const std::string& root, const std::vector<const std::string*>& paths,
                                      const std::vector<const std::string*>& signatures) {
    readAhead_.clear();
    readAheadReasons_.clear();
    if (paths.size() != signatures.size() || paths.size() > UINT32_MAX) return;
    try {
        // The rows come in the order of their bytes, as the path column
        // compares; the run's own order is by components.
        std::vector<std::uint32_t> order(paths.size());
        std::iota(order.begin(), order.end(), std::uint32_t{0});
        // The two orders do differ: by bytes "/r/a-b.wav" comes before "/r/a/c.wav", because '-'
        // is below '/', while by components the folder "a" comes first. The merge below would miss
        // rows if it followed the run's order.
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return *paths[a] < *paths[b]; });
        for (std::size_t k = 1; k < order.size(); ++k) {
            // The merge gives each row to one file. With a path listed twice, the second entry
            // would stay Absent although its row exists, so the read-ahead is given up.
            if (*paths[order[k - 1]] == *paths[order[k]]) return;
        }

        // The value changes when another connection commits, but not for commits of this one. The
        // run's own writes therefore keep the read-ahead, which is sound because they touch the
        // rows of the file at hand, after its own reuse test.
        dataVersion_ = std::make_unique<Statement>(db_, "PRAGMA data_version");
        {
            ResetOnExit reset(*dataVersion_);
            if (!dataVersion_->step()) return;
            readAheadVersion_ = dataVersion_->columnInt64(0);
        }

        const auto [low, high] = pathsBelow(root);
        std::vector<ReadAheadRow> rows(paths.size());
        // A path outside the range was not covered by the query, so a missing row proves nothing
        // about it and it is not marked Absent.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // A file whose row is not among those read has none.
            if (*paths[i] >= low && *paths[i] < high) rows[i].state = ReadAheadRow::State::Absent;
        }

        // The left join keeps sources that have no inventory row; column 9 is then 0 and the row
        // is not comparable.
        Statement select(db_, "SELECT s.path, s.size_bytes, s.modified, s.device, s.inode, s.changed_ns, "
                              "s.content_digest, s.context_signature, s.classification_version, p.path IS NOT NULL, "
                              "p.root_path, p.provenance, p.confidence, p.reason, p.size_bytes, p.modified, p.indexed "
                              "FROM sources s LEFT JOIN provenance_inventory p ON p.path = s.path "
                              "WHERE s.path >= ?1 AND s.path < ?2 ORDER BY s.path");
        select.bind(1, low).bind(2, high);
        std::size_t next = 0;
        // With files a.wav and c.wav and rows b.wav and c.wav, the row b.wav moves next past
        // a.wav, which stays Absent, and stops at c.wav. The paths differ, so the row is skipped
        // without moving next, and the row c.wav then finds its file. Both sides move only
        // forward, so one pass is enough.
        while (select.step()) {
            if (select.columnType(0) != SQLITE_TEXT) continue;
            const std::string_view path = select.columnTextView(0);
            while (next < order.size() && std::string_view(*paths[order[next]]) < path) ++next;
            if (next == order.size()) break;
            const std::uint32_t file = order[next];
            if (std::string_view(*paths[file]) != path) continue;
            ++next;

            ReadAheadRow& row = rows[file];
            // The same conversions as reuse() reads them with.
            row.sizeBytes = select.columnInt64(1);
            row.modified = select.columnInt64(2);
            row.device = select.columnInt64(3);
            row.inode = select.columnInt64(4);
            row.changedNs = select.columnInt64(5);
            row.digestComplete = select.columnTextView(6).size() == 64;
            // The comparison is made now, against the signature passed for this file, and only its
            // result is kept. The in-memory answer therefore does not look at the signature given
            // to reuse().
            row.signatureCurrent = select.columnTextView(7) == *signatures[file];
            row.versionCurrent = select.columnInt64(8) == classificationVersion;
            // The inventory values are compared in SQL there; here only those
            // of the storage class that an equal bound value matches count.
            row.inventoryComparable =
                select.columnInt64(9) == 1 && select.columnType(10) == SQLITE_TEXT &&
                select.columnType(11) == SQLITE_INTEGER && select.columnType(12) == SQLITE_FLOAT &&
                select.columnType(13) == SQLITE_TEXT && select.columnType(14) == SQLITE_INTEGER &&
                select.columnType(15) == SQLITE_INTEGER && select.columnType(16) == SQLITE_INTEGER &&
                select.columnTextView(10) == root && select.columnInt64(16) == 1;
            if (row.inventoryComparable) {
                const std::string_view reason = select.columnTextView(13);
                // Reason texts are stored once and rows hold their index, the first being 0. The
                // view from the statement does not outlive the next step, hence the copy into the
                // list. After 64 different texts, a row with a new one is marked not comparable,
                // and SQL decides for it.
                const auto known = std::find(readAheadReasons_.begin(), readAheadReasons_.end(), reason);
                if (known != readAheadReasons_.end()) {
                    row.reason = static_cast<std::uint16_t>(known - readAheadReasons_.begin());
                } else if (readAheadReasons_.size() < 64) {
                    row.reason = static_cast<std::uint16_t>(readAheadReasons_.size());
                    readAheadReasons_.emplace_back(reason);
                } else {
                    row.inventoryComparable = false;
                }
            }
            if (row.inventoryComparable) {
                row.provenance = select.columnInt64(11);
                row.confidence = select.columnDouble(12);
                row.inventorySize = select.columnInt64(14);
                row.inventoryModified = select.columnInt64(15);
            }
            // Set for every row found, even one whose inventory values cannot be compared: its
            // file identity can still rule out reuse without a query.
            row.state = ReadAheadRow::State::Present;
        }
        // Handed over only after the loop has finished. A partly filled table would show files as
        // Absent whose rows had simply not been reached, and they would be analysed again for
        // nothing.
        readAhead_ = std::move(rows);
    } catch (const std::exception&) {
        // Each file asks the catalogue itself, as it would have.
        readAhead_.clear();
    }
}

// Meant for the start of each later snapshot, since another connection may have committed between
// two of them. A changed version, or a failure to read it, drops the table, and the files that
// follow are looked up by SQL.
void IndexSourceStatements::keepReadAheadIfUnchanged() {
    if (readAhead_.empty() || !dataVersion_) return;
    try {
        ResetOnExit reset(*dataVersion_);
        if (dataVersion_->step() && dataVersion_->columnInt64(0) == readAheadVersion_) return;
    } catch (const std::exception&) {
        // Not known to be unchanged.
    }
    readAhead_.clear();
}

// Answers from memory when the table is loaded. An Absent row or a differing file identity settles
// the matter at once, as the file must be analysed either way. A match in everything is also
// final. If only the inventory values differ or cannot be compared, the SQL form runs, so its
// comparison rules have the last word on provenanceCurrent.
IndexSourceStatements::Reuse IndexSourceStatements::reuse(std::size_t file, const std::string& path,
                                                          const std::string& root, const ProvenanceClass& provenance,
                                                          const StoredFileIdentity& identity,
                                                          const std::string& contextSignature) {
    if (file < readAhead_.size()) {
        const ReadAheadRow& row = readAhead_[file];
        if (row.state == ReadAheadRow::State::Absent) return {};
        if (row.state == ReadAheadRow::State::Present) {
            Reuse reuse;
            reuse.reusable = row.sizeBytes == identity.sizeBytes && row.modified == identity.modified &&
                             row.device == identity.device && row.inode == identity.inode &&
                             row.changedNs == identity.changedNs && row.digestComplete && row.signatureCurrent &&
                             row.versionCurrent;
            if (!reuse.reusable) return reuse;
            if (row.inventoryComparable && row.provenance == platform::storedNumber(provenance.provenance) &&
                row.confidence == provenance.confidence && readAheadReasons_[row.reason] == provenance.reason &&
                row.inventorySize == identity.sizeBytes && row.inventoryModified == identity.modified) {
                reuse.provenanceCurrent = true;
                return reuse;
            }
            // Whether the inventory row is current is SQL's to say.
        }
    }
    return reuse(path, root, provenance, identity, contextSignature);
}

// Replaces everything stored for one source in a single transaction, so readers see either the old
// source with its old records or the new ones. The run ends its shared read transaction first,
// because SQLite does not nest BEGIN. An exception before the commit leaves the stored source as
// it was.
void IndexSourceStatements::writeSource(const SourceData& source, const std::vector<RecordData>& records) {
    Transaction transaction(db_);
    {
        const WavAnalysis& analysis = source.analysis;
        static const float silentBin = 0.0f; // a blob needs a non-null pointer even when empty
        const void* waveform = analysis.waveform.empty() ? &silentBin : analysis.waveform.data();
        ResetOnExit reset(upsertSource_);
        // The positions follow the column list of the statement. The inode goes from signed to
        // unsigned in SourceData and back here with its bits unchanged, so a number above the
        // signed range is stored as negative and still equals identity.inode in the next reuse
        // test.
        upsertSource_.bind(1, source.id)
            .bind(2, source.rootPath)
            .bind(3, source.path)
            .bind(4, source.name)
            .bind(5, source.project)
            .bind(6, source.instrument)
            .bind(7, source.musicalKey)
            .bind(8, source.bpm)
            .bind(9, source.bpmConfidence)
            .bind(10, analysis.duration)
            .bind(11, analysis.peakDbfs)
            .bind(12, analysis.rmsDbfs)
            .bind(13, analysis.metadata.sampleRate)
            .bind(14, static_cast<std::int64_t>(static_cast<std::int32_t>(analysis.metadata.channels)))
            .bind(15, static_cast<std::int64_t>(analysis.metadata.frameCount))
            .bind(16, static_cast<std::int64_t>(analysis.activeStart))
            .bind(17, static_cast<std::int64_t>(analysis.activeEnd))
            .bind(18, source.sizeBytes)
            .bind(19, source.modified)
            .bind(20, source.device)
            .bind(21, static_cast<std::int64_t>(source.inode))
            .bind(22, source.changedNs)
            .bind(23, source.contentDigest)
            .bindBlob(24, waveform, analysis.waveform.size() * sizeof(float))
            .bind(25, source.trackName)
            .bind(26, source.clipName)
            .bind(27, source.contextSignature)
            .bind(28, platform::storedNumber(source.assetRole))
            .bind(29, source.assetConfidence)
            .bind(30, source.assetReason)
            .bind(31, platform::storedNumber(source.instrumentClass))
            .bind(32, source.instrumentConfidence)
            .bind(33, source.instrumentReason)
            .bind(34, classificationVersion);
        upsertSource_.run();
    }
    searchKeys_.write(source.id, source.name, source.path, source.project);
    {
        ResetOnExit reset(deleteRecords_);
        // Records are replaced as a whole, because a new analysis or other cut options can give
        // different frames and a different number of them.
        deleteRecords_.bind(1, source.id);
        deleteRecords_.run();
    }
    for (const RecordData& record : records) {
        ResetOnExit reset(insertRecord_);
        insertRecord_.bind(1, record.id)
            .bind(2, source.id)
            .bind(3, record.displayName)
            .bind(4, platform::storedNumber(record.kind))
            .bind(5, static_cast<std::int64_t>(record.startFrame))
            .bind(6, static_cast<std::int64_t>(record.endFrame))
            .bind(7, static_cast<std::int64_t>(record.bars))
            .bind(8, record.duration)
            .bind(9, record.searchText);
        insertRecord_.run();
    }
    {
        // Has to follow the inserts: between the delete and the inserts no record matches, and
        // every override of the source would go. An override for frames 0 to 88200 stays if the
        // digest is the same and a new record has exactly those frames. It goes if the new record
        // ends at 96000, or if the content changed, even with equal frames.
        ResetOnExit reset(pruneOverrides_);
        pruneOverrides_.bind(1, source.id).bind(2, source.contentDigest);
        pruneOverrides_.run();
    }
    // Inside the transaction, so the inventory never says indexed for a source whose rows were
    // rolled back.
    setIndexed(source.path, true);
    transaction.commit();
}

// Used when a file could not be indexed. The source row goes, while an existing inventory row
// stays with indexed 0, so the next run does not take it as current. Both changes share one
// transaction, and the returned count is that of the sources alone.
std::uint64_t IndexSourceStatements::quarantine(const std::string& path) {
    Transaction transaction(db_);
    const std::uint64_t deleted = deleteSource(path);
    setIndexed(path, false);
    transaction.commit();
    return deleted;
}

// Call this only after a complete walk, since a file missing from audioSet counts as gone. The
// paths in audioSet must be in the same normal form as the stored ones. Sources and inventory rows
// are removed in two separate transactions, so the first removal stands even if the second fails.
void removeStaleSources(sqlite3* db, const std::string& root, const std::unordered_set<std::string>& audioSet,
                        const std::vector<std::string>& unreadFolders, std::uint64_t& removed) {
    // Below a folder the walk could not read, absence from audioSet does not show that the file is
    // gone, so those rows stay.
    const auto stale = [&](const std::string& path) {
        return !audioSet.contains(path) && !belowAnyFolder(path, unreadFolders);
    };
    std::vector<std::string> staleIds;
    {
        // The root's rows are found from the indexes of root and path alone;
        // only a row whose path is not a file of this run is read itself.
        // One read transaction keeps the three queries on one state.
        platform::ReadTransaction snapshot(db);
        {
            const auto [low, high] = pathsBelow(root);
            // The row ids of paths that are files of this run. With rows 1, 2 and 3 for a.wav,
            // b.wav and c.wav, and a.wav and c.wav in audioSet, it holds 1 and 3, and only row 2
            // is read in full below.
            std::vector<std::int64_t> found;
            {
                Statement select(db, "SELECT rowid, path FROM sources WHERE path >= ?1 AND path < ?2");
                select.bind(1, low).bind(2, high);
                std::string path;
                while (select.step()) {
                    if (select.columnType(1) != SQLITE_TEXT) continue;
                    // The set is searched by std::string, so the view is copied into one string
                    // whose buffer is reused from row to row.
                    path.assign(select.columnTextView(1));
                    if (audioSet.contains(path)) found.push_back(select.columnInt64(0));
                }
            }
            // The query sets no order by row id, and the binary search below needs one.
            std::sort(found.begin(), found.end());
            Statement select(db, "SELECT rowid FROM sources WHERE root_path = ?1");
            Statement row(db, "SELECT id, path FROM sources WHERE rowid = ?1");
            // Selecting by root_path limits the removal to rows recorded for this root. A source
            // below the same folder but recorded under another root is left alone. A row of this
            // root whose path lies outside the range is not in found, so it is read and tested
            // like the others.
            select.bind(1, root);
            while (select.step()) {
                const std::int64_t rowid = select.columnInt64(0);
                if (std::binary_search(found.begin(), found.end(), rowid)) continue;
                ResetOnExit reset(row);
                row.bind(1, rowid);
                if (!row.step()) continue;
                if (row.columnIsNull(0) || row.columnIsNull(1)) continue;
                if (stale(row.columnText(1))) staleIds.push_back(row.columnText(0));
            }
        }
        // The read transaction ends before the deletes open their own; the ids collected so far
        // are all they need.
        snapshot.commit();
    }
    if (!staleIds.empty()) {
        Statement remove(db, "DELETE FROM sources WHERE id = ?1");
        std::uint64_t deleted = 0;
        Transaction transaction(db);
        for (const std::string& id : staleIds) {
            ResetOnExit reset(remove);
            remove.bind(1, id);
            remove.run();
            deleted += changes(db);
        }
        transaction.commit();
        // Added after the commit, so a failed transaction does not count rows that were rolled
        // back.
        removed += deleted;
    }

    // The inventory is searched on its own because it also lists files the policy left out, which
    // have no source row. These removals are not added to removed.
    std::vector<std::string> stalePaths;
    {
        Statement select(db, "SELECT path FROM provenance_inventory WHERE root_path = ?1");
        select.bind(1, root);
        while (select.step()) {
            if (select.columnIsNull(0)) continue;
            if (stale(select.columnText(0))) stalePaths.push_back(select.columnText(0));
        }
    }
    if (!stalePaths.empty()) {
        Statement remove(db, "DELETE FROM provenance_inventory WHERE path = ?1");
        Transaction transaction(db);
        for (const std::string& path : stalePaths) {
            ResetOnExit reset(remove);
            remove.bind(1, path);
            remove.run();
        }
        transaction.commit();
    }
}

} // namespace tarq::catalogue
