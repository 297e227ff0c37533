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

// A descriptor of the listing's own on the folder open at directory.
int listingDescriptor(int directory, ListedThrough through) {
    if (through == ListedThrough::Duplicate) return ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    // "." through the descriptor is the folder itself, opened anew: an open
    // file description, and so an offset, of its own.
    return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

FolderListing listFolder(int directory, ListedThrough through,
                         const std::function<bool(const FolderEntry& entry)>& entry) {
    using Failure = FolderListing::Failure;
    const int own = listingDescriptor(directory, through);
    if (own < 0) return stopped(Failure::Open, errno);
    OpenListing listing{::fdopendir(own)};
    if (!listing.stream) {
        const int error = errno;
        ::close(own);
        return stopped(Failure::Stream, error);
    }
    // A duplicate shares the caller's offset, which need not be the start.
    if (through == ListedThrough::Duplicate) ::rewinddir(listing.stream);
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(listing.stream);
        if (!found) {
            if (errno != 0) return stopped(Failure::Read, errno);
            break;
        }
        if (std::strcmp(found->d_name, ".") == 0 || std::strcmp(found->d_name, "..") == 0) continue;
        if (!entry(FolderEntry{found->d_name, found->d_type})) return {};
    }
    DIR* stream = listing.stream;
    listing.stream = nullptr;
    if (::closedir(stream) != 0) return stopped(Failure::Close, errno);
    return {};
}

FolderListing listFolder(int directory, const std::function<bool(const char* name)>& entry) {
    return listFolder(directory, ListedThrough::Reopened, [&](const FolderEntry& found) { return entry(found.name); });
}

} // namespace tarq::platform
