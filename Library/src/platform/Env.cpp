#include "platform/Env.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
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

} // namespace

ssize_t Env::pread(int fd, void* buffer, std::size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset);
}

int Env::fstatvfs(int fd, struct statvfs* out) { return ::fstatvfs(fd, out); }

int Env::renameNoReplace(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return static_cast<int>(::syscall(SYS_renameat2, fromDirectory, from, toDirectory, to, RENAME_NOREPLACE));
}

int Env::syncDirectory(int fd) { return ::fsync(fd); }

int Env::volumeIdentity(const std::string& path, VolumeId& out) {
    // O_PATH cannot issue ioctls; a read-only non-blocking open works for both
    // files and folders and cannot hang on a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A file we may not read still lives on a volume: statfs needs no open.
        if (errno != EACCES && errno != EPERM) return errno;
    } else {
        struct fsuuid2 request {};
        request.len = 16;
        if (::ioctl(fd, FS_IOC_GETFSUUID, &request) == 0 && request.len == 16 && !allZero(request.uuid, 16)) {
            std::memcpy(out.data(), request.uuid, 16);
            ::close(fd);
            return 0;
        }
        ::close(fd);
    }
    struct statfs figures {};
    if (::statfs(path.c_str(), &figures) != 0) return errno;
    // A stable identity from the file-system type and id; never all zero.
    std::uint64_t a = fnv1a(&figures.f_type, sizeof figures.f_type, 0xcbf29ce484222325ULL);
    a = fnv1a(&figures.f_fsid, sizeof figures.f_fsid, a);
    std::uint64_t b = fnv1a(&figures.f_fsid, sizeof figures.f_fsid, a ^ 0x9e3779b97f4a7c15ULL);
    b = fnv1a(&figures.f_type, sizeof figures.f_type, b);
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(a >> (56 - 8 * i));
        out[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(b >> (56 - 8 * i));
    }
    if (allZero(out.data(), out.size())) out[15] = 1;
    return 0;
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
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12],
                  id[13], id[14], id[15]);
    return text;
}

} // namespace tarq::platform
