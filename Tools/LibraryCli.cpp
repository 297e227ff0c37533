// tarq_library_cli: one command against one catalogue database file, its
// result on standard output as key=value or tab-separated lines, messages on
// standard error, and the exit status 0 (done), 1 (error), 2 (usage or
// argument error) or 3 (a bounded run ended incomplete).

#include "tarq/Archive.h"
#include "tarq/Catalogue.h"
#include "tarq/Preflight.h"

#include "platform/os/Memory.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tarq;

// The largest number of seconds whose milliseconds fit in 64 unsigned bits.
constexpr std::uint64_t maximumSeconds = std::numeric_limits<std::uint64_t>::max() / 1000;

// Standard output, with the first failed write remembered so that the exit
// status can report it.
class Output {
public:
    void write(std::string_view text) {
        if (text.empty()) return;
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) remember();
    }
    // Flushes; on any failure writes the reason on standard error and returns false.
    bool finish() {
        if (std::fflush(stdout) != 0) remember();
        if (std::ferror(stdout) && error_ == 0) error_ = EIO;
        if (error_ == 0) return true;
        const std::string message = std::string("cannot write to standard output: ") + std::strerror(error_) + "\n";
        std::fputs(message.c_str(), stderr);
        return false;
    }

private:
    void remember() {
        if (error_ == 0) error_ = errno != 0 ? errno : EIO;
    }
    int error_ = 0;
};

Output out;

void printError(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

// One summary line: key=value pairs, the first without a leading blank.
class SummaryLine {
public:
    SummaryLine& add(std::string_view key, std::uint64_t value) { return text(key, std::to_string(value)); }
    SummaryLine& addSigned(std::string_view key, std::int64_t value) { return text(key, std::to_string(value)); }
    SummaryLine& addFlag(std::string_view key, bool value) { return text(key, value ? "1" : "0"); }
    SummaryLine& text(std::string_view key, std::string_view value) {
        if (!line_.empty()) line_ += ' ';
        line_.append(key).append("=").append(value);
        return *this;
    }
    void print() { out.write(line_ + "\n"); }

private:
    std::string line_;
};

// Fields separated by one tab, ended by a line feed.
void printFields(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        line += fields[i];
    }
    out.write(line + "\n");
}

// Doubles as an output stream writes them by default (six significant
// digits), in the C locale whatever the environment says.
std::string formatDouble(double value) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

// Unsigned decimal with optional leading white space and "+"; nothing may
// follow the digits. A minus sign is refused rather than wrapped around.
std::optional<std::uint64_t> parseUnsigned(const char* text) {
    if (text == nullptr || *text == '\0' || *text == '-') return std::nullopt;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    if (*p == '-') return std::nullopt;
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') return std::nullopt;
    std::uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (*p != '\0') return std::nullopt;
    return value;
}

std::optional<AudioProvenance> parseProvenance(std::string_view word) {
    if (word == "original" || word == "originals") return AudioProvenance::Original;
    if (word == "review") return AudioProvenance::Review;
    if (word == "imported" || word == "import") return AudioProvenance::Imported;
    return std::nullopt;
}

// A usage or argument error: its message goes to standard error, status 2.
struct ArgumentError {
    std::string message;
};

std::int64_t parseScanId(const std::string& command, const char* word) {
    const std::optional<std::uint64_t> value = parseUnsigned(word);
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw ArgumentError{command + " requires a valid scan id"};
    return static_cast<std::int64_t>(*value);
}

// The value word after a limit option: a positive integer; seconds also
// within maximumSeconds. Returns the value, in milliseconds for seconds.
std::uint64_t parseLimit(const std::string& option, const char* word) {
    const std::optional<std::uint64_t> value = parseUnsigned(word);
    if (!value || *value == 0) throw ArgumentError{option + " requires a positive integer"};
    if (option == "--max-seconds") {
        if (*value > maximumSeconds) throw ArgumentError{"--max-seconds value is too large"};
        return *value * 1000;
    }
    return *value;
}

struct PreflightRequest {
    PreflightOptions options;
    std::vector<std::string> roots;
};

