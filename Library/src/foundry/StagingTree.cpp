// The staging folder guard, verified document writes and the exact-tree
// proof of a sealed pack.

#include "StagingTree.h"

#include "platform/Env.h"
#include "platform/FileIdentity.h"
#include "tarq/FileDigest.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarq::foundry {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwSystem(int error, const char* message) {
    throw std::system_error(error, std::generic_category(), message);
}

[[noreturn]] void unsafeEntry() { throw std::runtime_error("TARQ pack tree contains an unsafe entry"); }

[[noreturn]] void cannotTraverse(int error) {
    throw std::runtime_error(std::string("cannot traverse TARQ pack tree: ") + std::strerror(error));
}

// Closes the listing on every way out of the walk, exceptions included.
struct DirectoryStream {
    DIR* stream = nullptr;
    ~DirectoryStream() {
        if (stream) ::closedir(stream);
    }
};

// Walks one folder through its descriptor, so that a folder swapped for a
// link while the walk runs is refused instead of followed. Every entry is
// judged by its own status; regular files are hashed through the descriptor
// that was checked.
void walkFolder(int folder, const std::string& prefix, std::map<std::string, std::string>& found) {
    // closedir also closes the descriptor its stream was made from, so the listing gets a
    // duplicate and folder stays open for the fstatat and openat calls below.
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) cannotTraverse(errno);
    DirectoryStream listing;
    listing.stream = ::fdopendir(listed);
    if (!listing.stream) {
        // close may overwrite errno, so the cause is saved first. A failed fdopendir has not taken
        // the descriptor over, so it must be closed here.
        const int error = errno;
        ::close(listed);
        cannotTraverse(error);
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(listing.stream);
        if (!entry) {
            if (errno != 0) cannotTraverse(errno);
            return;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) unsafeEntry();
        const std::string relative = prefix + name;
        if (S_ISDIR(status.st_mode)) {
            const platform::FileDescriptor child(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) {
                // These two codes mean that the name became a link or something other than a
                // folder after its status was read.
                if (errno == ELOOP || errno == ENOTDIR) unsafeEntry();
                cannotTraverse(errno);
            }
            // Another folder may have taken the name before the open, so device and inode must
            // match the status read earlier.
            struct stat opened {};
            if (::fstat(child.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
                opened.st_ino != status.st_ino) {
                unsafeEntry();
            }
            // The prefix grows with each level: a.wav in the folder kicks is recorded as
            // kicks/a.wav. Only regular files get an entry in found.
            walkFolder(child.get(), relative + "/", found);
            continue;
        }
        if (!S_ISREG(status.st_mode)) unsafeEntry();
        if (relative.empty() || relative.rfind("../", 0) == 0) {
            throw std::runtime_error("TARQ pack tree escaped its root");
        }
        // O_NONBLOCK: a FIFO swapped in after the status was read must fail
        // the identity test, not hang the open.
        const platform::FileDescriptor file(
            ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!file) unsafeEntry();
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0 || !platform::sameFileMetadata(status, opened)) unsafeEntry();
        found[relative] = sha256FileDescriptor(file.get(), std::numeric_limits<std::uint64_t>::max());
    }
}

} // namespace

// Removes the folder unless active was cleared. Errors go into ignored, because a destructor must
// not throw.
TemporaryTree::~TemporaryTree() {
    if (!active) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Writes a partial beside the target, syncs it, renames it over the target and reads the result
// back. The rename replaces an existing target in one step, so a reader opening that name finds
// the old document or the new one, not a half-written one.
void writeTextFileVerified(const fs::path& target, const std::string& contents) {
    const std::string partial = target.string() + ".tarq-incoming-" + std::to_string(::getpid());
    platform::FileDescriptor file(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throwSystem(errno, "cannot create TARQ manifest partial");
    std::size_t written = 0;
    while (written < contents.size()) {
        // write may take fewer bytes than offered, so the next round goes on from written; an
        // interrupted call is repeated.
        const ssize_t put = ::write(file.get(), contents.data() + written, contents.size() - written);
        if (put < 0 && errno == EINTR) continue;
        // A result of zero sets no errno, so EIO is reported in its place.
        if (put <= 0) throwSystem(put == 0 ? EIO : errno, "cannot write TARQ manifest partial");
        written += static_cast<std::size_t>(put);
    }
    // The sync comes before the rename, so the target name is not given to contents that still
    // wait to be written out.
    if (platform::env().syncFile(file.get()) != 0) throwSystem(errno, "cannot sync TARQ manifest");
    file.reset();
    if (::rename(partial.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(partial.c_str());
        throwSystem(error, "cannot install TARQ manifest");
    }
    if (sha256File(target.string()) != sha256Text(contents)) {
        throw std::runtime_error("TARQ manifest verification failed");
    }
}

void verifyExactTree(const fs::path& root, const std::map<std::string, std::string>& expected) {
    // The root itself may be reached through a link; nothing below it may.
    const platform::FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw std::runtime_error("TARQ pack tree is unavailable");
    }
    std::map<std::string, std::string> found;
    walkFolder(folder.get(), "", found);
    // Both maps hold digests by path relative to root, so a missing, additional or altered file
    // makes them differ.
    if (found != expected) throw std::runtime_error("TARQ pack tree does not match its exact sealed file set");
}

} // namespace tarq::foundry
