#include "platform/text/TsvReport.h"

#include "platform/files/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarq::platform {
namespace {

constexpr std::size_t flushThreshold = 1 << 16;

// Threads of one process that write one target at once each need a name of
// their own; beyond this many, the report fails.
constexpr unsigned partialNames = 64;

// The texts of the install steps; install() turns a failure into the
// report's own message.
const InstallMessages installMessages{
    .sync = "sync", .rename = "rename", .folderSync = "folder sync", .remove = "remove"};

// Takes the lock that writers replacing one report take turns by, without
// waiting: whoever holds it is replacing that report right now. A file
// system that keeps no locks leaves the check of the name alone.
bool takeTurn(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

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
    : target_(target.string()), name_(target.filename().string()), prefix_(name_ + ".tmp."),
      messages_(std::move(messages)) {
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) throw std::system_error(error);
    }
    const std::string targetText = target.string();
    const std::string folderText = targetText.substr(0, targetText.size() - name_.size());
    temporary_ = targetText + ".tmp." + std::to_string(::getpid());
    const std::string createMessage =
        messages_.cannotCreate + (messages_.appendTemporaryPath ? temporary_ : std::string());
    if (name_.empty()) throw std::runtime_error(createMessage);
    folder_.reset(::open(folderText.empty() ? "." : folderText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) throw std::runtime_error(createMessage);
    notePresentTarget(createMessage);

    const std::uint64_t process = static_cast<std::uint64_t>(::getpid());
    const PartialFamily names = family();
    const PartialCreation creation{
        .accessMode = O_WRONLY,
        .permissions = 0666, // as any file the user makes: the umask decides
        .nameFor =
            [&names, process](unsigned attempt) {
                return attempt == 0 ? partialName(names, "", {process}) : partialName(names, "", {process, attempt});
            },
        .tries = partialNames,
    };
    try {
        partial_.emplace(folder_.get(), names, creation);
    } catch (const std::exception&) {
        throw std::runtime_error(createMessage);
    }
    temporary_ = folderText + partial_->name();
    buffer_.reserve(flushThreshold * 2);
}

// "<name>.tmp.<pid>", which earlier builds wrote too, and
// "<name>.tmp.<pid>-<n>" for the further names.
PartialFamily TsvReportWriter::family() const {
    return PartialFamily{
        .prefix = prefix_, .hexDigits = 0, .numberFields = 2, .dashBeforeFirst = false, .optionalFields = 1};
}

void TsvReportWriter::notePresentTarget(const std::string& createMessage) {
    earlier_.reset(::openat(folder_.get(), name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!earlier_) {
        if (errno == ENOENT) return;
        throw std::runtime_error(createMessage);
    }
    if (::fstat(earlier_.get(), &earlierStatus_) != 0) throw std::runtime_error(createMessage);
}

TsvReportWriter::~TsvReportWriter() { discard(); }

void TsvReportWriter::write(std::string_view bytes) {
    if (failed_ || !partial_) {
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
    if (failed_ || !partial_) {
        failed_ = true;
        buffer_.clear();
        return;
    }
    if (buffer_.size() >= flushThreshold) flush();
}

void TsvReportWriter::flush() {
    std::size_t done = 0;
    while (!failed_ && done < buffer_.size()) {
        const ssize_t written = ::write(partial_->fd(), buffer_.data() + done, buffer_.size() - done);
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

void TsvReportWriter::failInstall(int error, std::string_view step) {
    discard();
    std::string message = messages_.cannotInstall + ": " + target_;
    if (!step.empty()) message.append(": ").append(step);
    throw std::system_error(error, std::generic_category(), message);
}

void TsvReportWriter::install() {
    const std::string finishMessage =
        messages_.cannotFinish + (messages_.appendTemporaryPath ? temporary_ : std::string());
    if (!partial_ || !partial_->owned()) fail(finishMessage);
    flush();
    if (failed_) fail(finishMessage);
    try {
        partial_->sync(finishMessage);
    } catch (const std::system_error&) {
        fail(finishMessage);
    }
    const Install outcome = earlier_ ? installInPlaceOfEarlier() : installWhereNothingIs();
    if (outcome == Install::Changed) fail(messages_.targetChanged);
    if (outcome == Install::Locked) fail(messages_.targetLocked);
    partial_.reset();
    earlier_.reset();
}

// Nothing was at the target when the writer began: the report goes there
// without replacing whatever another writer put there since.
TsvReportWriter::Install TsvReportWriter::installWhereNothingIs() {
    try {
        return partial_->installAs(name_, installMessages) ? Install::Done : Install::Changed;
    } catch (const std::system_error& error) {
        failInstall(error.code().value());
    }
}

// The report replaces the one that was at the target when the writer began,
// and nothing else. The lock is on that report itself, or, for what cannot
// be locked (a link, a folder, a FIFO), on the folder.
TsvReportWriter::Install TsvReportWriter::installInPlaceOfEarlier() {
    FileDescriptor turn;
    if (S_ISREG(earlierStatus_.st_mode)) {
        turn.reset(openForReading(folder_.get(), name_, FinalLink::Refuse));
        if (!turn) {
            if (errno == ENOENT) return installWhereNothingIs(); // the earlier report was removed
            if (errno == ELOOP) return Install::Changed;         // a link took its place
            failInstall(errno, "cannot open the earlier report to take its lock");
        }
        struct stat locked {};
        if (::fstat(turn.get(), &locked) != 0) failInstall(errno);
        if (!sameObject(locked, earlierStatus_)) return Install::Changed;
    } else {
        turn.reset(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!turn) failInstall(errno, "cannot open the report's folder to take its lock");
    }
    if (!takeTurn(turn.get())) return Install::Locked;
    struct stat current {};
    if (::fstatat(folder_.get(), name_.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return installWhereNothingIs();
        failInstall(errno);
    }
    if (!sameObject(current, earlierStatus_)) return Install::Changed;
    try {
        partial_->replaceAs(name_, installMessages);
    } catch (const std::system_error& error) {
        failInstall(error.code().value());
    }
    return Install::Done;
}

void TsvReportWriter::discard() noexcept {
    if (partial_) partial_->remove();
    partial_.reset();
    earlier_.reset();
    buffer_.clear();
}

} // namespace tarq::platform