PreflightRequest parsePreflight(const std::vector<const char*>& words) {
    PreflightRequest request;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string word = words[i];
        if ((word == "--max-entries" || word == "--max-seconds") && i + 1 < words.size()) {
            const std::uint64_t value = parseLimit(word, words[++i]);
            if (word == "--max-entries") {
                request.options.maximumEntries = value;
            } else {
                request.options.maximumDurationMs = value;
            }
        } else if (!word.empty() && word.front() == '-') {
            throw ArgumentError{"unknown preflight option: " + word};
        } else {
            request.roots.push_back(word);
        }
    }
    if (request.roots.empty()) throw ArgumentError{"preflight requires at least one source root"};
    return request;
}

void printPreflightSummary(const PreflightSummary& s) {
    SummaryLine line;
    line.addSigned("scan_id", s.scanId)
        .text("status", s.status)
        .addFlag("complete", s.complete)
        .add("entries", s.entriesSeen)
        .add("files", s.filesSeen)
        .add("directories", s.directoriesSeen)
        .add("recorded", s.recordedEntries)
        .add("errors", s.errors)
        .add("logical_bytes", s.logicalBytes)
        .add("allocated_bytes", s.allocatedBytes)
        .add("audio", s.audioFiles)
        .add("audio_bytes", s.audioBytes)
        .add("supported_audio", s.supportedAudioFiles)
        .add("unsupported_audio", s.unsupportedAudioFiles)
        .add("sessions", s.sessionFiles)
        .add("session_packages", s.sessionPackages)
        .add("daw_assets", s.dawAssets)
        .add("original_candidates", s.originalCandidates)
        .add("review_candidates", s.reviewCandidates)
        .add("imported_candidates", s.importedCandidates)
        .add("symlinks_skipped", s.symlinksSkipped)
        .add("hidden_pruned", s.hiddenDirectoriesPruned)
        .add("cross_device_pruned", s.crossDeviceEntriesPruned)
        .add("same_file_matches", s.sameIdentityMatches)
        .add("exact_path_matches", s.exactPathMatches)
        .add("relative_path_size_matches", s.relativeSizeMatches)
        .add("basename_size_matches", s.basenameSizeMatches)
        .text("fingerprint", s.metadataFingerprint);
    if (!s.stopReason.empty()) line.text("stop_reason", s.stopReason);
    line.print();
}

void printIndexSummary(const IndexSummary& s) {
    SummaryLine()
        .add("found", s.found)
        .add("original", s.original)
        .add("review", s.review)
        .add("imported", s.imported)
        .add("indexed", s.indexed)
        .add("unchanged", s.unchanged)
        .add("removed", s.removed)
        .add("failed", s.failed)
        .add("records", s.records)
        .add("sessions", s.sessions)
        .add("sessions_parsed", s.sessionsParsed)
        .add("sessions_cached", s.sessionsCached)
        .add("sessions_failed", s.sessionsFailed)
        .add("session_refs", s.sessionRefs)
        .print();
}

int runIndex(SampleLibrary& library, const char* directory, ProvenancePolicy policy) {
    IndexOptions options;
    options.policy = policy;
    const IndexSummary summary = library.indexDirectory(directory, options);
    printIndexSummary(summary);
    if (!summary.error.empty()) printError(summary.error);
    return summary.failed > 0 || summary.sessionsFailed > 0 ? 1 : 0;
}

// Search and audit report instead of throwing: a last error left after the
// call means the listing may be incomplete, which a script must learn.
int listingStatus(const SampleLibrary& library) {
    const std::string error = library.lastError();
    if (error.empty()) return 0;
    printError(error);
    return 1;
}

int runSearch(SampleLibrary& library, const std::vector<const char*>& words) {
    const bool includeFullMixes = words.size() == 2;
    const std::vector<LibraryRecord> records = library.search(words.back(), 200, std::nullopt, includeFullMixes, false);
    for (const LibraryRecord& r : records) {
        printFields({r.id, sampleKindName(r.kind), audioAssetRoleName(r.assetRole),
                     instrumentClassName(r.instrumentClass), formatDouble(r.instrumentConfidence), r.matchReason,
                     r.instrument, r.project, formatDouble(r.bpm), r.trackName, r.clipName, r.displayName});
    }
    return listingStatus(library);
}

