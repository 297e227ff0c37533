/*
 * Wraps SQLite's default VFS so that a store's log, journal and shared-memory index are opened
 * under that store's ownership rules. A main-file open takes the guard waiting on its thread,
 * learns the store's owner and mode, and enters the guard in a locked registry. Later side-file
 * opens find it there, or through the main file when the index is mapped. The guard then travels
 * in a thread-local to the replaced "open" system call, since SQLite passes no context that far.
 * The other file operations go straight to the default VFS's file. Registration must come first,
 * and a guard must outlive its connection.
 */
#include "StoreVfs.h"

#include "platform/os/SideFile.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tarq::platform::storevfs {
namespace {

// The type of the unix VFS's "open" system call.
using OpenCall = int (*)(const char*, int, int);

// Both are set during registration, before guardedOpen is installed, so the replacement has a real
// open to forward to.
sqlite3_vfs* base = nullptr;
OpenCall systemOpen = nullptr;

// Which file of a guarded store this thread is opening, if any.
enum class Opening { Nothing, StoreFile, SideFile };
struct Current {
    Guard* guard = nullptr;
    Opening what = Opening::Nothing;
};
// Per thread, because the default VFS calls open on the thread that entered it; opens running at
// the same time on other threads see their own value.
thread_local Current current;
thread_local Guard* pendingStore = nullptr;

// Sets the thread's current opening for one scope and puts the earlier one back, also when scopes
// nest. A null guard forces Nothing, so guardedOpen does not follow a null pointer.
class Within {
public:
    Within(Guard* guard, Opening what) : saved_(current) { current = {guard, guard ? what : Opening::Nothing}; }
    ~Within() { current = saved_; }
    Within(const Within&) = delete;
    Within& operator=(const Within&) = delete;

private:
    Current saved_;
};

// The guards of the open store files, by the name SQLite gave the main
// file's open: sqlite3_filename_database answers that same pointer for its
// log and journal.
std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}
std::map<const char*, Guard*>& registry() {
    static std::map<const char*, Guard*> guards;
    return guards;
}

// The map compares addresses, not text: two connections to the same path with separate name
// buffers keep separate guards. The lock covers the lookup only, not the use of the guard
// returned.
Guard* guardOf(const char* storeName) {
    if (!storeName) return nullptr;
    const std::lock_guard lock(registryMutex());
    const auto found = registry().find(storeName);
    return found == registry().end() ? nullptr : found->second;
}

void noteStore(Guard& guard, const struct stat& status) {
    guard.owner = status.st_uid;
    guard.group = status.st_gid;
    guard.mode = status.st_mode;
    guard.storeKnown = true;
}

// The member pointer selects refusal or absent; a later event replaces the text of an earlier one.
void record(std::string Guard::*field, Guard& guard, const std::string& text) {
    const std::lock_guard lock(guard.mutex);
    guard.*field = text;
}

// A side file of a guarded store: made only by whoever may create it (and
// then given to the store's owner, as SQLite does as root), and taken only
// when it is the store's own.
int openSideFile(Guard& guard, const char* path, int flags, int mode) {
    // With no known owner there is nothing to compare a side file with, so the open fails before
    // touching the path.
    if (!guard.storeKnown) {
        record(&Guard::refusal, guard,
               std::string(foreignSideFileMessage) + path + ": the store file's owner is unknown");
        errno = EACCES;
        return -1;
    }
    const bool create = (flags & O_CREAT) != 0 && guard.mayCreate();
    // Tried without O_CREAT first, so a file already there is told apart from one this call has to
    // make.
    int fd = systemOpen(path, flags & ~O_CREAT, mode);
    if (fd < 0 && errno == ENOENT && create) {
        // O_EXCL makes success mean that this call made the file, so the change of owner below
        // cannot fall on a file that was already there.
        fd = systemOpen(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0 && ::geteuid() == 0) (void)::fchown(fd, guard.owner, guard.group);
        // Made by another connection in between: that one's file is checked.
        if (fd < 0 && errno == EEXIST) fd = systemOpen(path, flags & ~O_CREAT, mode);
    }
    if (fd < 0) {
        if (errno == ENOENT && !create) record(&Guard::absent, guard, path);
        return -1;
    }
    // The check works on the open descriptor, so the file judged is the one handed to SQLite, even
    // if the path is replaced meanwhile.
    struct stat status {};
    const std::string refusal = foreignSideFile(fd, path, guard.owner, status);
    if (!refusal.empty()) {
        ::close(fd);
        record(&Guard::refusal, guard, refusal);
        // Set after close and record, either of which may change errno; SQLite reads the cause
        // from it.
        errno = EACCES;
        return -1;
    }
    // Only a connection that writes: the store file's mode lets it write,
    // and so the side files it gives that mode.
    if (guard.writes) followStoreMode(fd, status, guard.mode);
    return fd;
}

