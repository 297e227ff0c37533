#include "platform/files/RegularFile.h"

#include <cerrno>
#include <fcntl.h>

namespace tarq::platform {
namespace {

int readFlags(FinalLink link) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    return link == FinalLink::Refuse ? flags | O_NOFOLLOW : flags;
}

RegularFileOpen checked(int fd) {
    RegularFileOpen result;
    FileDescriptor descriptor(fd);
    if (!descriptor) {
        result.error = errno;
        return result;
    }
    if (::fstat(descriptor.get(), &result.status) != 0) {
        result.error = errno;
        result.outcome = RegularFileOpen::Outcome::StatFailed;
        return result;
    }
    if (!S_ISREG(result.status.st_mode)) {
        result.outcome = RegularFileOpen::Outcome::NotRegular;
        return result;
    }
    result.outcome = RegularFileOpen::Outcome::Opened;
    result.descriptor = std::move(descriptor);
    return result;
}

} // namespace

RegularFileOpen openRegularFile(const std::string& path, FinalLink link) {
    return checked(::open(path.c_str(), readFlags(link)));
}

RegularFileOpen openRegularFileAt(int directory, const std::string& name, FinalLink link) {
    return checked(::openat(directory, name.c_str(), readFlags(link)));
}

} // namespace tarq::platform
