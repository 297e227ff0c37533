#include "platform/files/FolderListing.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace tarq::platform {
namespace {

FolderListing stopped(FolderListing::Failure failure, int error) { return FolderListing{failure, error}; }

// Closes a listing on a way out that already has its answer.
struct OpenListing {
    DIR* stream;
    ~OpenListing() {
        if (stream) ::closedir(stream);
    }
};

} // namespace

FolderListing listFolder(int directory, const std::function<bool(const char* name)>& entry) {
    using Failure = FolderListing::Failure;
    // "." through the descriptor is the folder itself, opened anew: an open
    // file description, and so an offset, of its own.
    const int own = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return stopped(Failure::Open, errno);
    OpenListing listing{::fdopendir(own)};
    if (!listing.stream) {
        const int error = errno;
        ::close(own);
        return stopped(Failure::Stream, error);
    }
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(listing.stream);
        if (!found) {
            if (errno != 0) return stopped(Failure::Read, errno);
            break;
        }
        if (std::strcmp(found->d_name, ".") == 0 || std::strcmp(found->d_name, "..") == 0) continue;
        if (!entry(found->d_name)) return {};
    }
    DIR* stream = listing.stream;
    listing.stream = nullptr;
    if (::closedir(stream) != 0) return stopped(Failure::Close, errno);
    return {};
}

} // namespace tarq::platform
