#include "platform/store/Sqlite.h"

#include "platform/os/Env.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tarq::platform {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file a "file:" URI names, as SQLite reads it: an optional empty or
// "localhost" authority, the path up to the query or fragment, %HH escapes
// decoded. "" for a URI with any other authority (SQLite refuses it).
std::string uriFilePath(const std::string& uri) {
    std::size_t at = 5;
    if (uri.compare(at, 2, "//") == 0) {
        const std::size_t slash = uri.find('/', at + 2);
        if (slash == std::string::npos) return {};
        const std::string authority = uri.substr(at + 2, slash - at - 2);
        if (!authority.empty() && authority != "localhost") return {};
        at = slash;
    }
    std::string path;
    for (; at < uri.size() && uri[at] != '?' && uri[at] != '#'; ++at) {
        const int high = at + 2 < uri.size() && uri[at] == '%' ? hexValue(uri[at + 1]) : -1;
        const int low = high >= 0 ? hexValue(uri[at + 2]) : -1;
        if (low >= 0) {
            path += static_cast<char>(high * 16 + low);
            at += 2;
        } else {
            path += uri[at];
        }
    }
    return path;
}

bool startsWithFileScheme(const std::string& path) {
    static constexpr char scheme[] = "file:";
    if (path.size() < 5) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        const char c = path[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
}

// SQLite opens its main file with a blocking open and reads it without
// asking what it is: a FIFO there would hang the open (read-only) or the
// first read for good, a device would be read as a database, and a folder
// fails with a text that names neither the path nor the fault ("unable to
// open database file", "disk I/O error" read-only). Whatever the name leads
// to must be a regular file when it exists. The empty name is left to
// SQLite: the caller named no folder.
void requireFileOrAbsent(const std::string& shown, const std::string& file) {
    struct stat status {};
    if (shown.empty() || file.empty() || ::stat(file.c_str(), &status) != 0) return;
    if (S_ISDIR(status.st_mode)) throw std::runtime_error("database is a folder: " + shown);
    if (!S_ISREG(status.st_mode)) throw std::runtime_error("database is not a regular file: " + shown);
}

// Whether this process may write the file at path. A file that is not
// there yet is the caller's to create (or SQLite's to fail on).
bool mayWrite(const std::string& file) {
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0) return true;
    return errno == ENOENT || errno == ENOTDIR;
}

// Where SQLite puts the side files: beside the file the name leads to, links
// followed.
std::string sideFileStem(const std::string& file) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(file, error);
    return error ? file : real.string();
}

bool sideFilesThere(const std::string& stem) {
    return ::access((stem + "-wal").c_str(), F_OK) == 0 && ::access((stem + "-shm").c_str(), F_OK) == 0;
}

// Whether the file's header says WAL mode (read and write versions 2). A
// file that cannot be read or is no database says no: SQLite then fails on
// it with its own message.
bool inWalMode(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char header[20] = {};
    const ssize_t got = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    static constexpr char magic[] = "SQLite format 3";
    return got == static_cast<ssize_t>(sizeof header) && std::memcmp(header, magic, sizeof magic) == 0 &&
           header[18] == 2 && header[19] == 2;
}

void persistWal(sqlite3* db) noexcept {
    int on = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
}

// A writer keeps the side files from its first commit on: readers that may
// not write the store open through them.
int keepSideFilesOnCommit(void* db) noexcept {
    persistWal(static_cast<sqlite3*>(db));
    return 0;
}

// What a connection that keeps its side files leaves when it closes last: an
// empty log (the close checkpoints it whole) beside the shared-memory index.
// No log is cut short while the connection is open: the limit is above any
// size a log reaches.
constexpr const char* emptyLogOnClose = "PRAGMA journal_size_limit=9223372036854775807;";

} // namespace

std::string literalDatabasePath(const std::string& path) {
    if (path.empty() || path == ":memory:") return "./" + path;
    // SQLite compares the scheme without regard to case.
    return startsWithFileScheme(path) ? "./" + path : path;
}

std::string immutableDatabaseUri(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char byte : std::filesystem::absolute(path).string()) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
            c == '_' || c == '~' || c == '-') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri + "?immutable=1";
}

void throwSqliteFailure(int code, const std::string& message) {
    const int primary = code & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) throw DatabaseBusyError(message);
    throw std::runtime_error(message);
}

