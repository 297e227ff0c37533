#include "RecordQuery.h"

#include "platform/Sqlite.h"

#include <string>

namespace tarq::catalogue {
namespace {

using platform::textColumn;

std::int32_t integer(sqlite3_stmt* statement, int column) { return sqlite3_column_int(statement, column); }

} // namespace

const char* const recordQuery =
    "SELECT r.id,s.path,r.display_name,s.project,s.instrument,s.musical_key,s.track_name,s.clip_name,"
    "coalesce(o.kind,r.kind),s.bpm,s.bpm_confidence,r.duration,s.peak_dbfs,s.rms_dbfs,s.sample_rate,s.channels,"
    "r.start_frame,r.end_frame,r.bars,coalesce(p.provenance,1),coalesce(p.confidence,0),coalesce(p.reason,''),"
    "s.asset_role,s.asset_confidence,s.asset_reason,s.instrument_class,s.instrument_confidence,s.instrument_reason "
    "FROM records r JOIN sources s ON s.id=r.source_id "
    "LEFT JOIN record_kind_overrides o ON o.source_id=r.source_id AND o.start_frame=r.start_frame "
    "AND o.end_frame=r.end_frame AND o.content_digest=s.content_digest "
    "LEFT JOIN provenance_inventory p ON p.path=s.path ";

LibraryRecord readRecord(sqlite3_stmt* statement) {
    LibraryRecord record;
    record.id = textColumn(statement, 0);
    record.path = textColumn(statement, 1);
    record.displayName = textColumn(statement, 2);
    record.project = textColumn(statement, 3);
    record.instrument = textColumn(statement, 4);
    record.musicalKey = textColumn(statement, 5);
    record.trackName = textColumn(statement, 6);
    record.clipName = textColumn(statement, 7);
    record.kind = static_cast<SampleKind>(integer(statement, 8));
    record.bpm = sqlite3_column_double(statement, 9);
    record.bpmConfidence = sqlite3_column_double(statement, 10);
    record.duration = sqlite3_column_double(statement, 11);
    record.peakDbfs = sqlite3_column_double(statement, 12);
    record.rmsDbfs = sqlite3_column_double(statement, 13);
    record.sampleRate = sqlite3_column_double(statement, 14);
    record.channels = integer(statement, 15);
    record.startFrame = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 16));
    record.endFrame = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 17));
    record.bars = static_cast<std::uint32_t>(integer(statement, 18));
    record.provenance = static_cast<AudioProvenance>(integer(statement, 19));
    record.provenanceConfidence = sqlite3_column_double(statement, 20);
    record.provenanceReason = textColumn(statement, 21);
    record.assetRole = static_cast<AudioAssetRole>(integer(statement, 22));
    record.assetConfidence = sqlite3_column_double(statement, 23);
    record.assetReason = textColumn(statement, 24);
    record.instrumentClass = static_cast<InstrumentClass>(integer(statement, 25));
    record.instrumentConfidence = sqlite3_column_double(statement, 26);
    record.instrumentReason = textColumn(statement, 27);
    return record;
}

} // namespace tarq::catalogue
