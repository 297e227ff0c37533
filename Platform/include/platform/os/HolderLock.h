#pragma once
// Whether the holder of a piece of work still runs, told without pids (a pid
// is reused, in a container at once): the holder keeps an open file
// description lock on one byte of a lock file, chosen at random, and stores
// the byte's number with its work. The kernel lets the lock go when the
// description is closed, however the process ends, SIGKILL included. Any
// other description, in this process or another, asks whether the byte is
// still held. An open file description lock, unlike a process-owned one,
// also tells two holders of one process apart and is not dropped when some
// other descriptor of the file is closed.

#include "platform/files/FileIdentity.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace tarq::platform {

// Whose a lock file beside a store is: the store file's owner and group,
// and whether this process may create the file (it is that owner, or root,
// who then gives the file to the owner).
struct LockFileOwner {
    uid_t owner = 0;
    gid_t group = 0;
    bool mayCreate = false;
};

class HolderLock {
public:
    // Opens the regular file at path read-write, creating it with the given
    // permission bits when nothing stands there, and holds a byte of it that
    // no other description holds. What stands at path is looked at first,
    // without following a link, and only a regular file is opened (without
    // blocking, no link followed); the descriptor must be that same file.
    // Anything else throws std::runtime_error "<failureMessage>: <path> is a
    // FIFO, not a regular file" (a symbolic link, a folder, a character
    // device...), or "<failureMessage>: <path> was replaced while it was
    // opened". Failed calls throw std::system_error: "<failureMessage>: <the
    // system's message>".
    HolderLock(const std::string& path, unsigned int mode, const char* failureMessage);
    // The same for a lock file beside a store: one that is absent is made
    // only where owner.mayCreate, else "<failureMessage>: <path> is absent,
    // and only the store file's owner may create it" is thrown with nothing
    // made; the file opened must be a regular file with one link owned by
    // owner.owner, else "<failureMessage>: " + the refusal of
    // platform/os/SideFile.h. It is given the permission bits mode.
    HolderLock(const std::string& path, unsigned int mode, const char* failureMessage, const LockFileOwner& owner);
    HolderLock(const HolderLock&) = delete;
    HolderLock& operator=(const HolderLock&) = delete;

    // The held byte's number, at least 1 and below 2^62: the holder's id.
    std::int64_t id() const { return id_; }

    // Whether another open file description holds byte id of the file. An id
    // outside the range of id() (work stored by a holder that kept no lock)
    // is never held.
    // Failures throw as the constructor does.
    bool heldElsewhere(std::int64_t id) const;

private:
    void hold();
    FileDescriptor file_;
    std::string failureMessage_;
    std::int64_t id_ = 0;
};

} // namespace tarq::platform