// The unix VFS's "open" from now on, in every thread. It runs inside
// SQLite's C frames: nothing may leave it.
int guardedOpen(const char* path, int flags, int mode) {
    // The replacement serves the whole process, so opens by connections without a guard come
    // through here too and are passed on unchanged.
    const Current at = current;
    if (at.what == Opening::SideFile) {
        try {
            return openSideFile(*at.guard, path, flags, mode);
        } catch (...) {
            errno = ENOMEM;
            return -1;
        }
    }
    const int fd = systemOpen(path, flags, mode);
    if (at.what == Opening::StoreFile && fd >= 0) {
        struct stat status {};
        // If this fails, the open still succeeds and storeKnown stays false; vfsOpen then tries
        // the name instead.
        if (::fstat(fd, &status) == 0) noteStore(*at.guard, status);
    }
    return fd;
}

// A file of ours: the default VFS's file right behind it.
struct GuardedFile {
    // Must stay the first member: SQLite holds a pointer to it, and own() casts that pointer back
    // to the whole GuardedFile.
    sqlite3_file file;
    Guard* guard;     // the store's, for its main file
    const char* name; // the registry's key, for its main file
    // Relies on the szOsFile set in registerVfs, which reserves both parts in one block. With
    // 8-byte pointers GuardedFile takes 24 bytes, so the default VFS's file starts at byte 24.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

GuardedFile* own(sqlite3_file* file) { return reinterpret_cast<GuardedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return own(file)->real(); }
const sqlite3_io_methods* methods(sqlite3_file* file) { return real(file)->pMethods; }

int fileClose(sqlite3_file* file) {
    GuardedFile* guarded = own(file);
    if (guarded->name) {
        const std::lock_guard lock(registryMutex());
        const auto found = registry().find(guarded->name);
        // An entry that a later open under the same pointer has taken over belongs to another
        // guard and is left in place.
        if (found != registry().end() && found->second == guarded->guard) registry().erase(found);
    }
    guarded->name = nullptr;
    guarded->guard = nullptr;
    return methods(file)->xClose(real(file));
}
// This and the forwards below must pass the inner file, because the default VFS casts the pointer
// to its own, larger structure.
int fileRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return methods(f)->xRead(real(f), b, n, o); }
int fileWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return methods(f)->xWrite(real(f), b, n, o); }
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) { return methods(f)->xTruncate(real(f), size); }
int fileSync(sqlite3_file* f, int flags) { return methods(f)->xSync(real(f), flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* size) { return methods(f)->xFileSize(real(f), size); }
int fileLock(sqlite3_file* f, int level) { return methods(f)->xLock(real(f), level); }
int fileUnlock(sqlite3_file* f, int level) { return methods(f)->xUnlock(real(f), level); }
int fileReserved(sqlite3_file* f, int* out) { return methods(f)->xCheckReservedLock(real(f), out); }
int fileControl(sqlite3_file* f, int op, void* arg) { return methods(f)->xFileControl(real(f), op, arg); }
int fileSectorSize(sqlite3_file* f) { return methods(f)->xSectorSize(real(f)); }
int fileCharacteristics(sqlite3_file* f) { return methods(f)->xDeviceCharacteristics(real(f)); }
// The first map of a connection opens the "-shm" file.
int fileShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    // The guard is null for side files and for stores opened without one; their maps then run
    // unguarded.
    const Within within(own(f)->guard, Opening::SideFile);
    return methods(f)->xShmMap(real(f), page, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return methods(f)->xShmLock(real(f), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* f) { methods(f)->xShmBarrier(real(f)); }
int fileShmUnmap(sqlite3_file* f, int deleteFlag) { return methods(f)->xShmUnmap(real(f), deleteFlag); }
int fileFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) { return methods(f)->xFetch(real(f), o, n, out); }
int fileUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return methods(f)->xUnfetch(real(f), o, p); }

// Version 3 promises SQLite the shared-memory and fetch methods, which is why vfsOpen turns down
// an inner file of a lower version.
const sqlite3_io_methods guardedMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileReserved,
    fileControl,
    fileSectorSize,
    fileCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    GuardedFile* guarded = own(file);
    // SQLite calls xClose after a failed open only when pMethods is set. Keeping it null until the
    // inner file is accepted means each failure path closes the inner file itself.
    guarded->file.pMethods = nullptr;
    guarded->guard = nullptr;
    guarded->name = nullptr;
    Guard* guard = nullptr;
    Opening what = Opening::Nothing;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        // Taking the guard also clears it, so a second main-file open on this thread, such as an
        // attached database, does not inherit it.
        guard = std::exchange(pendingStore, nullptr);
        what = Opening::StoreFile;
    } else if ((flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) && name) {
        // Must be given a name SQLite built itself, as it is here. A store that was never
        // registered yields null, and its side file opens unguarded.
        guard = guardOf(sqlite3_filename_database(name));
        what = Opening::SideFile;
    }
    sqlite3_file* inner = guarded->real();
    inner->pMethods = nullptr;
    int code;
    {
        // The braces end the guarded state as soon as xOpen returns, so no later open on this
        // thread is taken for this file.
        const Within within(guard, what);
        code = base->xOpen(base, name, inner, flags, outFlags);
    }
    if (code != SQLITE_OK || inner->pMethods == nullptr) {
        if (inner->pMethods) inner->pMethods->xClose(inner);
        return code == SQLITE_OK ? SQLITE_CANTOPEN : code;
    }
    if (inner->pMethods->iVersion < 3) {
        inner->pMethods->xClose(inner);
        return SQLITE_CANTOPEN;
    }
    guarded->file.pMethods = &guardedMethods;
    if (guard && what == Opening::StoreFile && name) {
        // A descriptor SQLite kept from an earlier connection was reused:
        // its name tells the file.
        struct stat status {};
        if (!guard->storeKnown && ::stat(name, &status) == 0) noteStore(*guard, status);
        try {
            // The insertion can run out of memory, and an exception must not pass into SQLite's C
            // code; it becomes SQLITE_NOMEM once the inner file is closed.
            const std::lock_guard lock(registryMutex());
            registry()[name] = guard;
        } catch (...) {
            inner->pMethods->xClose(inner);
            guarded->file.pMethods = nullptr;
            return SQLITE_NOMEM;
        }
        // Filled in only after the entry exists, since fileClose takes a non-null name as the sign
        // that there may be one to remove.
        guarded->guard = guard;
        guarded->name = name;
    }
    return SQLITE_OK;
}