int runAudit(SampleLibrary& library, const char* word) {
    const std::optional<AudioProvenance> provenance = parseProvenance(word);
    if (!provenance) throw ArgumentError{"invalid provenance; use original, review, or imported"};
    for (const ProvenanceRecord& row : library.provenanceAudit(*provenance, 500)) {
        printFields({audioProvenanceName(row.provenance), formatDouble(row.confidence),
                     row.indexed ? "indexed" : "excluded", std::to_string(row.sizeBytes), row.reason, row.path});
    }
    return listingStatus(library);
}

int runExport(SampleLibrary& library, const std::vector<const char*>& words) {
    out.write(library.exportRecord(words[0], words[1], true) + "\n");
    return 0;
}

int runPreflight(const std::string& databasePath, const PreflightRequest& request) {
    const PreflightSummary summary = preflightDirectories(databasePath, request.roots, request.options);
    printPreflightSummary(summary);
    for (const PreflightAggregate& row : preflightExtensionSummary(databasePath, summary.scanId)) {
        printFields({"extension", row.key, std::to_string(row.count), std::to_string(row.logicalBytes),
                     std::to_string(row.allocatedBytes)});
    }
    return summary.complete ? 0 : 3;
}

int runPreflightReport(const std::string& databasePath, const std::vector<const char*>& words) {
    const std::int64_t scanId = parseScanId("preflight-report", words[0]);
    writePreflightTsv(databasePath, scanId, words[1]);
    out.write(std::string(words[1]) + "\n");
    return 0;
}

// The options of hash and copy, from word `first` on: the three limits, and
// "--all-audio" for hash only. unknownPrefix names the command in the
// refusal of any other word.
template <typename Options>
void parseArchiveOptions(const std::vector<const char*>& words, std::size_t first, Options& options,
                         const std::string& unknownPrefix) {
    for (std::size_t i = first; i < words.size(); ++i) {
        const std::string word = words[i];
        if constexpr (requires { options.duplicateSizesOnly; }) {
            if (word == "--all-audio") {
                options.duplicateSizesOnly = false;
                continue;
            }
        }
        if ((word == "--max-files" || word == "--max-bytes" || word == "--max-seconds") && i + 1 < words.size()) {
            const std::uint64_t value = parseLimit(word, words[++i]);
            if (word == "--max-files") {
                options.maximumFiles = value;
            } else if (word == "--max-bytes") {
                options.maximumBytes = value;
            } else {
                options.maximumDurationMs = value;
            }
            continue;
        }
        throw ArgumentError{unknownPrefix + word};
    }
}

void printEnrichmentSummary(const ArchiveEnrichmentSummary& s) {
    SummaryLine()
        .addSigned("scan_id", s.scanId)
        .add("reclassified", s.reclassified)
        .add("projects", s.projects)
        .add("sessions_associated", s.sessionsAssociated)
        .add("audio_associated", s.audioAssociated)
        .add("priority_projects", s.priorityProjects)
        .print();
}

void printHashSummary(const ArchiveHashSummary& s) {
    SummaryLine line;
    line.addSigned("run_id", s.runId)
        .addSigned("scan_id", s.scanId)
        .text("status", s.status)
        .addFlag("complete", s.complete)
        .add("candidates", s.candidateFiles)
        .add("already_hashed", s.alreadyHashed)
        .add("files_hashed", s.filesHashed)
        .add("bytes_hashed", s.bytesHashed)
        .add("errors", s.errors)
        .add("remaining", s.remainingFiles)
        .add("duplicate_groups", s.duplicateGroups)
        .add("duplicate_files", s.duplicateFiles)
        .add("redundant_bytes", s.redundantBytes);
    if (!s.stopReason.empty()) line.text("stop_reason", s.stopReason);
    line.print();
}

void printPlanSummary(const ArchivePlanSummary& s, std::string_view reportPath) {
    SummaryLine()
        .addSigned("scan_id", s.scanId)
        .add("unique_files", s.uniqueFiles)
        .add("planned_bytes", s.plannedBytes)
        .add("original_files", s.originalFiles)
        .add("original_bytes", s.originalBytes)
        .add("review_files", s.reviewFiles)
        .add("review_bytes", s.reviewBytes)
        .add("imported_files", s.importedFiles)
        .add("imported_bytes", s.importedBytes)
        .add("duplicate_files_skipped", s.duplicateFilesSkipped)
        .add("redundant_bytes_skipped", s.redundantBytesSkipped)
        .text("report", reportPath)
        .print();
}

