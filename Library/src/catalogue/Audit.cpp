// The provenance audit: counts and rows of the provenance inventory by class.

#include "CatalogueImpl.h"

#include <exception>
#include <limits>

namespace tarq {

// Returns 0 for an invalid library and for a failed query as well as for an empty class. Only an
// exception sets lastError, and success does not clear an earlier one.
std::int64_t SampleLibrary::provenanceCount(AudioProvenance provenance) const {
    if (!valid()) return 0;
    // Taken outside the try block, so the handler still holds the mutex when it writes lastError.
    std::lock_guard lock(impl_->mutex);
    try {
        catalogue::Statement statement(impl_->db.get(),
                                       "SELECT count(*) FROM provenance_inventory WHERE provenance=?1");
        statement.bind(1, platform::storedNumber(provenance));
        if (!statement.step()) return 0;
        return statement.columnInt64(0);
    } catch (const std::exception& error) {
        impl_->lastError = error.what();
        return 0;
    }
}

// Reads up to limit rows, ordered by root and then path without regard to ASCII case. If a step
// throws partway, the rows read so far are still returned, so a caller has to look at lastError to
// tell a short list from a complete one.
std::vector<ProvenanceRecord> SampleLibrary::provenanceAudit(AudioProvenance provenance, std::uint64_t limit) const {
    std::vector<ProvenanceRecord> rows;
    // This early return leaves lastError as it was.
    if (!valid() || limit == 0) return rows;
    std::lock_guard lock(impl_->mutex);
    try {
        catalogue::Statement statement(
            impl_->db.get(),
            "SELECT path,root_path,provenance,confidence,reason,size_bytes,modified,indexed FROM provenance_inventory "
            "WHERE provenance=?1 ORDER BY root_path COLLATE NOCASE,path COLLATE NOCASE LIMIT ?2");
        statement.bind(1, platform::storedNumber(provenance));
        // A negative LIMIT would mean none at all.
        constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        statement.bind(2, static_cast<std::int64_t>(limit > largest ? largest : limit));
        while (statement.step()) {
            ProvenanceRecord row;
            row.path = statement.columnText(0);
            row.rootPath = statement.columnText(1);
            row.provenance = catalogue::tables::provenanceFromStored(statement.columnInt64(2));
            row.confidence = statement.columnDouble(3);
            row.reason = statement.columnText(4);
            // SQLite integers are signed, so the size is cast back to unsigned here.
            row.sizeBytes = static_cast<std::uint64_t>(statement.columnInt64(5));
            row.modified = statement.columnInt64(6);
            row.indexed = statement.columnInt64(7) != 0;
            rows.push_back(std::move(row));
        }
        impl_->lastError.clear();
    } catch (const std::exception& error) {
        impl_->lastError = error.what();
    }
    return rows;
}

} // namespace tarq