// The default VFS gets itself as first argument, not the wrapper, because it reads its own fields
// through that pointer.
int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) { return base->xDelete(base, name, syncDir); }
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return base->xAccess(base, name, flags, out); }
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return base->xFullPathname(base, name, size, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void vfsDlError(sqlite3_vfs*, int size, char* out) { base->xDlError(base, size, out); }
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return base->xDlSym(base, handle, symbol); }
void vfsDlClose(sqlite3_vfs*, void* handle) { base->xDlClose(base, handle); }
int vfsRandomness(sqlite3_vfs*, int size, char* out) { return base->xRandomness(base, size, out); }
int vfsSleep(sqlite3_vfs*, int microseconds) { return base->xSleep(base, microseconds); }
int vfsCurrentTime(sqlite3_vfs*, double* out) { return base->xCurrentTime(base, out); }
int vfsGetLastError(sqlite3_vfs*, int size, char* out) { return base->xGetLastError(base, size, out); }
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return base->xCurrentTimeInt64(base, out); }

// SQLite keeps the pointer it is given at registration, so this must have static storage.
sqlite3_vfs guardedVfs{};

void registerVfs() {
    if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("cannot initialise SQLite");
    base = sqlite3_vfs_find(nullptr);
    if (!base || base->iVersion < 3 || !base->xGetSystemCall || !base->xCurrentTimeInt64)
        throw std::runtime_error("SQLite's default VFS keeps no system-call table");
    // Must be read before the replacement below: read afterwards it would be guardedOpen, which
    // would then call itself without end.
    systemOpen = reinterpret_cast<OpenCall>(base->xGetSystemCall(base, "open"));
    if (!systemOpen ||
        base->xSetSystemCall(base, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guardedOpen)) != SQLITE_OK)
        throw std::runtime_error("SQLite's default VFS lets no open be replaced");
    // Version 2 covers xCurrentTimeInt64 but not the system-call methods, so the table is reached
    // through the default VFS alone.
    guardedVfs.iVersion = 2;
    guardedVfs.szOsFile = static_cast<int>(sizeof(GuardedFile)) + base->szOsFile;
    guardedVfs.mxPathname = base->mxPathname;
    guardedVfs.zName = "tarq";
    guardedVfs.xOpen = vfsOpen;
    guardedVfs.xDelete = vfsDelete;
    guardedVfs.xAccess = vfsAccess;
    guardedVfs.xFullPathname = vfsFullPathname;
    guardedVfs.xDlOpen = vfsDlOpen;
    guardedVfs.xDlError = vfsDlError;
    guardedVfs.xDlSym = vfsDlSym;
    guardedVfs.xDlClose = vfsDlClose;
    guardedVfs.xRandomness = vfsRandomness;
    guardedVfs.xSleep = vfsSleep;
    guardedVfs.xCurrentTime = vfsCurrentTime;
    guardedVfs.xGetLastError = vfsGetLastError;
    guardedVfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    // The 0 leaves SQLite's default VFS as it was; a connection gets the guarded one only by
    // asking for it by name.
    if (sqlite3_vfs_register(&guardedVfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register the store VFS");
}

} // namespace

// False until the store file has been opened and its owner noted. For a store owned by user 501, a
// writing process with effective user 501 or 0 may create side files, and one with 502 may not.
bool Guard::mayCreate() const {
    const uid_t self = ::geteuid();
    return writes && storeKnown && (self == owner || self == 0);
}

const char* name() {
    // Threads that arrive during the first call wait until registration has finished; its
    // exceptions reach the caller.
    static std::once_flag once;
    std::call_once(once, registerVfs);
    return guardedVfs.zName;
}

// Holds one guard per thread, so a second OpeningStore made before the open replaces the first.
OpeningStore::OpeningStore(Guard& guard) { pendingStore = &guard; }
// Drops a guard that no open took, for instance when sqlite3_open_v2 failed early, so that it
// cannot attach to an unrelated later open.
OpeningStore::~OpeningStore() { pendingStore = nullptr; }

} // namespace tarq::platform::storevfs
