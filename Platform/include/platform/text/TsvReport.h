#pragma once
// One writer for every tab-separated report (the preflight inventory and the
// archive reports). A report goes to a temporary sibling, "<target>.tmp.<pid>",
// opened without following a link and required to be a regular file; a
// rename then replaces the target. Until that rename succeeds the target is
// untouched, and on every failure (or when the writer is destroyed without
// being installed) the temporary file is removed. Reports are not synced.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarq::platform {

// Byte by byte: backslash -> "\\", TAB -> "\t", LF -> "\n", CR -> "\r";
// every other byte is copied. Nothing is quoted.
std::string tsvEscape(std::string_view text);

// Each report names its own failures.
struct TsvReportMessages {
    std::string cannotCreate;         // the temporary file cannot be created
    std::string cannotFinish;         // a write or the close failed
    std::string cannotInstall;        // the rename failed; empty: the system's message alone
    bool appendTemporaryPath = false; // append the temporary path to the first two
};

class TsvReportWriter {
public:
    // target is the normalised report path, already checked by the caller.
    // Creates its missing parent folders (a failure throws the system's
    // message alone, leaving the folders made so far), then the temporary.
    TsvReportWriter(const std::filesystem::path& target, TsvReportMessages messages);
    ~TsvReportWriter();
    TsvReportWriter(const TsvReportWriter&) = delete;
    TsvReportWriter& operator=(const TsvReportWriter&) = delete;

    // Raw bytes, buffered; a failure is remembered and reported by install.
    void write(std::string_view bytes);
    // Writes the fields, each followed by TAB except the last, then LF. The
    // fields are written as given: escape text fields with tsvEscape first.
    void writeLine(std::initializer_list<std::string_view> fields);

    // Flushes, closes, tests the outcome and renames over the target.
    void install();
    // Closes and removes the temporary file; never throws.
    void discard() noexcept;

    const std::string& temporaryPath() const { return temporary_; }

private:
    void flush();
    [[noreturn]] void fail(const std::string& message);

    std::string target_;
    std::string temporary_;
    TsvReportMessages messages_;
    std::string buffer_;
    int fd_ = -1;
    bool failed_ = false;
    bool installed_ = false;
    bool removed_ = false;
};

} // namespace tarq::platform
