#include "AudioInternal.h"

#include "platform/files/PreadStream.h"
#include "platform/files/RegularFile.h"

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>

namespace tarq::detail {

std::string descriptorPath(int descriptor) { return "/dev/fd/" + std::to_string(descriptor); }

std::unique_ptr<std::istream> openPathStream(const std::string& path, const char* openMessage) {
    // A path may name a FIFO or a device: the open must fail, not wait for a
    // writer or read an endless stream.
    platform::RegularFileOpen file = platform::openRegularFile(path, platform::FinalLink::Follow);
    if (!file.opened()) throw std::runtime_error(openMessage + path);
    return std::make_unique<platform::PreadIStream>(std::move(file.descriptor), "cannot read audio file: " + path);
}

std::unique_ptr<std::istream> openDescriptorStream(int descriptor, const std::string& displayPath) {
    if (descriptor < 0) throw std::runtime_error("invalid audio file descriptor");
    // The stream reads with pread on the caller's descriptor, so it must be an
    // open descriptor that allows reading; a write-only or path-only one would
    // otherwise look like an empty file.
    struct stat status {};
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (::fstat(descriptor, &status) != 0 || flags == -1 || (flags & O_ACCMODE) == O_WRONLY
#ifdef O_PATH
        || (flags & O_PATH) != 0
#endif
    ) {
        throw std::runtime_error("cannot open audio descriptor: " + displayPath);
    }
    auto stream = std::make_unique<platform::PreadIStream>(descriptor, "cannot read audio descriptor: " + displayPath);
    stream->clear();
    stream->seekg(0, std::ios::beg);
    if (stream->fail()) throw std::runtime_error("cannot rewind audio descriptor: " + displayPath);
    return stream;
}

} // namespace tarq::detail