void printCopySummary(const ArchiveCopySummary& s) {
    SummaryLine line;
    line.addSigned("scan_id", s.scanId)
        .text("status", s.status)
        .addFlag("complete", s.complete)
        .add("planned", s.planned)
        .add("copied", s.copied)
        .add("copied_bytes", s.copiedBytes)
        .add("verified_existing", s.verifiedExisting)
        .add("errors", s.errors)
        .add("remaining", s.remaining);
    if (!s.stopReason.empty()) line.text("stop_reason", s.stopReason);
    line.print();
}

int runEnrich(const std::string& databasePath, const std::vector<const char*>& words) {
    const std::int64_t scanId = parseScanId("enrich", words[0]);
    printEnrichmentSummary(enrichArchiveScan(databasePath, scanId));
    return 0;
}

int runHash(const std::string& databasePath, const std::vector<const char*>& words) {
    // The scan id is read first, so a bad one is reported before a bad option.
    const std::int64_t scanId = parseScanId("hash", words[0]);
    ArchiveHashOptions options;
    parseArchiveOptions(words, 1, options, "unknown hash option: ");
    const ArchiveHashSummary summary = hashArchiveAudio(databasePath, scanId, options);
    printHashSummary(summary);
    return summary.complete ? 0 : 3;
}

int runDedupReport(const std::string& databasePath, const std::vector<const char*>& words) {
    const std::int64_t scanId = parseScanId("dedup-report", words[0]);
    writeArchiveDedupTsv(databasePath, scanId, words[1]);
    out.write(std::string(words[1]) + "\n");
    return 0;
}

int runPlan(const std::string& databasePath, const std::vector<const char*>& words) {
    const std::int64_t scanId = parseScanId("plan", words[0]);
    const ArchivePlanSummary summary = planArchiveLibrary(databasePath, scanId, words[1]);
    writeArchiveCopyPlanTsv(databasePath, scanId, words[1], words[2]);
    printPlanSummary(summary, words[2]);
    return 0;
}

int runCopy(const std::string& databasePath, const std::vector<const char*>& words) {
    const std::int64_t scanId = parseScanId("copy", words[0]);
    ArchiveCopyOptions options;
    parseArchiveOptions(words, 2, options, "unknown copy option: ");
    const ArchiveCopySummary summary = executeArchiveCopyPlan(databasePath, scanId, words[1], options);
    printCopySummary(summary);
    return summary.complete ? 0 : 3;
}

// What a command runs against: the open catalogue and its file's path, and
// the preflight request read before the catalogue was opened.
struct Invocation {
    SampleLibrary& library;
    const std::string& databasePath;
    const std::vector<const char*>& words;
    const PreflightRequest* preflight;
};

// Runs a command whose word count fits; nullopt for a usage error.
using Handler = std::optional<int> (*)(const Invocation&);

constexpr std::size_t anyNumber = std::numeric_limits<std::size_t>::max();

// One row per command: its name, its arguments as the usage text shows them,
// the word counts it takes, whether its first word is a scan whose roots the
// database must lie outside before anything opens it, and its handler. The
// usage text, that check and the dispatch all read this table.
struct Command {
    std::string_view name;
    std::string_view arguments;
    std::size_t minimumWords;
    std::size_t maximumWords;
    bool scanFirst;
    Handler run;
};

