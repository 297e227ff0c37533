#pragma once
// A hidden partial file that a writer creates exclusively beside its final
// name, fills, syncs and installs without replacement. While the writer owns
// it, every way out removes it, so a failed write leaves no litter behind and
// never blocks the next attempt; the name is removed only while it still is
// the file that was created, since after an install it may belong to another
// writer.

#include "platform/FileIdentity.h"

#include <string>
#include <sys/stat.h>

namespace tarq::platform {

class ExclusivePartial {
public:
    // Creates name in the folder with O_CREAT | O_EXCL | O_NOFOLLOW |
    // O_CLOEXEC, mode 0600, and the given access mode (O_WRONLY or O_RDWR).
    // A failure throws std::system_error with the errno and failureMessage;
    // an existing name is such a failure.
    ExclusivePartial(int directory, std::string name, int accessMode, const char* failureMessage);
    ~ExclusivePartial() { remove(); }
    ExclusivePartial(const ExclusivePartial&) = delete;
    ExclusivePartial& operator=(const ExclusivePartial&) = delete;

    int fd() const { return file_.get(); }
    const std::string& name() const { return name_; }
    // Closes the descriptor; the name stays owned.
    void close() { file_.reset(); }
    // The name was installed (or removed) by the writer: no longer ours.
    void forget() { name_.clear(); }
    // Closes and unlinks the name while it is still the created file;
    // failures are ignored. Afterwards nothing is owned.
    void remove();

private:
    int directory_;
    std::string name_;
    FileDescriptor file_;
    struct stat created_ {};
};

} // namespace tarq::platform
