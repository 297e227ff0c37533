#pragma once
// Catalogues seeded row by row for the record, audit, search and export
// tests, and a second process that makes every read of a catalogue fail as
// "database is locked" while it runs.

#include "PythonHolder.h"
#include "SessionFixtures.h"

#include <csignal>
#include <optional>
#include <sys/wait.h>

namespace tarq::test {

// One `sources` row; every column the record query reads can be set.
struct SourceRow {
    std::string id;
    std::string path;
    std::string name;
    std::string project = "Project";
    std::string instrument = "bass";
    std::string musicalKey;
    std::string trackName;
    std::string clipName;
    double bpm = 0.0;
    double bpmConfidence = 0.0;
    double peakDbfs = -6.0;
    double rmsDbfs = -20.0;
    double sampleRate = 44100.0;
    int channels = 1;
    std::int64_t frameCount = 44100;
    std::string digest = std::string(64, 'a');
    int assetRole = 1;
    double assetConfidence = 0.9;
    std::string assetReason;
    int instrumentClass = 3;
    double instrumentConfidence = 0.9;
    std::string instrumentReason;
    std::string waveform; // bytes of the blob
    std::string rootPath = "/library";
};

struct RecordRow {
    std::string id;
    std::string sourceId;
    std::string displayName;
    int kind = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 44100;
    int bars = 0;
    double duration = 1.0;
    std::string searchText;
};

class Seeder {
    using Statement = tarq::platform::Statement;

public:
    explicit Seeder(const fs::path& database) : catalogue_(database) {}
    Catalogue& catalogue() { return catalogue_; }

    void source(const SourceRow& s) {
        Statement p(catalogue_.db(),
                    "INSERT INTO sources (id,root_path,path,name,project,instrument,musical_key,bpm,bpm_confidence,"
                    "duration,peak_dbfs,rms_dbfs,sample_rate,channels,frame_count,active_start,active_end,size_bytes,"
                    "modified,device,inode,changed_ns,content_digest,waveform,track_name,clip_name,asset_role,"
                    "asset_confidence,asset_reason,instrument_class,instrument_confidence,instrument_reason,"
                    "classification_version) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,1.0,?10,?11,?12,?13,?14,0,?14,100,1,1,"
                    "1,1,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,3)");
        const std::string name = s.name.empty() ? fs::path(s.path).filename().string() : s.name;
        p.bind(1, s.id).bind(2, s.rootPath).bind(3, s.path).bind(4, name);
        p.bind(5, s.project).bind(6, s.instrument).bind(7, s.musicalKey).bind(8, s.bpm).bind(9, s.bpmConfidence);
        p.bind(10, s.peakDbfs).bind(11, s.rmsDbfs).bind(12, s.sampleRate).bind(13, s.channels);
        p.bind(14, s.frameCount).bind(15, s.digest).bindBlob(16, s.waveform.data(), s.waveform.size());
        p.bind(17, s.trackName).bind(18, s.clipName);
        p.bind(19, s.assetRole).bind(20, s.assetConfidence).bind(21, s.assetReason).bind(22, s.instrumentClass);
        p.bind(23, s.instrumentConfidence).bind(24, s.instrumentReason);
        p.run();
    }

    void record(const RecordRow& r) {
        Statement p(catalogue_.db(),
                    "INSERT INTO records (id,source_id,display_name,kind,start_frame,end_frame,bars,duration,"
                    "search_text) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
        p.bind(1, r.id).bind(2, r.sourceId).bind(3, r.displayName).bind(4, r.kind).bind(5, r.startFrame);
        p.bind(6, r.endFrame).bind(7, r.bars).bind(8, r.duration).bind(9, r.searchText);
        p.run();
    }

    void inventory(const std::string& path, int provenance, const std::string& root = "/library",
                   double confidence = 0.9, const std::string& reason = "reason", std::int64_t size = 100,
                   std::int64_t modified = 7, int indexed = 1) {
        Statement p(catalogue_.db(),
                    "INSERT INTO provenance_inventory (path,root_path,provenance,confidence,reason,size_bytes,"
                    "modified,indexed) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
        p.bind(1, path).bind(2, root).bind(3, provenance).bind(4, confidence).bind(5, reason);
        p.bind(6, size).bind(7, modified).bind(8, indexed);
        p.run();
    }

private:
    Catalogue catalogue_;
};

// From then on, reading the reason of the inventory row whose reason is
// "boom" fails with "integer overflow" (a generated column over the stored
// text); every other row reads as before. The index on class, root and path
// lets an audit stream its rows in order, so that rows before that one are
// read first.
inline void failInventoryReasonsAt(Catalogue& catalogue, const std::string& path) {
    catalogue.exec("CREATE INDEX audit_order ON provenance_inventory"
                   "(provenance, root_path COLLATE NOCASE, path COLLATE NOCASE)");
    catalogue.exec("UPDATE provenance_inventory SET reason='boom' WHERE path='" + path + "'");
    catalogue.exec("ALTER TABLE provenance_inventory RENAME COLUMN reason TO stored_reason");
    catalogue.exec("ALTER TABLE provenance_inventory ADD COLUMN reason TEXT GENERATED ALWAYS AS "
                   "(CASE WHEN stored_reason='boom' THEN abs(-9223372036854775807-1) ELSE stored_reason END) VIRTUAL");
}

// 16 hex digits from a small number, for readable seeded ids.
inline std::string idOf(int n) {
    char text[17];
    std::snprintf(text, sizeof text, "%016x", n);
    return text;
}

// While alive, another process holds the catalogue's writer and recovery
// locks over a torn index header: to every other connection that reads the
// catalogue a recovery is running elsewhere, and SQLite answers "database is
// locked" at once. The header byte is put back before the locks go.
class CatalogueLockedByRecovery {
public:
    explicit CatalogueLockedByRecovery(const fs::path& database) : holder_(program, database) {}
    // Puts the header back and lets the locks go; the holder's exit status.
    int release() { return holder_.release(); }

private:
    static constexpr const char* program = "import fcntl, os, sys\n"
                                           "fd = os.open(sys.argv[1] + '-shm', os.O_RDWR)\n"
                                           "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 120)\n"
                                           "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 122)\n"
                                           "saved = os.pread(fd, 1, 40)\n"
                                           "os.pwrite(fd, bytes([saved[0] ^ 0xff]), 40)\n"
                                           "print('locked', flush=True)\n"
                                           "sys.stdin.read()\n"
                                           "os.pwrite(fd, saved, 40)\n";
    PythonHolder holder_;
};

} // namespace tarq::test
