#include "platform/os/Env.h"

#include "platform/files/FileIdentity.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

// Older kernel headers lack the generic file-system UUID request.
#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
    __u8 len;
    __u8 uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

namespace tarq::platform {
namespace {

std::atomic<Env*> current{nullptr};

bool allZero(const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// FNV-1a 64 over a byte range, used to spread statfs figures over 16 bytes.
std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t hash) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

enum class UuidAnswer { found, none, notAsked };

// Asks the file system holding `status` (reached by path) for its UUID. Only
// folders and regular files are opened: an ioctl on a device would reach its
// driver. `notAsked` when the object could not be opened as itself.
UuidAnswer fileSystemUuid(const std::string& path, const struct stat& status, VolumeId& out) {
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) return UuidAnswer::notAsked;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return UuidAnswer::notAsked;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !sameObject(opened, status)) {
        return UuidAnswer::notAsked;
    }
    struct fsuuid2 request {};
    request.len = 16;
    if (::ioctl(fd.get(), FS_IOC_GETFSUUID, &request) != 0 || request.len != 16 || allZero(request.uuid, 16)) {
        return UuidAnswer::none;
    }
    std::memcpy(out.data(), request.uuid, 16);
    return UuidAnswer::found;
}

// When the object itself cannot carry the request (unreadable, or neither a
// folder nor a file), a readable folder above it on the same file system can:
// every path of one volume then gets the same answer.
UuidAnswer uuidFromFolderAbove(const std::string& path, const struct stat& status, VolumeId& out) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) return UuidAnswer::notAsked;
    for (auto folder = resolved.parent_path();; folder = folder.parent_path()) {
        struct stat above {};
        if (::stat(folder.c_str(), &above) != 0 || above.st_dev != status.st_dev) return UuidAnswer::notAsked;
        UuidAnswer answer = fileSystemUuid(folder.string(), above, out);
        if (answer != UuidAnswer::notAsked) return answer;
        if (folder == folder.parent_path()) return UuidAnswer::notAsked;
    }
}

} // namespace

ssize_t Env::pread(int fd, void* buffer, std::size_t size, off_t offset) { return ::pread(fd, buffer, size, offset); }

int Env::fstatvfs(int fd, struct statvfs* out) { return ::fstatvfs(fd, out); }

int Env::renameNoReplace(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return static_cast<int>(::syscall(SYS_renameat2, fromDirectory, from, toDirectory, to, RENAME_NOREPLACE));
}

int Env::syncDirectory(int fd) { return ::fsync(fd); }

int Env::syncFile(int fd) { return ::fsync(fd); }

int Env::statAt(int directory, const char* name, struct stat* out) {
    return ::fstatat(directory, name, out, AT_SYMLINK_NOFOLLOW);
}

int Env::openFolder(int directory, const char* name, int access) {
    return ::openat(directory, name, access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void Env::sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

int Env::volumeIdentity(const std::string& path, VolumeId& out) {
    // An O_PATH descriptor pins the object (a final link followed) without
    // opening it for reading, so a device node or FIFO is never opened.
    FileDescriptor probe(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!probe) return errno;
    struct stat status {};
    if (::fstat(probe.get(), &status) != 0) return errno;

    UuidAnswer answer = fileSystemUuid(path, status, out);
    if (answer == UuidAnswer::notAsked) answer = uuidFromFolderAbove(path, status, out);
    if (answer == UuidAnswer::found) return 0;

    struct statfs figures {};
    if (::fstatfs(probe.get(), &figures) != 0) return errno;
    out = statfsVolumeId(figures, status.st_dev);
    return 0;
}

// A stable identity from the file-system type and id; never all zero. A file
// system that reports no id is told apart by its device number instead, so
// that two such volumes of one type never share an identity.
VolumeId statfsVolumeId(const struct statfs& figures, dev_t device) {
    VolumeId out{};
    std::uint64_t a = fnv1a(&figures.f_type, sizeof figures.f_type, 0xcbf29ce484222325ULL);
    a = fnv1a(&figures.f_fsid, sizeof figures.f_fsid, a);
    if (allZero(reinterpret_cast<const unsigned char*>(&figures.f_fsid), sizeof figures.f_fsid)) {
        a = fnv1a(&device, sizeof device, a);
    }
    std::uint64_t b = fnv1a(&figures.f_fsid, sizeof figures.f_fsid, a ^ 0x9e3779b97f4a7c15ULL);
    b = fnv1a(&figures.f_type, sizeof figures.f_type, b);
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(a >> (56 - 8 * i));
        out[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(b >> (56 - 8 * i));
    }
    if (allZero(out.data(), out.size())) out[15] = 1;
    return out;
}

Env& systemEnv() {
    static Env instance;
    return instance;
}

Env& env() {
    Env* installed = current.load(std::memory_order_acquire);
    return installed ? *installed : systemEnv();
}

ScopedEnv::ScopedEnv(Env& replacement) : previous_(current.exchange(&replacement)) {}
ScopedEnv::~ScopedEnv() { current.store(previous_); }

std::string formatVolumeId(const VolumeId& id) {
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id[0],
                  id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                  id[15]);
    return text;
}

} // namespace tarq::platform
