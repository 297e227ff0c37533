#include "platform/text/TsvReport.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarq::platform {
namespace {

constexpr std::size_t flushThreshold = 1 << 16;

} // namespace

std::string tsvEscape(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            result += "\\\\";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        default:
            result += c;
        }
    }
    return result;
}

TsvReportWriter::TsvReportWriter(const fs::path& target, TsvReportMessages messages)
    : target_(target.string()), messages_(std::move(messages)) {
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) throw std::system_error(error);
    }
    temporary_ = target_ + ".tmp." + std::to_string(::getpid());
    const std::string createMessage =
        messages_.cannotCreate + (messages_.appendTemporaryPath ? temporary_ : std::string());
    // No link is followed at the predictable name, and O_NONBLOCK keeps a
    // planted FIFO from hanging the open so that the type test can refuse it.
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) throw std::runtime_error(createMessage);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        // Not ours: whatever sits at the name is left as it was.
        throw std::runtime_error(createMessage);
    }
    fd_ = fd;
    buffer_.reserve(flushThreshold * 2);
}

TsvReportWriter::~TsvReportWriter() {
    if (!installed_) discard();
}

void TsvReportWriter::write(std::string_view bytes) {
    if (failed_ || fd_ < 0) {
        failed_ = true;
        return;
    }
    buffer_.append(bytes);
    if (buffer_.size() >= flushThreshold) flush();
}

void TsvReportWriter::writeLine(std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view field : fields) {
        if (!first) buffer_ += '\t';
        first = false;
        buffer_.append(field);
    }
    buffer_ += '\n';
    if (failed_ || fd_ < 0) {
        failed_ = true;
        buffer_.clear();
        return;
    }
    if (buffer_.size() >= flushThreshold) flush();
}

void TsvReportWriter::flush() {
    std::size_t done = 0;
    while (!failed_ && done < buffer_.size()) {
        const ssize_t written = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
        } else if (written == 0) {
            failed_ = true;
        } else {
            done += static_cast<std::size_t>(written);
        }
    }
    buffer_.clear();
}

void TsvReportWriter::fail(const std::string& message) {
    discard();
    throw std::runtime_error(message);
}

void TsvReportWriter::install() {
    const std::string finishMessage =
        messages_.cannotFinish + (messages_.appendTemporaryPath ? temporary_ : std::string());
    if (installed_ || fd_ < 0) fail(finishMessage);
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) failed_ = true;
    if (failed_) fail(finishMessage);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        discard();
        if (messages_.cannotInstall.empty()) throw std::system_error(error, std::generic_category());
        throw std::runtime_error(messages_.cannotInstall);
    }
    installed_ = true;
}

void TsvReportWriter::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty() && !installed_ && !removed_) {
        ::unlink(temporary_.c_str());
        removed_ = true;
    }
    buffer_.clear();
}

} // namespace tarq::platform
