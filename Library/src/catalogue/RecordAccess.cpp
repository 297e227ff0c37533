// One record by id, the whole-source record beside it, a source's overview
// waveform and the user's kind override. A failed step is a failure like a
// failed prepare: a busy database must not read as an unknown id.

#include "CatalogueImpl.h"
#include "RecordQuery.h"

#include <cstring>
#include <exception>
#include <string>

namespace tarq {

using catalogue::readRecord;
using catalogue::recordQuery;

namespace {

// The tail is appended straight to recordQuery, so it must begin with its WHERE and use ?1 as its
// one parameter. No row gives nullopt. Exceptions from the statement pass through to the caller,
// which catches them while it still holds the mutex.
std::optional<LibraryRecord> firstRecord(sqlite3* db, const std::string& tail, const std::string& id) {
    catalogue::Statement statement(db, std::string(recordQuery) + tail);
    statement.bind(1, id);
    if (!statement.step()) return std::nullopt;
    return readRecord(statement);
}

} // namespace

// An unknown id returns nullopt and leaves lastError as it was; lastError is written here when the
// query throws.
std::optional<LibraryRecord> SampleLibrary::record(const std::string& id) const {
    if (!valid()) return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    try {
        return firstRecord(impl_->db.get(), "WHERE r.id=?1", id);
    } catch (const std::exception& error) {
        impl_->lastError = error.what();
        return std::nullopt;
    }
}

std::optional<LibraryRecord> SampleLibrary::fullSourceRecord(const std::string& id) const {
    if (!valid()) return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    try {
        // The record spanning frame 0 to the source's frame count sorts first; if there is none,
        // the longest record of the source is taken. An unknown id makes the subquery NULL, which
        // equals no source_id, so no row comes back.
        return firstRecord(impl_->db.get(),
                           "WHERE r.source_id=(SELECT source_id FROM records WHERE id=?1) "
                           "ORDER BY CASE WHEN r.start_frame=0 AND r.end_frame=s.frame_count THEN 0 ELSE 1 END,"
                           "r.duration DESC LIMIT 1",
                           id);
    } catch (const std::exception& error) {
        impl_->lastError = error.what();
        return std::nullopt;
    }
}

std::vector<float> SampleLibrary::waveform(const std::string& id) const {
    if (!valid()) return {};
    std::lock_guard lock(impl_->mutex);
    try {
        catalogue::Statement statement(
            impl_->db.get(), "SELECT s.waveform FROM records r JOIN sources s ON s.id=r.source_id WHERE r.id=?1");
        statement.bind(1, id);
        if (!statement.step()) return {};
        const void* blob = sqlite3_column_blob(statement.get(), 0);
        const int bytes = sqlite3_column_bytes(statement.get(), 0);
        // A NULL or empty blob, or one that is not a whole number of 4-byte floats, gives an empty
        // waveform. 4096 bytes give 1024 peaks, copied because SQLite owns the blob only as long
        // as the statement stays on this row.
        if (blob == nullptr || bytes < 1 || bytes % 4 != 0) return {};
        std::vector<float> peaks(static_cast<std::size_t>(bytes) / 4);
        std::memcpy(peaks.data(), blob, static_cast<std::size_t>(bytes));
        return peaks;
    } catch (const std::exception& error) {
        impl_->lastError = error.what();
        return {};
    }
}

bool SampleLibrary::setRecordKind(const std::string& id, SampleKind kind) {
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295, which is
    // above 4, the last kind.
    const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(kind));
    if (value > 4) return false;
    if (!valid()) return false;
    std::lock_guard lock(impl_->mutex);
    try {
        // The SELECT's WHERE keeps SQLite from reading ON CONFLICT as a join
        // constraint.
        catalogue::Statement statement(
            impl_->db.get(),
            "INSERT INTO record_kind_overrides (source_id,start_frame,end_frame,kind,updated,content_digest) "
            "SELECT r.source_id,r.start_frame,r.end_frame,?2,CAST(strftime('%s','now') AS INTEGER),s.content_digest "
            "FROM records r JOIN sources s ON s.id=r.source_id WHERE r.id=?1 "
            "ON CONFLICT(source_id,start_frame,end_frame) DO UPDATE SET "
            "kind=excluded.kind,updated=excluded.updated,content_digest=excluded.content_digest");
        statement.bind(1, id);
        statement.bind(2, static_cast<std::int32_t>(value));
        statement.run();
        // An unknown id makes the SELECT empty, so nothing is inserted and the count is 0.
        // Overwriting an existing override counts as 1, even with the same kind. The count belongs
        // to the connection's latest write, so it must be read before the mutex is released.
        if (sqlite3_changes(impl_->db.get()) < 1) {
            impl_->lastError = "sample record not found";
            return false;
        }
        impl_->lastError.clear();
        return true;
    } catch (const std::exception& error) {
        impl_->lastError = error.what();
        return false;
    }
}

} // namespace tarq
