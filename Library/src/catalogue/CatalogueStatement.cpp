/*
 * Runs statements that must finish without a row, treating a returned row as a failure just like
 * an error code, and finds a column by walking SQLite's table description.
 */
#include "CatalogueImpl.h"

#include <cstring>
#include <stdexcept>

namespace tarq::catalogue {

void Statement::done() {
    const int code = sqlite3_step(get());
    if (code != SQLITE_DONE) platform::throwSqliteFailure(code, sqlite3_errmsg(sqlite3_db_handle(get())));
}

bool columnExists(sqlite3* db, const std::string& table, const std::string& column) {
    Statement statement(db, "PRAGMA table_info(" + table + ")");
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
        const int length = sqlite3_column_bytes(statement.get(), 1);
        // Length first, then bytes, so case counts: "Path" does not match "path".
        if (name && static_cast<std::size_t>(length) == column.size() &&
            std::memcmp(name, column.data(), column.size()) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace tarq::catalogue
