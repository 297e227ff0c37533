// tarq_library_cli: one command against one catalogue database file, its
// result on standard output as key=value or tab-separated lines, messages on
// standard error, and the exit status 0 (done), 1 (error), 2 (usage or
// argument error) or 3 (a bounded run ended incomplete).

#include "tarq/Archive.h"
#include "tarq/Catalogue.h"
#include "tarq/Preflight.h"

#include "platform/os/Memory.h"
#include "platform/text/TsvReport.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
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

// Fields separated by one tab, ended by a line feed, each escaped as the
// reports escape theirs: a path, title or project holding a TAB or a line
// feed must not split the line.
void printFields(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        line += platform::tsvEscape(fields[i]);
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

int runSearch(SampleLibrary& library, const std::string& query, bool includeFullMixes) {
    const std::vector<LibraryRecord> records = library.search(query, 200, std::nullopt, includeFullMixes, false);
    for (const LibraryRecord& r : records) {
        printFields({r.id, sampleKindName(r.kind), audioAssetRoleName(r.assetRole),
                     instrumentClassName(r.instrumentClass), formatDouble(r.instrumentConfidence), r.matchReason,
                     r.instrument, r.project, formatDouble(r.bpm), r.trackName, r.clipName, r.displayName});
    }
    return listingStatus(library);
}

AudioProvenance parseAuditProvenance(const char* word) {
    const std::optional<AudioProvenance> provenance = parseProvenance(word);
    if (!provenance) throw ArgumentError{"invalid provenance; use original, review, or imported"};
    return *provenance;
}

int runAudit(SampleLibrary& library, AudioProvenance provenance) {
    for (const ProvenanceRecord& row : library.provenanceAudit(provenance, 500)) {
        printFields({audioProvenanceName(row.provenance), formatDouble(row.confidence),
                     row.indexed ? "indexed" : "excluded", std::to_string(row.sizeBytes), row.reason, row.path});
    }
    return listingStatus(library);
}

int runExport(SampleLibrary& library, const std::string& id, const std::string& directory) {
    out.write(library.exportRecord(id, directory, true) + "\n");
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

int runPreflightReport(const std::string& databasePath, std::int64_t scanId, const std::string& destination) {
    writePreflightTsv(databasePath, scanId, destination);
    out.write(destination + "\n");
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

int runEnrich(const std::string& databasePath, std::int64_t scanId) {
    printEnrichmentSummary(enrichArchiveScan(databasePath, scanId));
    return 0;
}

int runHash(const std::string& databasePath, std::int64_t scanId, const ArchiveHashOptions& options) {
    const ArchiveHashSummary summary = hashArchiveAudio(databasePath, scanId, options);
    printHashSummary(summary);
    return summary.complete ? 0 : 3;
}

int runDedupReport(const std::string& databasePath, std::int64_t scanId, const std::string& destination) {
    writeArchiveDedupTsv(databasePath, scanId, destination);
    out.write(destination + "\n");
    return 0;
}

int runPlan(const std::string& databasePath, std::int64_t scanId, const std::string& libraryRoot,
            const std::string& reportPath) {
    const ArchivePlanSummary summary = planArchiveLibrary(databasePath, scanId, libraryRoot);
    writeArchiveCopyPlanTsv(databasePath, scanId, libraryRoot, reportPath);
    printPlanSummary(summary, reportPath);
    return 0;
}

int runCopy(const std::string& databasePath, std::int64_t scanId, const std::string& libraryRoot,
            const ArchiveCopyOptions& options) {
    const ArchiveCopySummary summary = executeArchiveCopyPlan(databasePath, scanId, libraryRoot, options);
    printCopySummary(summary);
    return summary.complete ? 0 : 3;
}

// A command whose words were read whole: what it does against the open
// catalogue and its file's path, and what must be checked before anything
// opens that file.
struct Request {
    std::function<int(SampleLibrary& library, const std::string& databasePath)> run;
    // preflight: the database must lie outside these roots.
    std::optional<std::vector<std::string>> preflightRoots;
    // An archive command: the database must lie outside this scan's roots.
    std::optional<std::int64_t> scan;
};

// Reads a command's words, whose count fits; nullopt for a usage error, an
// ArgumentError for a bad value. Opens and touches nothing.
using Parser = std::optional<Request> (*)(const std::vector<const char*>& words);

constexpr std::size_t anyNumber = std::numeric_limits<std::size_t>::max();

// A catalogue command.
Request onCatalogue(std::function<int(SampleLibrary& library)> run) {
    return Request{[run = std::move(run)](SampleLibrary& library, const std::string&) { return run(library); },
                   std::nullopt, std::nullopt};
}

// An archive command that works on scanId.
Request onScan(std::int64_t scanId, std::function<int(const std::string& databasePath)> run) {
    return Request{
        [run = std::move(run)](SampleLibrary&, const std::string& databasePath) { return run(databasePath); },
        std::nullopt, scanId};
}

// One row per command: its name, its arguments as the usage text shows them,
// the word counts it takes and its parser. The usage text and the dispatch
// both read this table.
struct Command {
    std::string_view name;
    std::string_view arguments;
    std::size_t minimumWords;
    std::size_t maximumWords;
    Parser parse;
};

constexpr Command commands[] = {
    {"index", "<directory>", 1, 1,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         const std::string directory = w[0];
         return onCatalogue([directory](SampleLibrary& library) {
             return runIndex(library, directory.c_str(), ProvenancePolicy::OriginalOnly);
         });
     }},
    {"index-review", "<directory>", 1, 1,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         const std::string directory = w[0];
         return onCatalogue([directory](SampleLibrary& library) {
             return runIndex(library, directory.c_str(), ProvenancePolicy::OriginalAndReview);
         });
     }},
    {"search", "[--include-full-mixes] <query>", 1, 2,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         if (w.size() == 2 && std::string_view(w[0]) != "--include-full-mixes") return std::nullopt;
         const bool includeFullMixes = w.size() == 2;
         const std::string query = w.back();
         return onCatalogue(
             [query, includeFullMixes](SampleLibrary& library) { return runSearch(library, query, includeFullMixes); });
     }},
    {"audit", "<original|review|imported>", 1, 1,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         const AudioProvenance provenance = parseAuditProvenance(w[0]);
         return onCatalogue([provenance](SampleLibrary& library) { return runAudit(library, provenance); });
     }},
    {"export", "<id> <directory>", 2, 2,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         const std::string id = w[0];
         const std::string directory = w[1];
         return onCatalogue([id, directory](SampleLibrary& library) { return runExport(library, id, directory); });
     }},
    {"preflight", "[--max-entries N] [--max-seconds N] <root>...", 0, anyNumber,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         const PreflightRequest request = parsePreflight(w);
         return Request{
             [request](SampleLibrary&, const std::string& databasePath) { return runPreflight(databasePath, request); },
             request.roots, std::nullopt};
     }},
    {"preflight-report", "<scan-id> <destination.tsv>", 2, 2,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         const std::int64_t scanId = parseScanId("preflight-report", w[0]);
         const std::string destination = w[1];
         return onScan(scanId, [scanId, destination](const std::string& databasePath) {
             return runPreflightReport(databasePath, scanId, destination);
         });
     }},
    {"enrich", "<scan-id>", 1, 1,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         const std::int64_t scanId = parseScanId("enrich", w[0]);
         return onScan(scanId, [scanId](const std::string& databasePath) { return runEnrich(databasePath, scanId); });
     }},
    {"hash", "<scan-id> [--all-audio] [--max-files N] [--max-bytes N] [--max-seconds N]", 1, anyNumber,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         // The scan id is read first, so a bad one is reported before a bad option.
         const std::int64_t scanId = parseScanId("hash", w[0]);
         ArchiveHashOptions options;
         parseArchiveOptions(w, 1, options, "unknown hash option: ");
         return onScan(scanId, [scanId, options](const std::string& databasePath) {
             return runHash(databasePath, scanId, options);
         });
     }},
    {"dedup-report", "<scan-id> <destination.tsv>", 2, 2,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         const std::int64_t scanId = parseScanId("dedup-report", w[0]);
         const std::string destination = w[1];
         return onScan(scanId, [scanId, destination](const std::string& databasePath) {
             return runDedupReport(databasePath, scanId, destination);
         });
     }},
    {"plan", "<scan-id> <library-root> <report.tsv>", 3, 3,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         const std::int64_t scanId = parseScanId("plan", w[0]);
         const std::string libraryRoot = w[1];
         const std::string reportPath = w[2];
         return onScan(scanId, [scanId, libraryRoot, reportPath](const std::string& databasePath) {
             return runPlan(databasePath, scanId, libraryRoot, reportPath);
         });
     }},
    {"copy", "<scan-id> <library-root> [--max-files N] [--max-bytes N] [--max-seconds N]", 2, anyNumber,
     [](const std::vector<const char*>& w) -> std::optional<Request> {
         const std::int64_t scanId = parseScanId("copy", w[0]);
         ArchiveCopyOptions options;
         parseArchiveOptions(w, 2, options, "unknown copy option: ");
         const std::string libraryRoot = w[1];
         return onScan(scanId, [scanId, libraryRoot, options](const std::string& databasePath) {
             return runCopy(databasePath, scanId, libraryRoot, options);
         });
     }},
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

    // The command line is read whole, and the database's place checked,
    // before the catalogue is opened: opening creates the file, its folder
    // and its journal, which a mistyped command must not leave behind, and
    // writes beside the database, which must not happen inside a root.
    std::optional<Request> request;
    try {
        if (command != nullptr) request = command->parse(words);
        if (!request) {
            printUsage();
            return 2;
        }
        if (request->preflightRoots) {
            requirePreflightDatabaseOutsideRoots(databasePath, *request->preflightRoots);
        } else if (request->scan) {
            requireDatabaseOutsideScanRoots(databasePath, *request->scan);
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

    int status = 0;
    try {
        status = request->run(library, databasePath);
    } catch (const std::exception& error) {
        printError(error.what());
        status = 1;
    }
    if (!out.finish()) status = 1;
    return status;
}
