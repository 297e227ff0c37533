#pragma once
// The users and hand-overs of the tests of a store shared by several users:
// a store's owner (65533) beside nobody (65534) in a shared folder, and a
// child that stops at its first lock-wait pause until the test has done its
// part meanwhile (the side files removed, a lock let go).

#include "support/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::test {

inline constexpr uid_t storeOwnerId = 65533;
inline constexpr uid_t otherUserId = 65534;

// Drops to the store's owner for the rest of a child's life.
inline bool dropToStoreOwner() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(storeOwnerId, storeOwnerId, storeOwnerId) == 0 &&
           ::setresuid(storeOwnerId, storeOwnerId, storeOwnerId) == 0;
}

// Drops to nobody as a member of the owner's group.
inline bool dropToOwnersGroupMember() {
    const gid_t groups[] = {storeOwnerId};
    return ::setgroups(1, groups) == 0 && ::setresgid(otherUserId, otherUserId, otherUserId) == 0 &&
           ::setresuid(otherUserId, otherUserId, otherUserId) == 0;
}

// Every name in folder with its owner's uid ("name:uid" lines, sorted).
inline std::string ownedListing(const fs::path& folder) {
    std::string listing;
    for (const std::string& name : folderListing(folder)) {
        struct stat status {};
        const int got = ::lstat((folder / name).c_str(), &status);
        listing += name + ":" + (got == 0 ? std::to_string(status.st_uid) : std::string("?")) + "\n";
    }
    return listing;
}

// A sticky folder everyone may write (1777) holding a copy of store owned by
// the store's owner with mode 0644; answers the copy's path.
inline fs::path sharedCopy(const fs::path& store, const fs::path& folder) {
    fs::create_directories(folder);
    if (::chmod(folder.c_str(), 01777) != 0) throw std::runtime_error("chmod failed");
    const fs::path copy = folder / store.filename();
    fs::copy_file(store, copy);
    if (::chown(copy.c_str(), storeOwnerId, storeOwnerId) != 0 || ::chmod(copy.c_str(), 0644) != 0)
        throw std::runtime_error("chown failed");
    return copy;
}

// A child's first pause handed to the test: the child says so and waits
// until the test lets it go on. Made before the fork; the child calls
// pause() (from its lock wait), the test awaitPause() then resume().
class PauseHandOff {
public:
    PauseHandOff() {
        if (::pipe2(paused_, O_CLOEXEC) != 0 || ::pipe2(resumed_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
    }
    ~PauseHandOff() {
        for (int fd : {paused_[0], paused_[1], resumed_[0], resumed_[1]})
            if (fd >= 0) ::close(fd);
    }
    PauseHandOff(const PauseHandOff&) = delete;
    PauseHandOff& operator=(const PauseHandOff&) = delete;

    // In the child: the first call tells the test and waits for it; later
    // calls return at once.
    void pause() {
        if (paused) return;
        paused = true;
        const char signal = 'p';
        if (::write(paused_[1], &signal, 1) != 1) return;
        char answer = 0;
        while (::read(resumed_[0], &answer, 1) < 0 && errno == EINTR) {
        }
    }
    // In the test, after the fork: true once the child paused, false when it
    // ended without a pause.
    bool awaitPause() {
        ::close(paused_[1]);
        paused_[1] = -1;
        char signal = 0;
        ssize_t got;
        while ((got = ::read(paused_[0], &signal, 1)) < 0 && errno == EINTR) {
        }
        return got == 1;
    }
    void resume() {
        const char signal = 'g';
        (void)::write(resumed_[1], &signal, 1);
    }

    bool paused = false;

private:
    int paused_[2] = {-1, -1};
    int resumed_[2] = {-1, -1};
};

} // namespace tarq::test