constexpr Command commands[] = {
    {"index", "<directory>", 1, 1, false,
     [](const Invocation& c) -> std::optional<int> {
         return runIndex(c.library, c.words[0], ProvenancePolicy::OriginalOnly);
     }},
    {"index-review", "<directory>", 1, 1, false,
     [](const Invocation& c) -> std::optional<int> {
         return runIndex(c.library, c.words[0], ProvenancePolicy::OriginalAndReview);
     }},
    {"search", "[--include-full-mixes] <query>", 1, 2, false,
     [](const Invocation& c) -> std::optional<int> {
         if (c.words.size() == 2 && std::string_view(c.words[0]) != "--include-full-mixes") return std::nullopt;
         return runSearch(c.library, c.words);
     }},
    {"audit", "<original|review|imported>", 1, 1, false,
     [](const Invocation& c) -> std::optional<int> { return runAudit(c.library, c.words[0]); }},
    {"export", "<id> <directory>", 2, 2, false,
     [](const Invocation& c) -> std::optional<int> { return runExport(c.library, c.words); }},
    {"preflight", "[--max-entries N] [--max-seconds N] <root>...", 0, anyNumber, false,
     [](const Invocation& c) -> std::optional<int> { return runPreflight(c.databasePath, *c.preflight); }},
    {"preflight-report", "<scan-id> <destination.tsv>", 2, 2, true,
     [](const Invocation& c) -> std::optional<int> { return runPreflightReport(c.databasePath, c.words); }},
    {"enrich", "<scan-id>", 1, 1, true,
     [](const Invocation& c) -> std::optional<int> { return runEnrich(c.databasePath, c.words); }},
    {"hash", "<scan-id> [--all-audio] [--max-files N] [--max-bytes N] [--max-seconds N]", 1, anyNumber, true,
     [](const Invocation& c) -> std::optional<int> { return runHash(c.databasePath, c.words); }},
    {"dedup-report", "<scan-id> <destination.tsv>", 2, 2, true,
     [](const Invocation& c) -> std::optional<int> { return runDedupReport(c.databasePath, c.words); }},
    {"plan", "<scan-id> <library-root> <report.tsv>", 3, 3, true,
     [](const Invocation& c) -> std::optional<int> { return runPlan(c.databasePath, c.words); }},
    {"copy", "<scan-id> <library-root> [--max-files N] [--max-bytes N] [--max-seconds N]", 2, anyNumber, true,
     [](const Invocation& c) -> std::optional<int> { return runCopy(c.databasePath, c.words); }},
};

// The command of that name whose word counts admit this many words.
const Command* findCommand(std::string_view name, std::size_t words) {
    for (const Command& command : commands) {
        if (command.name != name) continue;
        if (words < command.minimumWords || words > command.maximumWords) return nullptr;
        return &command;
    }
    return nullptr;
}

void printUsage() {
    std::string text = "usage: tarq_library_cli <database>";
    const char* separator = " ";
    for (const Command& command : commands) {
        text.append(separator).append(command.name).append(" ").append(command.arguments);
        separator = " | ";
    }
    printError(text);
}

// The scan of an archive command whose words fit, for the check that the
// database lies outside the scan's roots before anything opens it. Anything
// else (another command, a wrong count, a bad id) is left to the dispatch.
std::optional<std::int64_t> archiveCommandScan(const Command* command, const std::vector<const char*>& words) {
    if (command == nullptr || !command->scanFirst) return std::nullopt;
    const std::optional<std::uint64_t> value = parseUnsigned(words[0]);
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

} // namespace

int main(int argc, char** argv) {
    platform::populateProcessHeap();
    // A closed pipe on standard output must end as a reported write error
    // (status 1), not as a silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);

    if (argc < 3) {
        printUsage();
        return 2;
    }
    const std::string databasePath = argv[1];
    const std::string name = argv[2];
    const std::vector<const char*> words(argv + 3, argv + argc);
    const Command* command = findCommand(name, words.size());

    int status = 0;
    std::optional<PreflightRequest> preflight;
    try {
        if (name == "preflight") {
            // Before the catalogue is opened, so that neither a refused nor a
            // mistyped preflight creates a database inside an archive root.
            preflight = parsePreflight(words);
            requirePreflightDatabaseOutsideRoots(databasePath, preflight->roots);
        } else if (const std::optional<std::int64_t> scanId = archiveCommandScan(command, words)) {
            // Opening the catalogue writes beside the database: one that
            // now lies inside a root of the scan is refused first.
            requireDatabaseOutsideScanRoots(databasePath, *scanId);
        }
    } catch (const ArgumentError& error) {
        printError(error.message);
        return 2;
    } catch (const std::exception& error) {
        printError(error.what());
        return 1;
    }

    SampleLibrary library(databasePath);
    if (!library.valid()) {
        printError(library.lastError());
        return 1;
    }

    try {
        const std::optional<int> result =
            command ? command->run(Invocation{library, databasePath, words, preflight ? &*preflight : nullptr})
                    : std::nullopt;
        if (result) {
            status = *result;
        } else {
            printUsage();
            status = 2;
        }
    } catch (const ArgumentError& error) {
        printError(error.message);
        status = 2;
    } catch (const std::exception& error) {
        printError(error.what());
        status = 1;
    }
    if (!out.finish()) status = 1;
    return status;
}
