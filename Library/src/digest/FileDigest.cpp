/*
 * Computes SHA-256 digests of files and of text in memory. The path forms open the file and hand
 * its descriptor to sha256FileDescriptor, which reads it in bounded pieces up to a byte limit and
 * throws when the file goes beyond it. Reads name their offset, so the descriptor's own position
 * is neither used nor moved. TextDigests hashes one text after another with a single context.
 */
#include "tarq/FileDigest.h"

#include "Sha256.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/RegularFile.h"
#include "platform/os/Env.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tarq {
namespace {

constexpr std::size_t readBufferSize = 1048576;
constexpr std::uint64_t largestOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Called before an offset is converted to the signed type that the read takes, where a larger
// value would turn negative.
void requireRepresentableOffset(std::uint64_t offset) {
    if (offset > largestOffset) throw std::runtime_error("file is too large to hash on this platform");
}

// Positioned read repeated while interrupted; -1 keeps errno.
ssize_t readAt(int descriptor, unsigned char* buffer, std::size_t length, std::uint64_t offset) {
    for (;;) {
        ssize_t got = platform::env().pread(descriptor, buffer, length, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

} // namespace

// Borrows the descriptor and leaves it open. With a limit of 10, a file of 10 bytes is hashed and
// one of 11 throws; with a limit of 0 the loop is skipped and only an empty file passes.
std::string sha256FileDescriptor(int descriptor, std::uint64_t maximumBytes) {
    if (descriptor < 0) throw std::runtime_error("cannot hash an invalid file descriptor");
    digest::Sha256 context;
    std::vector<unsigned char> buffer(readBufferSize);
    std::uint64_t offset = 0;
    while (offset < maximumBytes) {
        // The last piece shrinks to what the limit leaves, so no byte beyond it enters the digest.
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), maximumBytes - offset));
        requireRepresentableOffset(offset);
        ssize_t got = readAt(descriptor, buffer.data(), length, offset);
        if (got < 0) throw std::system_error(errno, std::system_category(), "cannot read file while hashing");
        // The file ended below the limit, so the test after the loop is skipped.
        if (got == 0) break;
        // Never trust a read to stay within what was asked for.
        const auto count = std::min(static_cast<std::size_t>(got), length);
        context.update(buffer.data(), count);
        // Moves on by what arrived, so a short read is continued where it stopped.
        offset += count;
    }
    if (offset == maximumBytes) {
        // The ceiling was reached: one more byte means the file is too large.
        requireRepresentableOffset(offset);
        ssize_t got = readAt(descriptor, buffer.data(), 1, offset);
        if (got < 0) throw std::system_error(errno, std::system_category(), "cannot finish hashing file");
        if (got > 0) throw std::runtime_error("file exceeds the hashing safety limit");
    }
    return digest::digestText(context);
}

// `name` is looked up from `directory`, and `displayPath` serves only the error text. The caller
// owns the returned descriptor and must close it.
int openFileForHashing(int directory, const std::string& name, const std::string& displayPath) {
    // O_NONBLOCK so that a FIFO in place of a file cannot hang the open; its
    // first positioned read then fails instead.
    const int descriptor = platform::openForReading(directory, name, platform::FinalLink::Refuse);
    if (descriptor < 0) throw std::system_error(errno, std::system_category(), "cannot hash file: " + displayPath);
    return descriptor;
}

std::string sha256File(const std::string& path, std::uint64_t maximumBytes) {
    // The owner closes the file on return and also when the hashing throws.
    const platform::FileDescriptor descriptor(openFileForHashing(AT_FDCWD, path, path));
    return sha256FileDescriptor(descriptor.get(), maximumBytes);
}

// The largest value stands for no limit: the offset check would stop the reading long before it is
// reached.
std::string sha256File(const std::string& path) { return sha256File(path, std::numeric_limits<std::uint64_t>::max()); }

std::string sha256Text(std::string_view text) {
    digest::Sha256 context;
    context.update(text.data(), text.size());
    return digest::digestText(context);
}

TextDigests::TextDigests() : context_(std::make_unique<digest::Sha256>()) {}

// Defined where digest::Sha256 is a complete type, which the unique_ptr needs to delete it.
TextDigests::~TextDigests() = default;

// Pieces are joined without a separator, so "ab" then "c" gives the digest of "abc".
void TextDigests::add(std::string_view bytes) { context_->update(bytes.data(), bytes.size()); }

// Ends the current text and restarts the context for the next. The view points into this object,
// so the next call overwrites it; copy it to keep it.
std::string_view TextDigests::digest() {
    digest::digestText(*context_, text_);
    context_->restart();
    return {text_, sizeof text_};
}

} // namespace tarq
