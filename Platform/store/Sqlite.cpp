#include "platform/store/Sqlite.h"

#include "StoreVfs.h"
#include "platform/os/Env.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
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
    return ::access((stem + logSuffix).c_str(), F_OK) == 0 && ::access((stem + sharedMemorySuffix).c_str(), F_OK) == 0;
}

void persistWal(sqlite3* db) noexcept {
    int on = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
}

// What a connection that keeps its side files leaves when it closes last: an
// empty log (the close checkpoints it whole) beside the shared-memory index.
// No log is cut short while the connection is open: the limit is above any
// size a log reaches.
constexpr const char* emptyLogOnClose = "PRAGMA journal_size_limit=9223372036854775807;";

} // namespace

// What a connection of ours keeps beside its handle: its lock-wait rule,
// its side-file guard, and whether it committed a write.
struct ConnectionState {
    sqlite3* db = nullptr;
    LockWaitRule waits;
    std::string path;
    storevfs::Guard guard;
    bool committed = false;
};

namespace {

// The states by connection, for the waits of calls made on a bare handle.
std::mutex& statesMutex() {
    static std::mutex mutex;
    return mutex;
}
std::unordered_map<sqlite3*, const ConnectionState*>& states() {
    static std::unordered_map<sqlite3*, const ConnectionState*> byConnection;
    return byConnection;
}

// The connection this thread is writing on, if any (WriteScope).
thread_local sqlite3* writingConnection = nullptr;

// How long a read on connection waits, 0 for a connection not of ours.
int readWaitMs(sqlite3* connection) {
    const std::lock_guard lock(statesMutex());
    const auto found = states().find(connection);
    return found == states().end() ? 0 : found->second->waits.readMs;
}

// One pause of a lock wait, `count` pauses made so far: true to try again,
// false to give up. It may run inside SQLite's C frames, so nothing may
// leave it: a pause that throws ends the wait.
bool pauseUnlessPast(int count, int waitMs) noexcept {
    if (count >= waitMs / lockWaitPauseMs) return false;
    try {
        env().sleepFor(std::chrono::milliseconds(lockWaitPauseMs));
        return true;
    } catch (...) {
        return false;
    }
}

// SQLite's busy handler of every connection that waits: a write's bound or
// a read's, as WriteScope tells.
int pauseForLock(void* context, int count) noexcept {
    const auto* state = static_cast<const ConnectionState*>(context);
    const bool writing = writingConnection == state->db;
    return pauseUnlessPast(count, writing ? state->waits.writeMs : state->waits.readMs) ? 1 : 0;
}

// A writer keeps the side files from its first commit on: readers that may
// not write the store open through them. Its close checkpoints.
int noteCommit(void* context) noexcept {
    auto* state = static_cast<ConnectionState*>(context);
    state->committed = true;
    persistWal(state->db);
    return 0;
}

// Whether the log beside the connection's main file holds anything.
bool logHasFrames(sqlite3* connection) noexcept {
    const char* file = sqlite3_db_filename(connection, "main");
    if (!file || !*file) return false;
    try {
        struct stat status {};
        const std::string log = std::string(file) + logSuffix;
        return ::stat(log.c_str(), &status) == 0 && status.st_size > 0;
    } catch (...) {
        return true;
    }
}

// The states a reader of SQLite's sees for a moment while another connection
// recovers or builds the shared-memory index it may only read.
bool passingReadOnlyState(sqlite3* connection, int code) {
    if ((code & 0xff) != SQLITE_READONLY) return false;
    const int extended = sqlite3_extended_errcode(connection);
    return extended == SQLITE_READONLY_RECOVERY || extended == SQLITE_READONLY_CANTINIT;
}

// Steps a statement as a read or a write. A read that meets a passing
// read-only state before its first row tries again after a pause, bounded
// as a lock wait.
int stepWaiting(sqlite3* connection, sqlite3_stmt* statement, bool rowSeen) {
    if (!sqlite3_stmt_readonly(statement)) {
        const WriteScope scope(connection);
        return sqlite3_step(statement);
    }
    for (int pauses = 0;; ++pauses) {
        const int code = sqlite3_step(statement);
        if (rowSeen || !passingReadOnlyState(connection, code)) return code;
        if (!pauseUnlessPast(pauses, readWaitMs(connection))) return code;
        sqlite3_reset(statement);
    }
}

// Prepares as a read: the schema SQLite may read first waits as step does.
int prepareWaiting(sqlite3* connection, std::string_view sql, sqlite3_stmt** statement, const char** tail) {
    for (int pauses = 0;; ++pauses) {
        const int code = sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), statement, tail);
        if (!passingReadOnlyState(connection, code)) return code;
        sqlite3_finalize(*statement);
        *statement = nullptr;
        if (!pauseUnlessPast(pauses, readWaitMs(connection))) return code;
    }
}

