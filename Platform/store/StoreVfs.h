#pragma once
// The VFS every store connection on a file name opens through: the default
// one with the side files guarded. SQLite's unix VFS opens the log, the
// journal and the shared-memory index itself, after any check of ours could
// run, so the rules on them are kept where it opens them: in the open of its
// system-call table, for the files of a connection that registered a guard.

#include <mutex>
#include <string>
#include <sys/types.h>

namespace tarq::platform::storevfs {

// What one connection allows beside its store, and what its opens met.
struct Guard {
    // Set before the open: whether this connection writes the store.
    bool writes = false;

    // The store file's owner and mode, from the descriptor SQLite opened.
    bool storeKnown = false;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;

    // Who may create side files: the store file's owner, or root (SQLite
    // then gives them to the owner). Any other user's file there would be
    // refused by the owner's next connection.
    bool mayCreate() const;

    // What the connection's side-file opens met: a file refused (the
    // message names it and its owner), or one absent that it may not create.
    std::mutex mutex;
    std::string refusal;
    std::string absent;
};

// The VFS's name, registered once over the default VFS on the first call.
const char* name();

// Makes guard the one of the main-file open that this thread runs next
// (the open of sqlite3_open_v2), for its whole life.
class OpeningStore {
public:
    explicit OpeningStore(Guard& guard);
    ~OpeningStore();
    OpeningStore(const OpeningStore&) = delete;
    OpeningStore& operator=(const OpeningStore&) = delete;
};

} // namespace tarq::platform::storevfs
