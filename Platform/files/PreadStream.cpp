/*
 * Presents a file descriptor as a standard input stream that keeps its own position and passes an
 * explicit offset to every read. bufferStart_ is the file offset of the first buffered byte, and
 * the get pointer counts on from there. Refills, direct reads and seeks must therefore change the
 * buffer pointers and bufferStart_ together, or position() goes wrong.
 */
#include "platform/files/PreadStream.h"

#include "platform/os/Env.h"
#include "platform/os/SystemError.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <utility>

namespace tarq::platform {

PreadStreamBuf::PreadStreamBuf(int fd, std::string readFailure, std::size_t bufferSize)
    : fd_(fd), readFailure_(std::move(readFailure)), buffer_(bufferSize) {
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

PreadIStream::PreadIStream(int fd, std::string readFailure)
    : std::istream(nullptr), buffer_(fd, std::move(readFailure)) {
    // The base class is built before buffer_ exists, so it starts with no buffer and with badbit
    // set. Attaching the buffer clears that bit; asking for exceptions before this would throw at
    // once. With badbit enabled, an error thrown while reading reaches the caller instead of only
    // marking the stream bad.
    rdbuf(&buffer_);
    exceptions(std::ios::badbit);
}

// buffer_ takes its descriptor from owned_, so owned_ must be declared before it: members are
// initialised in declaration order.
PreadIStream::PreadIStream(FileDescriptor owned, std::string readFailure)
    : std::istream(nullptr), owned_(std::move(owned)), buffer_(owned_.get(), std::move(readFailure)) {
    rdbuf(&buffer_);
    exceptions(std::ios::badbit);
}

std::uint64_t PreadStreamBuf::position() const { return bufferStart_ + static_cast<std::uint64_t>(gptr() - eback()); }

// Repeats short reads, so fewer bytes than asked for means the end of the file or of the range of
// off_t. Errors other than EINTR throw.
std::size_t PreadStreamBuf::readAt(char* out, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = offset + done;
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
        ssize_t got = env().pread(fd_, out + done, size - done, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            throwSystemError(errno, readFailure_);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

PreadStreamBuf::int_type PreadStreamBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::uint64_t at = position();
    std::size_t got = readAt(buffer_.data(), buffer_.size(), at);
    bufferStart_ = at;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    if (got == 0) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
}

// Drains the buffer first, then picks a way for the rest. With a 4096-byte buffer holding 100
// bytes, a request for 5000 copies 100 and reads the other 4900 directly; a request for 600
// refills the buffer and copies 500 from it.
std::streamsize PreadStreamBuf::xsgetn(char_type* out, std::streamsize count) {
    if (count <= 0) return 0;
    std::streamsize done = 0;
    const std::streamsize buffered = egptr() - gptr();
    if (buffered > 0) {
        const std::streamsize take = std::min(buffered, count);
        std::memcpy(out, gptr(), static_cast<std::size_t>(take));
        gbump(static_cast<int>(take));
        done = take;
    }
    if (done == count) return done;
    const std::size_t rest = static_cast<std::size_t>(count - done);
    if (rest >= buffer_.size()) {
        // Large reads go straight into the caller's memory.
        const std::uint64_t at = position();
        std::size_t got = readAt(out + done, rest, at);
        // Leaves an empty buffer placed just after the bytes delivered, so position() is right and
        // the next read continues there.
        bufferStart_ = at + got;
        setg(buffer_.data(), buffer_.data(), buffer_.data());
        return done + static_cast<std::streamsize>(got);
    }
    while (done < count) {
        if (underflow() == traits_type::eof()) break;
        const std::streamsize take = std::min<std::streamsize>(egptr() - gptr(), count - done);
        std::memcpy(out + done, gptr(), static_cast<std::size_t>(take));
        gbump(static_cast<int>(take));
        done += take;
    }
    return done;
}

PreadStreamBuf::pos_type PreadStreamBuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                 std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    std::int64_t base = 0;
    if (direction == std::ios_base::beg) {
        base = 0;
    } else if (direction == std::ios_base::cur) {
        base = static_cast<std::int64_t>(position());
    } else {
        // The end is the file's current size.
        struct stat status {};
        if (::fstat(fd_, &status) != 0) return pos_type(off_type(-1));
        base = static_cast<std::int64_t>(status.st_size);
    }
    std::int64_t target = 0;
    // A target before the start or beyond 64 bits fails. One past the end of the file is accepted,
    // and reading there gives end of file.
    if (__builtin_add_overflow(base, static_cast<std::int64_t>(offset), &target) || target < 0) {
        return pos_type(off_type(-1));
    }
    return seekpos(pos_type(off_type(target)), which);
}

PreadStreamBuf::pos_type PreadStreamBuf::seekpos(pos_type position, std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const off_type target = off_type(position);
    if (target < 0) return pos_type(off_type(-1));
    const auto wanted = static_cast<std::uint64_t>(target);
    const std::uint64_t bufferEnd = bufferStart_ + static_cast<std::uint64_t>(egptr() - eback());
    // A target inside the buffer only moves the pointer: with bytes 4096 to 8192 held, seeking to
    // 5000 sets it 904 bytes in. The buffer's end counts as inside, and the next read refills from
    // there.
    if (wanted >= bufferStart_ && wanted <= bufferEnd) {
        setg(eback(), eback() + (wanted - bufferStart_), egptr());
    } else {
        bufferStart_ = wanted;
        setg(buffer_.data(), buffer_.data(), buffer_.data());
    }
    return position;
}

// Called when the buffer is used up, this gives 0, which means unknown; -1 would claim the end of
// the file.
std::streamsize PreadStreamBuf::showmanyc() { return egptr() - gptr(); }

} // namespace tarq::platform