void registerState(const ConnectionState& state) {
    const std::lock_guard lock(statesMutex());
    states()[state.db] = &state;
}

void unregisterState(const ConnectionState& state) {
    const std::lock_guard lock(statesMutex());
    const auto found = states().find(state.db);
    if (found != states().end() && found->second == &state) states().erase(found);
}

std::string guardMessage(ConnectionState& state) {
    const std::lock_guard lock(state.guard.mutex);
    if (!state.guard.refusal.empty()) return state.guard.refusal;
    if (!state.guard.absent.empty())
        return (state.guard.writes ? sideFilesOwnerOnlyMessage : sideFilesAbsentMessage) + state.path;
    return {};
}

// Whether a file may be made in the folder of path; errno says why not.
bool folderMayTakeFile(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

// What a failed open says: a side file refused or absent in its own words,
// else a file SQLite could not open with its name and the system's reason,
// else SQLite's text.
std::string openFailure(ConnectionState& state, sqlite3* handle, int code, bool sharedFile) {
    if (sharedFile) {
        std::string guarded = guardMessage(state);
        if (!guarded.empty()) return guarded;
    }
    if ((code & 0xff) == SQLITE_CANTOPEN) {
        int error = handle ? sqlite3_system_errno(handle) : 0;
        // SQLite tries a file it could not make once more read-only: the
        // last reason is then that it is not there, the first one why.
        if (error == ENOENT && !state.path.empty() && !folderMayTakeFile(state.path)) error = errno;
        return std::string("unable to open database file: ") + (state.path.empty() ? "(no name)" : state.path) +
               (error ? std::string(": ") + std::strerror(error) : std::string());
    }
    return handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
}

// The open's first read: the schema, through the log and the index. A
// refused or absent side file fails it with the guard's words.
void readSchema(ConnectionState& state) {
    sqlite3_stmt* statement = nullptr;
    int code = prepareWaiting(state.db, "SELECT count(*) FROM sqlite_master", &statement, nullptr);
    if (code == SQLITE_OK) {
        code = stepWaiting(state.db, statement, false);
        if (code == SQLITE_ROW) code = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    if (code == SQLITE_OK) return;
    if ((code & 0xff) == SQLITE_CANTOPEN) throw std::runtime_error(openFailure(state, state.db, code, true));
    std::string guarded = guardMessage(state);
    if (!guarded.empty()) throw std::runtime_error(guarded);
    throwSqliteFailure(code, sqlite3_errmsg(state.db));
}

} // namespace

WriteScope::WriteScope(sqlite3* connection) noexcept : saved_(writingConnection) {
    if (connection) writingConnection = connection;
}

WriteScope::~WriteScope() { writingConnection = saved_; }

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

Database::Database(const std::string& path, int flags, int busyTimeoutMs)
    : Database(path, flags, busyTimeoutMs < 0 ? LockWaitRule{} : LockWaitRule{busyTimeoutMs, busyTimeoutMs}) {}

Database::Database(const std::string& path, int flags, LockWaitRule waits) {
    // Only a caller that asks for URI names by its flags gets them.
    const bool uri = (flags & SQLITE_OPEN_URI) != 0 && startsWithFileScheme(path);
    const std::string name = (flags & SQLITE_OPEN_URI) ? path : literalDatabasePath(path);
    requireFileOrAbsent(path, uri ? uriFilePath(path) : name);
    // URIs (an immutable read among them) and memory are the caller's own.
    const bool sharedFile = (flags & (SQLITE_OPEN_URI | SQLITE_OPEN_MEMORY)) == 0;
    const bool writes = !sharedFile || mayWrite(name);
    if (!writes) flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    const bool sideFiles = sharedFile && writes && sideFilesThere(sideFileStem(name));

    auto state = std::make_unique<ConnectionState>();
    state->waits = waits;
    state->path = path;
    state->guard.writes = writes;
    sqlite3* handle = nullptr;
    int code;
    {
        std::optional<storevfs::OpeningStore> opening;
        if (sharedFile) opening.emplace(state->guard);
        code = sqlite3_open_v2(name.c_str(), &handle, flags, sharedFile ? storevfs::name() : nullptr);
    }
    if (code != SQLITE_OK) {
        const std::string message = openFailure(*state, handle, code, sharedFile);
        sqlite3_close(handle);
        throw std::runtime_error(message);
    }
    db_ = handle;
    state->db = handle;
    state_ = state.release();
    try {
        registerState(*state_);
        sqlite3_extended_result_codes(db_, 0);
        if (waits.readMs > 0 || waits.writeMs > 0) sqlite3_busy_handler(db_, &pauseForLock, state_);
        if (!sharedFile) return;
        const bool mayWriteMain = sqlite3_db_readonly(db_, "main") == 0;
        // Changes no file: a setting of this connection.
        if (mayWriteMain) execute(db_, emptyLogOnClose);
        // The side files are opened here, so that a refusal of theirs fails
        // the open with its own words.
        readSchema(*state_);
        if (mayWriteMain) {
            if (sideFiles) persistWal(db_);
            sqlite3_commit_hook(db_, &noteCommit, state_);
        }
    } catch (...) {
        closeUntouched();
        throw;
    }
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

void Database::close() {
    if (db_ && state_ && state_->committed) checkpointPassively();
    release(false);
}

void Database::closeUntouched() noexcept { release(true); }

void Database::release(bool untouched) noexcept {
    if (db_) {
        // A log this connection found with frames in it stays as it is; an
        // empty one (or one it made) is closed as any other, its checkpoint
        // copying nothing.
        if (untouched) untouched = logHasFrames(db_);
        // A statement left unfinalised keeps the connection until it goes:
        // nothing of it may reach the state let go below.
        sqlite3_busy_handler(db_, nullptr, nullptr);
        sqlite3_commit_hook(db_, nullptr, nullptr);
        if (untouched) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    if (state_) {
        unregisterState(*state_);
        delete state_;
        state_ = nullptr;
    }
}

void Database::checkpointPassively() noexcept {
    if (db_ && sqlite3_db_readonly(db_, "main") == 0)
        sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void Database::keepSideFiles() noexcept {
    if (db_ && sqlite3_db_readonly(db_, "main") == 0) persistWal(db_);
}

void Database::exec(const char* sql) { execute(db_, sql, nullptr); }

void Database::execIgnoringErrors(const char* sql) noexcept {
    if (db_) sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

std::string Database::errorMessage() const { return db_ ? sqlite3_errmsg(db_) : "database is not open"; }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(const Database& db, std::string_view sql) : Statement(db.get(), sql) {}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (!db_) throw std::runtime_error("database is not open");
    const int code = prepareWaiting(db_, sql, &stmt_, nullptr);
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
    const int code = stepWaiting(db_, stmt_, rowSeen_);
    if (code == SQLITE_ROW) {
        rowSeen_ = true;
        return true;
    }
    rowSeen_ = false;
    if (code == SQLITE_DONE) return false;
    throwSqliteFailure(code, sqlite3_errmsg(db_));
}

void Statement::run() {
    // A row here is SQLite's "another row available", in its own words.
    if (step()) throw std::runtime_error(sqlite3_errmsg(db_));
}

void Statement::reset() {
    rowSeen_ = false;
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
    const std::string_view script(sql ? sql : "");
    const char* at = script.data();
    const char* const end = at + script.size();
    while (at < end) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        int code =
            prepareWaiting(connection, std::string_view(at, static_cast<std::size_t>(end - at)), &statement, &tail);
        if (code == SQLITE_OK && statement) {
            bool rowSeen = false;
            while ((code = stepWaiting(connection, statement, rowSeen)) == SQLITE_ROW) rowSeen = true;
            if (code == SQLITE_DONE) code = SQLITE_OK;
        }
        if (code != SQLITE_OK) {
            const char* text = connection ? sqlite3_errmsg(connection) : nullptr;
            std::string message = text && *text ? text : fallbackMessage ? fallbackMessage : sqlite3_errstr(code);
            sqlite3_finalize(statement);
            throwSqliteFailure(code, message);
        }
        sqlite3_finalize(statement);
        // A script's trailing blanks and comments prepare to no statement.
        if (!tail || tail <= at) break;
        at = tail;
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

} // namespace tarq::platform
