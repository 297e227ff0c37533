/*
 * Builds the shared record SELECT in three join orders and turns a result row into a
 * LibraryRecord. The column list and the outer joins are macros, pasted into each query at compile
 * time, so the three differ only in how records and sources are joined. readRecord picks columns
 * by position, which ties its indices to the order of the column list: adding, removing or moving
 * a column means changing both together.
 */
#include "RecordQuery.h"

#include "CatalogueTables.h"

#include "platform/store/Sqlite.h"

#include <string>

namespace tarq::catalogue {
namespace {

std::int32_t integer(const platform::Statement& statement, int column) {
    return sqlite3_column_int(statement.get(), column);
}

} // namespace

// The user's kind override wins over the kind stored with the record. A path without an inventory
// row reads as Review with confidence 0 and an empty reason. The closing blank separates the list
// from the FROM that follows.
#define TARQ_RECORD_COLUMNS                                                                                            \
    "SELECT r.id,s.path,r.display_name,s.project,s.instrument,s.musical_key,s.track_name,s.clip_name,"                 \
    "coalesce(o.kind,r.kind),s.bpm,s.bpm_confidence,r.duration,s.peak_dbfs,s.rms_dbfs,s.sample_rate,s.channels,"       \
    "r.start_frame,r.end_frame,r.bars,coalesce(p.provenance," TARQ_SQL_PROVENANCE_REVIEW "),coalesce(p.confidence,0)," \
    "coalesce(p.reason,''),"                                                                                           \
    "s.asset_role,s.asset_confidence,s.asset_reason,s.instrument_class,s.instrument_confidence,s.instrument_reason "
// Left joins keep records that have no override or inventory row. The digest condition makes an
// override stop applying once the source's content changes; moved into a WHERE, it would drop
// records instead.
#define TARQ_RECORD_OUTER_JOINS                                                                                        \
    "LEFT JOIN record_kind_overrides o ON o.source_id=r.source_id AND o.start_frame=r.start_frame "                    \
    "AND o.end_frame=r.end_frame AND o.content_digest=s.content_digest "                                               \
    "LEFT JOIN provenance_inventory p ON p.path=s.path "

// A plain JOIN leaves SQLite free to choose which table drives the query.
const char* const recordQuery =
    TARQ_RECORD_COLUMNS "FROM records r JOIN sources s ON s.id=r.source_id " TARQ_RECORD_OUTER_JOINS;

const char* const recordQuerySourcesFirst =
    TARQ_RECORD_COLUMNS "FROM sources s CROSS JOIN records r ON r.source_id=s.id " TARQ_RECORD_OUTER_JOINS;

const char* const recordQueryRecordsFirst =
    TARQ_RECORD_COLUMNS "FROM records r CROSS JOIN sources s ON s.id=r.source_id " TARQ_RECORD_OUTER_JOINS;

#undef TARQ_RECORD_COLUMNS
#undef TARQ_RECORD_OUTER_JOINS

// Reads the current row without stepping, so the caller must have had a successful step first.
LibraryRecord readRecord(const platform::Statement& statement) {
    LibraryRecord record;
    record.id = statement.columnText(0);
    record.path = statement.columnText(1);
    record.displayName = statement.columnText(2);
    record.project = statement.columnText(3);
    record.instrument = statement.columnText(4);
    record.musicalKey = statement.columnText(5);
    record.trackName = statement.columnText(6);
    record.clipName = statement.columnText(7);
    record.kind = tables::sampleKindFromStored(statement.columnInt64(8));
    record.bpm = statement.columnDouble(9);
    record.bpmConfidence = statement.columnDouble(10);
    record.duration = statement.columnDouble(11);
    record.peakDbfs = statement.columnDouble(12);
    record.rmsDbfs = statement.columnDouble(13);
    record.sampleRate = statement.columnDouble(14);
    record.channels = integer(statement, 15);
    record.startFrame = static_cast<std::uint64_t>(statement.columnInt64(16));
    record.endFrame = static_cast<std::uint64_t>(statement.columnInt64(17));
    // Casting back to unsigned restores large counts: a stored 4294967295 is read as the 32-bit
    // value -1 and becomes 4294967295 again.
    record.bars = static_cast<std::uint32_t>(integer(statement, 18));
    record.provenance = tables::provenanceFromStored(statement.columnInt64(19));
    record.provenanceConfidence = statement.columnDouble(20);
    record.provenanceReason = statement.columnText(21);
    record.assetRole = tables::searchedAssetRole(statement.columnInt64(22));
    record.assetConfidence = statement.columnDouble(23);
    record.assetReason = statement.columnText(24);
    record.instrumentClass = tables::instrumentClassFromStored(statement.columnInt64(25));
    record.instrumentConfidence = statement.columnDouble(26);
    record.instrumentReason = statement.columnText(27);
    return record;
}

} // namespace tarq::catalogue
