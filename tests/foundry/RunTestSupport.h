/*
 * Gives a test its own foundry database and archive folder, plus helpers that write and read rows
 * over connections other than the foundry's. SetUp makes the folders, opens the foundry and
 * registers the archive, keeping the root's id for later rows. seed then measures and hashes a
 * file that must already exist and inserts an asset row and a job row under one new id; seedWav
 * writes the file first. The foundry stays open meanwhile, so a row seeded here is one it can find
 * through the shared database file.
 */
#pragma once
// A foundry with one registered archive root and assets seeded the way the
// archive import leaves them (asset row, job row, digest from sha256sum), so
// that analysis runs can be checked without the import.

#include "AudioFixtures.h"
#include "FoundryTestSupport.h"

#include "platform/files/FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tarq::test {

// A pipe whose ends are closed when it goes out of scope; both invalid when
// the pipe could not be made.
struct Pipe {
    tarq::platform::FileDescriptor read;
    tarq::platform::FileDescriptor write;
    Pipe() {
        int ends[2];
        // Close-on-exec is set as the ends are made, so a program started by a test does not
        // inherit them. An inherited write end would keep the reader from seeing end of file.
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            read.reset(ends[0]);
            write.reset(ends[1]);
        }
    }
};

// The size is the one measured when the row was seeded; a test that changes the file afterwards
// still holds the old number.
struct SeededAsset {
    std::string id;
    fs::path path;
    std::uint64_t size = 0;
};

struct AssetOptions {
    int provenance = 0;
    int priority = 0;
    // Goes into both the asset's status and the job's state, so the two rows start out in
    // agreement.
    int state = 4;
    double projectTempo = 120.0;
    // Relative to the root: "Night Drive" is stored joined to the root as project_path and
    // unchanged as project_name.
    std::string projectPath = "Night Drive";
    std::string sessionContext = "Night Drive.als";
};

struct AnalysisStore : ::testing::Test {
    // The paths below are built from dir, and audio from root, so this order of members matters.
    // The foundry comes later and is therefore closed before dir is destroyed.
    CanonicalDir dir;
    fs::path database = dir / "foundry.sqlite";
    fs::path root = dir / "archive";
    fs::path audio = root / "Night Drive" / "Audio Files";
    std::unique_ptr<tarq::SampleFoundry> foundry;
    std::string rootId;
    int assets = 0;

    void SetUp() override {
        // Makes the root as well, since it is a parent of audio; the root has to exist before its
        // volume is looked up.
        fs::create_directories(audio);
        foundry = std::make_unique<tarq::SampleFoundry>(database.string());
        ASSERT_TRUE(foundry->valid()) << foundry->lastError();
        rootId = foundry
                     ->registerSourceRoot("Archive", root.string(), tarq::observedVolumeUuid(root.string()),
                                          tarq::SourceRootRole::ArchiveCorpus, true, "", {})
                     .id;
    }

    static tarq::AnalysisLimits generous() {
        tarq::AnalysisLimits limits;
        limits.maximumFiles = 1000;
        // 2^40 bytes, one tebibyte. The shift is done in 64 bits because it would overflow a
        // 32-bit int.
        limits.maximumBytes = std::uint64_t{1} << 40;
        limits.maximumDurationMs = 3600000;
        limits.maximumAnalysisSeconds = 1800.0;
        return limits;
    }

    std::string sql(const std::string& text) const { return scalar(database, text); }
    void exec(const std::string& text) const { executeSql(database, text); }

    // One row of a job as "state|checkpoint|last_error|bytes_completed|attempts".
    std::string job(const std::string& assetId) const {
        // Joining with || gives NULL as soon as one column is NULL, so the text is whole only when
        // all five have a value.
        return sql("SELECT state||'|'||checkpoint||'|'||last_error||'|'||bytes_completed||'|'||attempts FROM "
                   "foundry_jobs WHERE asset_id='" +
                   assetId + "'");
    }

    SeededAsset seed(const fs::path& path, const AssetOptions& options = {}) {
        // Ids run asset-1, asset-2 and so on within one test. file_size throws when the file is
        // missing, before a row is written.
        SeededAsset asset{"asset-" + std::to_string(++assets), path, fs::file_size(path)};
        struct stat status {};
        ::stat(path.c_str(), &status);
        const std::string projectPath = (root / options.projectPath).string();
        tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE);
        tarq::platform::Statement insert(
            db, "INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,"
                "inode,project_path,project_name,project_tempo,session_context,priority,provenance,"
                "provenance_confidence,provenance_reason,rights_state,rights_confidence,rights_reason,status,"
                "created,updated) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,0.9,'seeded',?15,0.9,"
                "'seeded',?16,1,1)");
        insert.bind(1, asset.id).bind(2, rootId).bind(3, path.string()).bind(4, sha256sum(path));
        // The modified time, device and inode are the constant 1, not the file's own values; size
        // and digest are real.
        insert.bind(5, static_cast<std::int64_t>(asset.size)).bind(6, std::int64_t{1}).bind(7, std::int64_t{1});
        insert.bind(8, std::int64_t{1}).bind(9, projectPath).bind(10, options.projectPath);
        insert.bind(11, options.projectTempo).bind(12, options.sessionContext).bind(13, options.priority);
        // The rights state follows the provenance: 0 gives 0, and another value, say 2, gives 1.
        insert.bind(14, options.provenance).bind(15, options.provenance == 0 ? 0 : 1).bind(16, options.state);
        insert.run();
        tarq::platform::Statement job(db, "INSERT INTO foundry_jobs(asset_id,state,checkpoint,priority,updated) "
                                          "VALUES(?1,?2,'seeded',?3,1)");
        job.bind(1, asset.id).bind(2, options.state).bind(3, options.priority);
        job.run();
        return asset;
    }

    SeededAsset seedWav(const std::string& name, const Signal& signal, const AssetOptions& options = {}) {
        const fs::path path = audio / name;
        writeWav(path, signal);
        return seed(path, options);
    }
};

} // namespace tarq::test
