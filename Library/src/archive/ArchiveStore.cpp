#include "ArchiveStore.h"

#include <cerrno>
#include <chrono>
#include <iterator>
#include <stdexcept>

namespace tarq::archive {

Database openDatabase(const std::string& path, int flags) { return Database(path, flags, busyTimeoutMs); }

void execute(sqlite3* connection, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(connection, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "SQLite archive operation failed";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

void rollbackNoThrow(sqlite3* connection) noexcept {
    char* error = nullptr;
    sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, &error);
    sqlite3_free(error);
}

std::uint64_t scalarUnsigned(sqlite3* connection, const char* sql, std::int64_t scanId) {
    Statement statement(connection, sql);
    statement.bind(1, scanId);
    if (!statement.step()) throw std::runtime_error("archive scalar query returned no row");
    const std::int64_t value = statement.columnInt64(0);
    if (value < 0) throw std::runtime_error("archive scalar query returned a negative value");
    if (statement.step()) throw std::runtime_error("archive scalar query returned multiple rows");
    return static_cast<std::uint64_t>(value);
}

std::string textColumn(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

bool tableExists(sqlite3* connection, const std::string& name) {
    Statement statement(connection, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    statement.bind(1, name);
    return statement.step();
}

bool columnExists(sqlite3* connection, const std::string& table, const std::string& column) {
    Statement statement(connection, "PRAGMA table_info(" + table + ")");
    bool found = false;
    while (statement.step()) {
        if (textColumn(statement.get(), 1) == column) found = true;
    }
    return found;
}

std::int64_t unixSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t modifiedNanoseconds(const struct stat& status) { return platform::modificationTimeNs(status); }
std::int64_t changedNanoseconds(const struct stat& status) { return platform::changeTimeNs(status); }

bool sourceVolumeError(int errorNumber) {
    return errorNumber == EIO || errorNumber == ENXIO || errorNumber == ENODEV || errorNumber == ESTALE;
}

bool sameOrDescendant(const std::filesystem::path& candidate, const std::filesystem::path& base) {
    // A trailing separator leaves an empty last component; it must not make
    // "/a/b/" an ancestor of nothing but itself.
    auto baseEnd = base.end();
    while (baseEnd != base.begin() && std::prev(baseEnd)->empty()) --baseEnd;
    auto candidateEnd = candidate.end();
    while (candidateEnd != candidate.begin() && std::prev(candidateEnd)->empty()) --candidateEnd;
    auto at = candidate.begin();
    for (auto part = base.begin(); part != baseEnd; ++part, ++at) {
        if (at == candidateEnd || *at != *part) return false;
    }
    return true;
}

} // namespace tarq::archive