Database::Database(const std::string& path, int flags, int busyTimeoutMs) {
    sqlite3* handle = nullptr;
    // Only a caller that asks for URI names by its flags gets them.
    const bool uri = (flags & SQLITE_OPEN_URI) != 0 && startsWithFileScheme(path);
    const std::string name = (flags & SQLITE_OPEN_URI) ? path : literalDatabasePath(path);
    requireFileOrAbsent(path, uri ? uriFilePath(path) : name);
    // URIs (an immutable read among them) and memory are the caller's own.
    const bool sharedFile = (flags & (SQLITE_OPEN_URI | SQLITE_OPEN_MEMORY)) == 0;
    const std::string stem = sharedFile ? sideFileStem(name) : std::string();
    const bool sideFiles = sharedFile && sideFilesThere(stem);
    if (sharedFile && !mayWrite(name)) {
        if (inWalMode(name) && !sideFiles) throw std::runtime_error(sideFilesAbsentMessage + path);
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    }
    const int code = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
    if (code != SQLITE_OK) {
        std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
        sqlite3_close(handle);
        throw std::runtime_error(message);
    }
    db_ = handle;
    sqlite3_extended_result_codes(db_, 0);
    if (busyTimeoutMs >= 0) sqlite3_busy_timeout(db_, busyTimeoutMs);
    if (sharedFile && sqlite3_db_readonly(db_, "main") == 0) {
        // Changes no file: a setting of this connection.
        if (sqlite3_exec(db_, emptyLogOnClose, nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::string message = sqlite3_errmsg(db_);
            close();
            throw std::runtime_error(message);
        }
        if (sideFiles) persistWal(db_);
        sqlite3_commit_hook(db_, &keepSideFilesOnCommit, db_);
    }
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void Database::close() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void Database::keepSideFiles() noexcept {
    if (db_ && sqlite3_db_readonly(db_, "main") == 0) persistWal(db_);
}

void Database::exec(const char* sql) {
    char* error = nullptr;
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throwSqliteFailure(code, message);
    }
}

void Database::execIgnoringErrors(const char* sql) noexcept {
    if (db_) sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

std::string Database::errorMessage() const { return db_ ? sqlite3_errmsg(db_) : "database is not open"; }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(const Database& db, std::string_view sql) : Statement(db.get(), sql) {}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (!db_) throw std::runtime_error("database is not open");
    const int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (code != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db_);
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throwSqliteFailure(code, message);
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check(int code) const {
    if (code != SQLITE_OK) throwSqliteFailure(code, sqlite3_errmsg(db_));
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // An empty view may carry a null pointer, which SQLite would bind as NULL.
    const char* data = value.data() ? value.data() : "";
    check(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bindBlob(int index, const void* data, std::size_t size) {
    check(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bindNull(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

bool Statement::step() {
    const int code = sqlite3_step(stmt_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    throwSqliteFailure(code, sqlite3_errmsg(db_));
}

void Statement::run() {
    // A row here is SQLite's "another row available", in its own words.
    if (step()) throw std::runtime_error(sqlite3_errmsg(db_));
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::columnInt64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::columnDouble(int index) const { return sqlite3_column_double(stmt_, index); }
std::string Statement::columnText(int index) const { return std::string(columnTextView(index)); }
std::string_view Statement::columnTextView(int index) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)))
                : std::string_view();
}
int Statement::columnType(int index) const { return sqlite3_column_type(stmt_, index); }
bool Statement::columnIsNull(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
const void* Statement::columnBlob(int index) const { return sqlite3_column_blob(stmt_, index); }
int Statement::columnBytes(int index) const { return sqlite3_column_bytes(stmt_, index); }

void execute(sqlite3* connection, const char* sql, const char* fallbackMessage) {
    char* error = nullptr;
    const int code = sqlite3_exec(connection, sql, nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
        std::string message = error ? error : fallbackMessage;
        sqlite3_free(error);
        throwSqliteFailure(code, message);
    }
}

void rollbackNoThrow(sqlite3* connection) noexcept {
    char* error = nullptr;
    sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, &error);
    sqlite3_free(error);
}

bool tableExists(sqlite3* connection, const std::string& table) {
    Statement statement(connection, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    statement.bind(1, table);
    return statement.step();
}

bool columnExists(sqlite3* connection, const std::string& table, const std::string& column) {
    Statement statement(connection, "PRAGMA table_info(" + table + ")");
    bool found = false;
    while (statement.step()) {
        if (statement.columnText(1) == column) found = true;
    }
    return found;
}

bool addColumnIfMissing(sqlite3* connection, const AddedColumn& added, const char* fallbackMessage) {
    if (columnExists(connection, added.table, added.column)) return false;
    const std::string alter =
        std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " + added.definition;
    execute(connection, alter.c_str(), fallbackMessage);
    return true;
}

namespace {

// One pause of a busy handler, `count` pauses made for this lock so far:
// 1 to try again, 0 to give up (the statement fails as busy). It runs inside
// SQLite's C frames, so nothing may leave it: a pause that throws ends the
// wait.
int pauseUnlessPast(int count, int bound) noexcept {
    if (count >= bound) return 0;
    try {
        env().sleepFor(std::chrono::milliseconds(lockWaitPauseMs));
        return 1;
    } catch (...) {
        return 0;
    }
}

// SQLite's busy handler for every statement. The bound rides in the context
// pointer itself, so that nothing has to outlive the call that set it.
int pauseForLock(void* pauses, int count) noexcept {
    return pauseUnlessPast(count, static_cast<int>(reinterpret_cast<std::intptr_t>(pauses)));
}

// Whether the connection's running statement writes or begins a write
// transaction. The handler is called only while the connection holds no
// transaction, so at most the statement being stepped is running; none runs
// while SQLite reads the schema to prepare one.
bool runningStatementWrites(sqlite3* connection) noexcept {
    for (sqlite3_stmt* statement = sqlite3_next_stmt(connection, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(connection, statement)) {
        if (sqlite3_stmt_busy(statement) && !sqlite3_stmt_readonly(statement)) return true;
    }
    return false;
}

// The busy handler of waitForLocksOnReads; the context is the connection.
int pauseForReadLock(void* connection, int count) noexcept {
    if (runningStatementWrites(static_cast<sqlite3*>(connection))) return 0;
    return pauseUnlessPast(count, storeBusyTimeoutMs / lockWaitPauseMs);
}

} // namespace

void waitForLocks(sqlite3* connection, int timeoutMs) {
    const std::intptr_t pauses = timeoutMs > 0 ? timeoutMs / lockWaitPauseMs : 0;
    sqlite3_busy_handler(connection, &pauseForLock, reinterpret_cast<void*>(pauses));
}

void waitForLocksOnReads(sqlite3* connection) { sqlite3_busy_handler(connection, &pauseForReadLock, connection); }

} // namespace tarq::platform
