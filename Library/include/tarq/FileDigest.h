#pragma once
// The one digest facility (SHA-256 as 64 lower-case hexadecimal characters)
// and the identity of the volume that holds a path.

#include "tarq/Export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarq {

namespace digest {
class Sha256;
}

// Digest of the descriptor's bytes from offset 0. Reads with positioned reads
// only: the descriptor's offset is neither used nor moved, and it stays open.
// maximumBytes is the largest size the data may have; more data is refused
// with "file exceeds the hashing safety limit".
TARQ_EXPORT std::string sha256FileDescriptor(int descriptor, std::uint64_t maximumBytes);

// Digest of the file at path; a symbolic link as last component is refused.
// A path that cannot be opened throws the std::system_error "cannot hash
// file: " + path with the errno.
TARQ_EXPORT std::string sha256File(const std::string& path, std::uint64_t maximumBytes);
// The same without a ceiling.
TARQ_EXPORT std::string sha256File(const std::string& path);

// Opens name in the folder (AT_FDCWD for a path) as sha256File opens a path:
// read-only, a final link refused, never blocking, closed on exec. Returns
// the descriptor, which the caller closes; a failure throws the error that
// sha256File gives for displayPath.
TARQ_EXPORT int openFileForHashing(int directory, const std::string& name, const std::string& displayPath);

// Digest of exactly the bytes of text.
TARQ_EXPORT std::string sha256Text(std::string_view text);

// The digests of many short texts one after another, each the same as
// sha256Text of the bytes added for it, on one context of the digest service
// instead of one per text.
class TARQ_EXPORT TextDigests {
public:
    TextDigests();
    ~TextDigests();
    TextDigests(const TextDigests&) = delete;
    TextDigests& operator=(const TextDigests&) = delete;

    void add(std::string_view bytes);
    // The digest of the bytes added since the last digest, in 64 lower-case
    // hexadecimal characters valid until the next call; the next text starts.
    std::string_view digest();

private:
    std::unique_ptr<digest::Sha256> context_;
    char text_[64];
};

// Whether name in the folder is a regular file (not a link) of expectedSize
// bytes whose SHA-256 is expectedDigest and which stayed the same file while
// it was read: the test for adopting a file already at an install target. A
// failing system call answers false; digest errors pass through.
TARQ_EXPORT bool fileInFolderMatches(int directory, const std::string& name, const std::string& expectedDigest,
                                     std::uint64_t expectedSize);

// 36-character upper-case UUID text of the volume holding path (a final
// symbolic link is followed); the same text for every path on one volume.
// It is the identity SampleFoundry::registerSourceRoot and exportPack pin.
TARQ_EXPORT std::string observedVolumeUuid(const std::string& path);

} // namespace tarq
