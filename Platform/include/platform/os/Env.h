#pragma once
// The system calls that tests cannot provoke on a real machine (a changed
// volume, a nearly full disk, a refused no-replace rename, a failing folder
// sync, an interrupted read, a lock let go while a writer waits for it, a
// look-up that fails for another reason than a missing name, a folder swapped
// for a link between a walk's listing and its open) all go through this one
// interface. Production
// code only ever uses the default; a test installs an EnvWrapper that
// forwards everything but the call it wants to fail or fake.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

namespace tarq::platform {

using VolumeId = std::array<unsigned char, 16>;

class Env {
public:
    virtual ~Env() = default;

    // Same contract as pread(2): bytes read, 0 at end, -1 with errno.
    virtual ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);
    // Same contract as fstatvfs(2).
    virtual int fstatvfs(int fd, struct statvfs* out);
    // renameat2(..., RENAME_NOREPLACE): 0, or -1 with errno. Never falls back
    // to a plain rename.
    virtual int renameNoReplace(int fromDirectory, const char* from, int toDirectory, const char* to);
    // fsync(2) of a directory descriptor: 0, or -1 with errno.
    virtual int syncDirectory(int fd);
    // fsync(2) of a regular file's descriptor: 0, or -1 with errno.
    virtual int syncFile(int fd);
    // fstatat(2) of name in directory without following a final link: 0, or
    // -1 with errno.
    virtual int statAt(int directory, const char* name, struct stat* out);
    // A walk's open of the folder name in directory, never through a link:
    // openat(directory, name, access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
    // with access O_RDONLY (to list it) or O_PATH (to look up names in it),
    // the new descriptor or -1 with errno.
    virtual int openFolder(int directory, const char* name, int access);
    // The 16-byte identity of the file system holding path (a final symbolic
    // link is followed): 0 on success, otherwise an errno value.
    virtual int volumeIdentity(const std::string& path, VolumeId& out);
    // Sleeps the calling thread for about duration (a writer's pause while
    // another connection holds the lock it waits for).
    virtual void sleepFor(std::chrono::milliseconds duration);
};

// The environment in use; the system one unless a test installed another.
Env& env();
Env& systemEnv();

// Forwards every call to a target; tests override single methods.
class EnvWrapper : public Env {
public:
    explicit EnvWrapper(Env& target) : target_(target) {}
    ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
        return target_.pread(fd, buffer, size, offset);
    }
    int fstatvfs(int fd, struct statvfs* out) override { return target_.fstatvfs(fd, out); }
    int renameNoReplace(int a, const char* b, int c, const char* d) override {
        return target_.renameNoReplace(a, b, c, d);
    }
    int syncDirectory(int fd) override { return target_.syncDirectory(fd); }
    int syncFile(int fd) override { return target_.syncFile(fd); }
    int statAt(int directory, const char* name, struct stat* out) override {
        return target_.statAt(directory, name, out);
    }
    int openFolder(int directory, const char* name, int access) override {
        return target_.openFolder(directory, name, access);
    }
    int volumeIdentity(const std::string& path, VolumeId& out) override { return target_.volumeIdentity(path, out); }
    void sleepFor(std::chrono::milliseconds duration) override { target_.sleepFor(duration); }
    Env& target() { return target_; }

private:
    Env& target_;
};

// Installs an environment for the lifetime of the object (tests only).
class ScopedEnv {
public:
    explicit ScopedEnv(Env& replacement);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    Env* previous_;
};

// The identity of a file system that reports no UUID: made from its statfs
// type and id (and the device when the id is zero); never all zero.
VolumeId statfsVolumeId(const struct statfs& figures, dev_t device);

// Upper-case 8-4-4-4-12 text of a 16-byte identity.
std::string formatVolumeId(const VolumeId& id);

} // namespace tarq::platform
