#pragma once
// One writer for every tab-separated report (the preflight inventory and the
// archive reports).
//
// A report is written to a partial beside its target, created exclusively
// (never opening what is already there) as "<target>.tmp.<pid>", or, when
// that name is taken (another thread's live report, a file that is not
// ours), "<target>.tmp.<pid>-<n>" with the first free n. Before it creates
// one, the writer sweeps the family's abandoned partials from the folder by
// the rule every writer of partials keeps (ExclusivePartial): what a killed
// report left, of this build or an earlier one, goes with the next report
// into that folder; a user's file, a live writer's partial, anything not of
// the exact form stays.
//
// A report replaces the earlier report, and only that: the writer notes
// what is at the target when it begins and, once its partial is synced,
// renames it over that same file (or, when nothing was there, installs it
// without replacing anything), and syncs the folder. When another report
// was installed at the target in the meantime, that one stays and this call
// fails: a call that succeeds leaves its own bytes at the target. Writers
// that replace one report take turns by an flock(2) on it, so that of two
// that began from the same report only the first replaces it. Until the
// install the target is untouched, and on every failure (or when the writer
// is destroyed without being installed) the partial is removed.

#include "platform/files/ExclusivePartial.h"
#include "platform/files/FileIdentity.h"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tarq::platform {

// Byte by byte: backslash -> "\\", TAB -> "\t", LF -> "\n", CR -> "\r";
// every other byte is copied. Nothing is quoted.
std::string tsvEscape(std::string_view text);

// Each report names its own failures.
struct TsvReportMessages {
    std::string cannotCreate; // the partial cannot be created
    std::string cannotFinish; // a write or the sync failed
    // The install failed: followed by ": ", the target's path, the step
    // that failed when it is not the rename itself, and the system's message.
    std::string cannotInstall = "cannot install report";
    bool appendTemporaryPath = false; // append the partial's path to the first two
    // Another report (or anything else) took the target's place meanwhile.
    std::string targetChanged = "report target changed while the report was written";
    // Another writer holds the earlier report's lock: nothing changed, yet
    // that writer may be replacing it right now.
    std::string targetLocked = "report target is locked by another writer";
};

class TsvReportWriter {
public:
    // target is the normalised report path, already checked by the caller.
    // Creates its missing parent folders (a failure throws the system's
    // message alone, leaving the folders made so far), notes what is at the
    // target, sweeps and creates the partial; cannotCreate otherwise, with
    // the first partial name appended when asked.
    TsvReportWriter(const std::filesystem::path& target, TsvReportMessages messages);
    ~TsvReportWriter();
    TsvReportWriter(const TsvReportWriter&) = delete;
    TsvReportWriter& operator=(const TsvReportWriter&) = delete;

    // Raw bytes, buffered; a failure is remembered and reported by install.
    void write(std::string_view bytes);
    // Writes the fields, each followed by TAB except the last, then LF. The
    // fields are written as given: escape text fields with tsvEscape first.
    void writeLine(std::initializer_list<std::string_view> fields);

    // Flushes, syncs and installs the report in the earlier report's place
    // (see above). Throws cannotFinish, cannotInstall (a system error),
    // targetChanged or targetLocked; the partial is then removed and the
    // target left as it is.
    void install();
    // Removes the partial; never throws.
    void discard() noexcept;

    // The partial's path while it is being written.
    const std::string& temporaryPath() const { return temporary_; }

private:
    void notePresentTarget(const std::string& createMessage);
    PartialFamily family() const;
    enum class Install { Done, Changed, Locked };
    Install installInPlaceOfEarlier();
    Install installWhereNothingIs();
    void flush();
    [[noreturn]] void fail(const std::string& message);
    [[noreturn]] void failInstall(int error, std::string_view step = {});

    std::string target_; // the target's path, for the messages
    std::string name_;   // the target's name in its folder
    std::string prefix_; // name_ + ".tmp.", the partials' family
    std::string temporary_;
    TsvReportMessages messages_;
    std::string buffer_;
    FileDescriptor folder_;
    // What was at the target when the writer began, held open (O_PATH) so
    // that its inode cannot be handed to another file meanwhile; not open
    // when nothing was.
    FileDescriptor earlier_;
    struct stat earlierStatus_ {};
    std::optional<ExclusivePartial> partial_;
    bool failed_ = false;
};

} // namespace tarq::platform
