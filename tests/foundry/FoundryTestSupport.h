#pragma once
// Shared pieces of the foundry tests: a foundry file in a temporary folder,
// seeded rows written through the test's own connection, and a volume
// identity seam that gives chosen folders a chosen UUID.

#include "platform/os/Env.h"
#include "platform/store/Sqlite.h"
#include "support/TestSupport.h"
#include "tarq/FileDigest.h"
#include "tarq/Foundry.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;

// A fresh folder whose path is canonical (the temporary folder may be a link).
struct CanonicalDir {
    TempDir dir{"tarq-foundry"};
    fs::path path = fs::canonical(dir.path);
    fs::path operator/(const fs::path& child) const { return path / child; }
    std::string str() const { return path.string(); }
};

// Output of a Python script run with the given arguments (sys.argv[1:]).
inline std::string python(const std::string& script, const std::vector<std::string>& arguments = {}) {
    std::string command = "python3 -c " + quoted(script);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    return commandOutput(command);
}

// Gives a folder (and everything below it) a chosen 16-byte identity; all
// other paths go to the system. Thread-safe, changeable while installed.
class PinnedVolumes : public FakeEnv {
public:
    PinnedVolumes() {
        onVolumeIdentity = [this](Env& system, const std::string& path, VolumeId& out) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& [root, id] : roots_) {
                    const fs::path relative = fs::path(path).lexically_relative(root);
                    if (!relative.empty() && *relative.begin() != "..") {
                        out = id;
                        return 0;
                    }
                }
            }
            return system.volumeIdentity(path, out);
        };
    }
    void pin(const fs::path& root, unsigned char fill) {
        std::lock_guard lock(mutex_);
        VolumeId id{};
        id.fill(fill);
        roots_[root] = id;
    }

private:
    std::mutex mutex_;
    std::map<fs::path, tarq::platform::VolumeId> roots_;
};

// Makes one statement fail after it was prepared: while this lives, the first
// step of a statement whose SQL contains `marker`, on a connection opened
// meanwhile, fails with SQLite's "interrupted"; nothing else is interrupted.
// A read that fails this way must report SQLite's words, never pass for an
// empty result. Not for concurrent use.
class InterruptedStatements {
public:
    explicit InterruptedStatements(std::string marker) {
        this->marker() = std::move(marker);
        fired() = false;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    ~InterruptedStatements() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        marker().clear();
    }
    InterruptedStatements(const InterruptedStatements&) = delete;
    InterruptedStatements& operator=(const InterruptedStatements&) = delete;

private:
    static std::string& marker() {
        static std::string text;
        return text;
    }
    static bool& fired() {
        static bool once = false;
        return once;
    }
    static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
        sqlite3_progress_handler(db, 1, &interrupt, db);
        return SQLITE_OK;
    }
    static int interrupt(void* context) {
        if (marker().empty() || fired()) return 0;
        auto* db = static_cast<sqlite3*>(context);
        for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
            // SQLite's own statements (the schema read) keep no text.
            const char* sql = sqlite3_sql(s);
            // The first time the statement is busy is its own first step.
            if (sql && sqlite3_stmt_busy(s) && std::strstr(sql, marker().c_str())) {
                fired() = true;
                return 1;
            }
        }
        return 0;
    }
};

// One asset with its job under a root, written by SQL (the import that
// normally writes them is elsewhere).
inline void seedAssetWithJob(const fs::path& database, const std::string& rootId, const std::string& assetId, int state,
                             const std::string& checkpoint, const std::string& lastError = "") {
    executeSql(database,
               "INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,"
               "project_path,project_name,session_context,priority,provenance,provenance_confidence,provenance_reason,"
               "rights_state,rights_confidence,rights_reason,status,created,updated) VALUES('" +
                   assetId + "','" + rootId + "','/audio/" + assetId +
                   ".wav','',1,1,1,1,'/p','p','',0,0,1,'',0,1,'',0,1,1);"
                   "INSERT INTO foundry_jobs(asset_id,state,checkpoint,priority,last_error,updated) VALUES('" +
                   assetId + "'," + std::to_string(state) + ",'" + checkpoint + "',0,'" + lastError + "',1);");
}

} // namespace tarq::test
