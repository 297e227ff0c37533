// A caller's walk along the foundry's road, from a finished archive scan to
// an exported pack with an imported review:
//
//   foundry_road [--max-import-files 100] [--max-analysis-files 100]
//                [--max-analysis-bytes 4294967296] [--max-analysis-seconds 600]
//                [--max-seconds-per-file 60] CATALOGUE SCAN_ID ARCHIVE_ROOT WORK_FOLDER
//
// CATALOGUE is the tool's database after `preflight ARCHIVE_ROOT`,
// `enrich SCAN_ID` and `hash SCAN_ID --all-audio`. The foundry's store, the
// renders, the pack and the filled-in review sheet go to WORK_FOLDER, which
// must lie outside ARCHIVE_ROOT (and the archive outside WORK_FOLDER/Derived,
// the output root), compared by the identity of each folder up the path, so
// that a link or a second mount of the archive counts as the archive; the
// archive is only read, and a work folder that breaks this, or holds a link
// where the road puts a file or folder of its own, is refused before
// anything is created. Run again on the same work folder, it never changes a
// pack it exported: it analyses the next files and packs the best of the
// candidates they give into a new pack, or, with nothing new, says so and
// stops; a pack an earlier run left unexported it finishes first. The
// options bound the import (the audio files one project may hold) and the
// analysis run (files, bytes and seconds of the run, seconds of audio read
// per file); the numbers above are their defaults. Prints one line per
// step; on a failure prints why and exits with 1; a usage error exits with 2.

#include <tarq/Archive.h>
#include <tarq/FileDigest.h>
#include <tarq/Foundry.h>
#include <tarq/Version.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* usage =
    "usage: foundry_road [--max-import-files 100] [--max-analysis-files 100] [--max-analysis-bytes 4294967296] "
    "[--max-analysis-seconds 600] [--max-seconds-per-file 60] CATALOGUE SCAN_ID ARCHIVE_ROOT WORK_FOLDER\n"
    "(each limit is shown with its default)\n";

// What the road is bounded by: the import's ceiling on a project's audio
// files, and the analysis run's limits.
struct RoadLimits {
    std::uint64_t importFiles = 100;
    tarq::AnalysisLimits analysis{.maximumFiles = 100,
                                  .maximumBytes = std::uint64_t{1} << 32,
                                  .maximumDurationMs = 600000,
                                  .maximumAnalysisSeconds = 60.0};
};

// Why a scan can hold no project, in the words of the archive's grouping
// (`enrich`).
constexpr const char* noProject =
    "the scan has no project: projects come only from DAW session files in the scanned folders. A folder that "
    "holds a session file (.aaf .als .cpr .flp .npr .omf .ptf .ptx .reason .rpp .sesx .song) or a session package "
    "(.band .dpdoc .logic .logicx) is a project, and the WAV and AIFF files beside that session or up to eight "
    "folders below it are its audio";

// The calls that report a failure by their result keep its text as the
// handle's last error; the rest throw it.
void check(bool done, const tarq::SampleFoundry& foundry, const std::string& step) {
    if (done) return;
    const std::string error = foundry.lastError();
    throw std::runtime_error(step + ": " + (error.empty() ? "failed, and the library kept no reason" : error));
}

// A folder's identity: the device and inode that stat() gives, after links.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return Identity{status.st_dev, status.st_ino};
}

// The longest leading part of path that exists, with its links resolved.
fs::path existingPart(const fs::path& path) {
    fs::path part = fs::weakly_canonical(path);
    while (!identityOf(part) && part.has_relative_path()) part = part.parent_path();
    return part;
}

// folder is path itself or one of the folders up its path, by identity:
// a bind mount or a link that reaches folder counts, whatever its text.
bool holds(const Identity& folder, const fs::path& path) {
    for (fs::path up = existingPart(path);; up = up.parent_path()) {
        if (identityOf(up) == folder) return true;
        if (!up.has_relative_path()) return false;
    }
}

// What the road makes at a path: the work folder (which may be a link to a
// folder), or a folder or file of its own inside it.
enum class Entry { WorkFolder, Folder, File };

// Refuses a link where the road would create or write an entry of its own:
// what it makes it never makes through a link. A name below the part of the
// path that exists is a link that leads nowhere; a file of the road's with a
// second name could be a file of the archive.
void refuseLinks(const fs::path& path, Entry entry) {
    const fs::path normal = fs::absolute(path).lexically_normal();
    struct stat status {};
    if (::lstat(normal.c_str(), &status) == 0) {
        const bool link = S_ISLNK(status.st_mode);
        if (link && (entry != Entry::WorkFolder || !identityOf(normal))) {
            throw std::runtime_error(normal.string() +
                                     " is a link: the road creates and writes its own files and folders only where "
                                     "no link stands; remove it or give another work folder");
        }
        if (entry == Entry::File && S_ISREG(status.st_mode) && status.st_nlink > 1) {
            throw std::runtime_error(normal.string() +
                                     " has a second name (a hard link), perhaps in the archive: the road writes "
                                     "only files of its own; remove it or give another work folder");
        }
        return;
    }
    for (fs::path up = normal.parent_path(); up.has_relative_path(); up = up.parent_path()) {
        if (identityOf(up)) return;
        if (::lstat(up.c_str(), &status) == 0) {
            throw std::runtime_error(up.string() +
                                     " is a link that leads nowhere: give a work folder whose path holds no such link");
        }
    }
}

// The names beside the store that SQLite and the foundry create.
constexpr const char* storeSideFiles[] = {"-wal", "-shm", "-journal", "-runs"};

// Refuses, before anything is created, a work folder that would put a file
// of the road under the archive (which is only read), an output root that
// holds the archive (roots the foundry refuses as not disjoint), or a link
// where the road creates a file or folder of its own.
void requireApart(const fs::path& archive, const fs::path& work) {
    const std::optional<Identity> archiveRoot = identityOf(archive);
    if (!archiveRoot) {
        const int error = errno;
        throw std::runtime_error("cannot read the archive root " + archive.string() + ": " + std::strerror(error));
    }
    const fs::path archiveText = fs::canonical(archive);
    const fs::path derived = work / "Derived";
    const fs::path store = work / "foundry.sqlite";
    refuseLinks(work, Entry::WorkFolder);
    for (const fs::path& folder : {derived, derived / "Packs", derived / "Rendered Assets"}) {
        refuseLinks(folder, Entry::Folder);
    }
    std::vector<fs::path> files{store, work / "review.tsv"};
    for (const char* suffix : storeSideFiles) files.push_back(store.string() + suffix);
    for (const fs::path& file : files) refuseLinks(file, Entry::File);
    for (const fs::path& written : {work, derived, derived / "Packs", store, work / "review.tsv"}) {
        if (holds(*archiveRoot, written)) {
            throw std::runtime_error("the work folder " + work.string() +
                                     (written == work ? " lies" : " puts " + written.string()) +
                                     " inside the archive root " + archiveText.string() +
                                     ", which is only read: give a work folder outside it");
        }
    }
    const std::optional<Identity> output = identityOf(derived);
    if (output && holds(*output, archive)) {
        throw std::runtime_error(
            "the archive root " + archiveText.string() + " lies inside the output root " + derived.string() +
            " of the work folder: the foundry's writable and source "
            "roots must be disjoint: give a work folder whose Derived folder does not hold the archive");
    }
}

// A descriptor closed when it goes.
struct OwnedDescriptor {
    int fd = -1;
    explicit OwnedDescriptor(int descriptor) : fd(descriptor) {}
    ~OwnedDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
};

// Opens (creating when missing) a file of the road's own, never through a
// link, and refuses anything but a regular file of one name.
OwnedDescriptor openOwnFile(const fs::path& path, int access, const char* what) {
    OwnedDescriptor file(::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) {
        const int error = errno;
        throw std::runtime_error("cannot create or open the " + std::string(what) + " " + path.string() + ": " +
                                 (error == ELOOP ? std::string("it is a link") : std::strerror(error)));
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        throw std::runtime_error("the " + std::string(what) + " " + path.string() +
                                 " is not a regular file of one name: give another work folder");
    }
    return file;
}

// Writes text as the whole content of a file of the road's own.
void writeOwnFile(const fs::path& path, const std::string& text, const char* what) {
    const OwnedDescriptor file = openOwnFile(path, O_WRONLY, what);
    const auto failed = [&] {
        return std::runtime_error("cannot write the " + std::string(what) + " " + path.string() + ": " +
                                  std::strerror(errno));
    };
    if (::ftruncate(file.fd, 0) != 0) throw failed();
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw failed();
        written += static_cast<std::size_t>(n);
    }
}

// What this run's imports put in each lane, over every project.
struct ImportTotals {
    std::uint64_t audio = 0;
    std::uint64_t original = 0;
    std::uint64_t review = 0;
    std::uint64_t importedLane = 0;
};

std::string count(std::uint64_t value, const char* one, const char* many) {
    return std::to_string(value) + " " + (value == 1 ? one : many);
}

// Appends ", " and part to text when value is not zero.
void addPart(std::string& text, std::uint64_t value, const std::string& part) {
    if (value == 0) return;
    if (!text.empty()) text += ", ";
    text += part;
}

// Why a run analysed no file, from its summary, this run's imports and the
// jobs as the store holds them.
std::string whyNothingAnalysed(const tarq::AnalysisRunSummary& run, const ImportTotals& imported,
                               const tarq::AnalysisProgress& progress) {
    using State = tarq::AnalysisJobState;
    const auto jobs = [&](State state) { return progress.jobsByState[static_cast<std::size_t>(state)]; };
    if (run.attempted == 0 && !run.error.empty()) return run.error; // the run's own failure
    std::string why;
    if (run.attempted > 0) {
        why = "of the " + count(run.attempted, "file it took", "files it took") + ", ";
        std::string parts;
        addPart(parts, run.provenanceRejected, count(run.provenanceRejected, "is", "are") + " not original material");
        addPart(parts, run.rejected, count(run.rejected, "was", "were") + " refused by the role or quality gate");
        addPart(parts, run.offline, count(run.offline, "lies", "lie") + " on an offline root");
        addPart(parts, run.failed, count(run.failed, "failed", "failed"));
        why += parts.empty() ? "none reached candidate storage" : parts;
    } else if (imported.audio == 0) {
        why = "the scan's projects hold no audio file to import (only hashed, supported audio linked to a project "
              "is imported)";
    } else if (imported.original == 0) {
        why = "of " + count(imported.audio, "audio file", "audio files") + " imported, none is original material";
        std::string parts;
        addPart(parts, imported.review,
                count(imported.review, "is", "are") +
                    " held for provenance review at import (a reviewer confirms ownership first)");
        addPart(parts, imported.importedLane,
                count(imported.importedLane, "is", "are") + " imported or vendor material");
        if (!parts.empty()) why += ": " + parts;
    } else if (jobs(State::HashVerified) + jobs(State::EligibilityPending) + jobs(State::AnalysisPending) +
                   jobs(State::Analyzing) + jobs(State::Failed) + jobs(State::SourceOffline) ==
               0) {
        why = "every file of the original lane is analysed already";
        if (imported.review > 0) {
            why += "; " + count(imported.review, "is", "are") + " held for provenance review at import";
        }
    } else {
        why = "no job was ready for analysis";
        std::string parts;
        addPart(parts, jobs(State::Analyzing),
                count(jobs(State::Analyzing), "is", "are") + " being analysed by another run");
        addPart(parts, jobs(State::Failed),
                count(jobs(State::Failed), "has failed and is", "have failed and are") + " not retried");
        addPart(parts, jobs(State::SourceOffline),
                count(jobs(State::SourceOffline), "lies", "lie") + " on an offline root");
        const std::uint64_t waiting =
            jobs(State::HashVerified) + jobs(State::EligibilityPending) + jobs(State::AnalysisPending);
        addPart(parts, waiting,
                count(waiting, "waits", "wait") + " but none was taken (a root offline, or tried three times)");
        if (!parts.empty()) why += ": " + parts;
    }
    if (!run.stopReason.empty()) why += "; the run stopped: " + run.stopReason;
    if (!run.error.empty()) why += "; last failure: " + run.error;
    return why;
}

// The pack's blank review sheet with the first item kept and every other one
// rejected; each line's first two fields (candidate, file) stay as sealed.
std::string filledReviewSheet(const fs::path& templatePath) {
    std::ifstream in(templatePath);
    std::string line;
    std::getline(in, line);
    std::string sheet = line + "\n";
    for (bool first = true; std::getline(in, line); first = false) {
        const std::size_t id = line.find('\t');
        const std::size_t file = line.find('\t', id + 1);
        sheet += line.substr(0, file) + (first ? "\tkeep\t5\t4\tuse it\n" : "\treject\t2\t3\ttoo busy\n");
    }
    return sheet;
}

// Imports every project of the scan, by its path as the archive lists it,
// and adds up the lanes.
void importScan(tarq::SampleFoundry& foundry, const std::string& catalogue, std::int64_t scanId,
                const RoadLimits& limits, ImportTotals& totals) {
    bool any = false;
    for (const tarq::ArchiveProject& listed : tarq::archiveProjects(catalogue, scanId)) {
        const tarq::ArchiveImportSummary imported =
            foundry.importArchiveProject(catalogue, scanId, listed.projectPath, limits.importFiles);
        if (!imported.error.empty()) {
            std::string error = "import " + listed.projectPath + ": " + imported.error;
            if (listed.audioCount > limits.importFiles) {
                error += " (raise it with --max-import-files)";
            }
            throw std::runtime_error(error);
        }
        std::cout << "imported project \"" << imported.projectName << "\": " << imported.imported << " of "
                  << imported.examined << " audio files\n";
        totals.audio += imported.examined;
        totals.original += imported.original;
        totals.review += imported.review;
        totals.importedLane += imported.provenanceRejected;
        any = true;
    }
    if (!any) throw std::runtime_error(noProject);
}

// Every pack of the store, with its items.
std::vector<tarq::SamplePack> storedPacks(const tarq::SampleFoundry& foundry) {
    std::vector<tarq::SamplePack> packs =
        foundry.packs(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!foundry.lastError().empty()) throw std::runtime_error("packs: " + foundry.lastError());
    return packs;
}

// A pack an earlier run sealed: a folder was published for it, whatever
// state the store gives it since. The road never changes such a pack.
bool sealed(const tarq::SamplePack& pack) { return !pack.exportPath.empty(); }

// Calls visit with every stored candidate, best first, until it returns
// false.
template <typename Visit>
void eachCandidate(const tarq::SampleFoundry& foundry, Visit visit) {
    constexpr std::uint64_t page = 500;
    for (std::uint64_t offset = 0;; offset += page) {
        const std::vector<tarq::FoundryCandidate> some = foundry.candidates("", std::nullopt, page, offset);
        if (!foundry.lastError().empty()) throw std::runtime_error("candidates: " + foundry.lastError());
        for (const tarq::FoundryCandidate& candidate : some) {
            if (!visit(candidate)) return;
        }
        if (some.size() < page) return;
    }
}

std::set<std::string> candidateIds(const tarq::SampleFoundry& foundry) {
    std::set<std::string> ids;
    eachCandidate(foundry, [&](const tarq::FoundryCandidate& candidate) {
        ids.insert(candidate.id);
        return true;
    });
    return ids;
}

// Analyses within bounds and says what it did; a run that analyses nothing
// says why.
tarq::AnalysisRunSummary analyse(tarq::SampleFoundry& foundry, const RoadLimits& limits, const ImportTotals& imported,
                                 std::string& nothing) {
    const tarq::AnalysisRunSummary analysed = foundry.runAnalysis(limits.analysis);
    if (analysed.analyzed > 0) {
        std::cout << "analysed " << analysed.analyzed << " files into " << analysed.candidates << " candidates\n";
    } else {
        nothing = whyNothingAnalysed(analysed, imported, foundry.analysisProgress());
        std::cout << "analysed nothing new: " << nothing << "\n";
    }
    return analysed;
}

// What this run packs: the candidates and their pack.
struct Choice {
    std::vector<tarq::FoundryCandidate> candidates;
    tarq::SamplePack pack;
};

// A pack an earlier run made and left before its export, taken up again
// with its own items, unless a review has rejected one of them since.
std::optional<Choice> unfinishedPack(const tarq::SampleFoundry& foundry, const std::vector<tarq::SamplePack>& packs) {
    for (const tarq::SamplePack& pack : packs) {
        if (sealed(pack) || pack.state == tarq::PackState::Archived || pack.items.empty()) continue;
        Choice choice{{}, pack};
        for (const tarq::PackItem& item : pack.items) {
            const std::optional<tarq::FoundryCandidate> candidate = foundry.candidate(item.candidateId);
            if (!candidate) throw std::runtime_error("candidate " + item.candidateId + ": " + foundry.lastError());
            if (candidate->state == tarq::CandidateState::Rejected) {
                throw std::runtime_error("the pack \"" + pack.name + "\" that an earlier run left unexported holds " +
                                         "the candidate " + candidate->id + ", which a review rejected since, " +
                                         "so the pack cannot be approved: give another work folder");
            }
            choice.candidates.push_back(*candidate);
        }
        std::cout << "going on with the pack \"" << pack.name << "\" that an earlier run left unexported ("
                  << count(choice.candidates.size(), "item", "items") << ")\n";
        return choice;
    }
    return std::nullopt;
}

// The two best candidates that no pack holds and no review rejected; once a
// pack is sealed, only those this run's analysis added (earlier holds the
// ids stored before it).
std::vector<tarq::FoundryCandidate> bestNew(const tarq::SampleFoundry& foundry,
                                            const std::vector<tarq::SamplePack>& packs,
                                            const std::optional<std::set<std::string>>& earlier) {
    std::set<std::string> packed;
    for (const tarq::SamplePack& pack : packs) {
        for (const tarq::PackItem& item : pack.items) packed.insert(item.candidateId);
    }
    std::vector<tarq::FoundryCandidate> best;
    eachCandidate(foundry, [&](const tarq::FoundryCandidate& candidate) {
        const bool open = candidate.state == tarq::CandidateState::Proposed ||
                          candidate.state == tarq::CandidateState::Review ||
                          candidate.state == tarq::CandidateState::Approved;
        if (open && !packed.contains(candidate.id) && !(earlier && earlier->contains(candidate.id))) {
            best.push_back(candidate);
        }
        return best.size() < 2;
    });
    return best;
}

// Why a first pack has no candidate to hold.
std::string whyNoCandidate(const tarq::SampleFoundry& foundry, const tarq::AnalysisRunSummary& analysed,
                           const std::string& nothing) {
    std::uint64_t stored = 0;
    std::uint64_t rejected = 0;
    eachCandidate(foundry, [&](const tarq::FoundryCandidate& candidate) {
        ++stored;
        if (candidate.state == tarq::CandidateState::Rejected) ++rejected;
        return true;
    });
    if (stored == 0 && !nothing.empty()) return "analysis: nothing analysed and no candidate stored: " + nothing;
    if (stored == 0) {
        return "candidates: the analysis of " + count(analysed.analyzed, "file", "files") + " proposed none";
    }
    return "candidates: none of the " + count(stored, "stored candidate", "stored candidates") +
           " may enter a new pack: " + std::to_string(rejected) +
           " rejected, the others in a pack already or in no open review state";
}

// The projects the candidates come from, each once, best first.
std::vector<std::string> projectsOf(const std::vector<tarq::FoundryCandidate>& candidates) {
    std::vector<std::string> names;
    for (const tarq::FoundryCandidate& candidate : candidates) {
        std::string name = candidate.projectName;
        if (name.empty()) name = fs::path(candidate.projectPath).filename().string();
        if (name.empty()) name = "Untitled project";
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

// Names joined as a sentence does: "A", "A and B", "A, B and C", each
// between quote and quote when quoted.
std::string joined(const std::vector<std::string>& names, bool quoted) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += quoted ? "\"" + names[i] + "\"" : names[i];
    }
    return text;
}

// At most limit bytes of text, cut before a UTF-8 continuation byte.
std::string cut(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// What a pack of these projects is called before " Samples": their names,
// or the first and how many more, short enough that the pack's folder name
// (at most 120 bytes) keeps the number of a later pack.
std::string packTitle(const std::vector<std::string>& projects) {
    constexpr std::size_t longest = 96;
    const std::string all = joined(projects, false);
    if (all.size() <= longest) return all;
    if (projects.size() == 1) return cut(all, longest);
    const std::string more = " and " + count(projects.size() - 1, "more project", "more projects");
    return cut(projects.front(), longest - more.size()) + more;
}

// The first of "<title> Samples", "<title> Samples 2", ... that no pack with
// items holds and whose folder is not yet under packsFolder.
std::string freePackName(const std::string& title, const std::vector<tarq::SamplePack>& packs,
                         const fs::path& packsFolder) {
    for (std::uint64_t n = 1; n <= 10000; ++n) {
        const std::string name = title + " Samples" + (n == 1 ? "" : " " + std::to_string(n));
        const auto taken = [&](const tarq::SamplePack& pack) {
            return pack.name == name &&
                   (sealed(pack) || !pack.items.empty() || pack.state == tarq::PackState::Archived);
        };
        std::error_code error;
        if (std::none_of(packs.begin(), packs.end(), taken) &&
            !fs::exists(fs::symlink_status(packsFolder / tarq::safeComponent(name), error))) {
            return name;
        }
    }
    throw std::runtime_error("no free pack name: \"" + title + " Samples\" and its numbers up to 10000 are taken in " +
                             packsFolder.string());
}

// A run that finds nothing new to pack stops here, leaving every sealed
// pack as it stands.
void stopWithNothingNew(const tarq::AnalysisRunSummary& analysed, const std::vector<tarq::SamplePack>& packs) {
    std::cout << "nothing new to pack: "
              << (analysed.analyzed == 0
                      ? std::string("this run analysed no new file")
                      : "the " + count(analysed.analyzed, "file", "files") + " this run analysed gave no new candidate")
              << "; the packs exported before stay as they are\n";
    for (const tarq::SamplePack& pack : packs) {
        if (sealed(pack)) std::cout << "kept pack \"" << pack.name << "\" as exported to " << pack.exportPath << "\n";
    }
}

int walk(const std::string& catalogue, std::int64_t scanId, const fs::path& archive, const fs::path& work,
         const RoadLimits& limits) {
    std::cout << "tarq " << tarq::versionString << "\n";
    requireApart(archive, work);
    const fs::path derived = work / "Derived";
    fs::create_directories(derived / "Packs");

    // Open the store, created here so that it is never made through a link,
    // and register the two roots, each pinned to the volume it lies on. A
    // store of an earlier run keeps both.
    const fs::path store = work / "foundry.sqlite";
    openOwnFile(store, O_RDONLY, "store");
    tarq::SampleFoundry foundry(store.string());
    check(foundry.valid(), foundry, "open");
    foundry.registerSourceRoot("Archive", archive.string(), tarq::observedVolumeUuid(archive.string()),
                               tarq::SourceRootRole::ArchiveCorpus, true, "archive", {});
    const std::string derivedVolume = tarq::observedVolumeUuid(derived.string());
    foundry.registerSourceRoot("Derived", derived.string(), derivedVolume, tarq::SourceRootRole::DerivedOutput, false,
                               "", {});
    std::cout << "opened " << store.string() << " with 2 roots\n";

    ImportTotals imported;
    importScan(foundry, catalogue, scanId, limits, imported);

    // A pack once exported is never changed: a later run finishes a pack an
    // earlier one left unexported, or packs what its own analysis found into
    // a new pack, or stops.
    const std::vector<tarq::SamplePack> packs = storedPacks(foundry);
    const bool anySealed = std::any_of(packs.begin(), packs.end(), sealed);
    std::optional<std::set<std::string>> earlier;
    if (anySealed) earlier = candidateIds(foundry);
    std::string nothing;
    const tarq::AnalysisRunSummary analysed = analyse(foundry, limits, imported, nothing);
    std::optional<Choice> choice = unfinishedPack(foundry, packs);
    if (!choice) {
        choice = Choice{bestNew(foundry, packs, earlier), {}};
        if (choice->candidates.empty()) {
            if (!anySealed) throw std::runtime_error(whyNoCandidate(foundry, analysed, nothing));
            stopWithNothingNew(analysed, packs);
            return 0;
        }
        // Named after the project its items come from, or all of them.
        const std::vector<std::string> projects = projectsOf(choice->candidates);
        const std::string project = joined(projects, false);
        const std::string name = freePackName(packTitle(projects), packs, derived / "Packs");
        choice->pack = foundry.createPack(name, "The Artist", project, "", "");
        std::cout << "packing " << count(choice->candidates.size(), "candidate", "candidates") << " of "
                  << (projects.size() == 1 ? "the project " : std::to_string(projects.size()) + " projects, ")
                  << joined(projects, true) << (projects.size() == 1 ? "" : ",") << " into the pack \"" << name
                  << "\"\n";
    }
    const tarq::SamplePack& pack = choice->pack;

    // The candidates: approved, rendered durably and gathered into the pack.
    // Rights belong to the recording, not to a cut of it: each recording is
    // declared the artist's own once, however many of the candidates come
    // from it, and not again where an earlier run did (the same decision
    // twice within a second is refused). A pack taken up again finds the
    // earlier renders.
    std::set<std::string> decided;
    for (const tarq::FoundryCandidate& candidate : choice->candidates) {
        if (candidate.rightsState != tarq::RightsState::OwnedOriginal && decided.insert(candidate.assetId).second) {
            check(foundry.setCandidateRights(candidate.id, tarq::RightsState::OwnedOriginal, 0.95,
                                             "recorded by the artist"),
                  foundry, "rights");
        }
        if (candidate.state != tarq::CandidateState::Approved) {
            check(foundry.setCandidateState(candidate.id, tarq::CandidateState::Approved), foundry, "approve");
        }
        const tarq::RenderedAsset render = foundry.renderCandidate(candidate.id, "", true, false);
        check(foundry.addCandidateToPack(pack.id, candidate.id, render.id), foundry, "add to pack");
        std::cout << "approved and rendered " << tarq::candidateTypeName(candidate.candidateType) << " " << candidate.id
                  << " to " << render.path << "\n";
    }
    check(foundry.setPackState(pack.id, tarq::PackState::Approved), foundry, "approve pack");

    // Export the sealed, shareable pack.
    const tarq::PackExportSummary exported =
        foundry.exportPack(pack.id, (derived / "Packs").string(), derivedVolume, false);
    std::cout << "exported " << exported.itemCount << (exported.shareable ? " shareable" : "") << " items to "
              << exported.exportPath << "\n";

    // A reviewer's answers on the sheet the pack ships, written over the
    // sheet of an earlier run's pack (whose answers the store holds).
    const fs::path response = work / "review.tsv";
    writeOwnFile(response, filledReviewSheet(fs::path(exported.exportPath) / "Documentation" / "REVIEW_TEMPLATE.tsv"),
                 "review sheet");
    const tarq::PackReviewImportSummary review = foundry.importPackReviewResponse(pack.id, response.string());
    const tarq::PackReviewProgress progress = foundry.packReviewProgress(pack.id, "");
    std::cout << "imported review: " << review.keptRows << " kept, " << review.rejectedRows << " rejected; "
              << progress.reviewedItems << " of " << progress.totalItems << " items reviewed\n";
    return 0;
}

// A positive whole number written in plain decimal digits, the whole text,
// read locale-free.
template <typename Number>
std::optional<Number> positive(std::string_view text) {
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

// A usage error: what is wrong, for the line above the usage text (empty
// when the usage text says it all).
struct UsageError {
    std::string what;
};

// Takes the options before the four arguments into limits; throws UsageError.
void readOptions(std::vector<std::string_view>& arguments, RoadLimits& limits) {
    constexpr auto maximumSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    constexpr std::string_view names[] = {"--max-import-files", "--max-analysis-files", "--max-analysis-bytes",
                                          "--max-analysis-seconds", "--max-seconds-per-file"};
    const auto known = [&](std::string_view name) {
        for (const std::string_view option : names) {
            if (name == option) return true;
        }
        return false;
    };
    while (arguments.size() > 4 && arguments.front().starts_with("--")) {
        const std::string_view name = arguments[0];
        if (!known(name)) throw UsageError{"unknown option " + std::string(name)};
        const std::optional<std::uint64_t> value = positive<std::uint64_t>(arguments[1]);
        if (!value) {
            throw UsageError{std::string(name) + " takes a positive whole number, not \"" + std::string(arguments[1]) +
                             "\""};
        }
        if (name == "--max-import-files") {
            limits.importFiles = *value;
        } else if (name == "--max-analysis-files") {
            limits.analysis.maximumFiles = *value;
        } else if (name == "--max-analysis-bytes") {
            limits.analysis.maximumBytes = *value;
        } else if (name == "--max-analysis-seconds") {
            if (*value > maximumSeconds) {
                throw UsageError{std::string(name) + " is at most " + std::to_string(maximumSeconds)};
            }
            limits.analysis.maximumDurationMs = static_cast<std::int64_t>(*value) * 1000;
        } else {
            limits.analysis.maximumAnalysisSeconds = static_cast<double>(*value);
        }
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (!arguments.empty() && arguments.front().starts_with("--") && !known(arguments.front())) {
        throw UsageError{"unknown option " + std::string(arguments.front())};
    }
    if (arguments.size() != 4 || arguments.front().starts_with("--")) throw UsageError{};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    RoadLimits limits;
    std::int64_t scanId = 0;
    try {
        readOptions(arguments, limits);
        const std::optional<std::int64_t> scan = positive<std::int64_t>(arguments[1]);
        if (!scan) throw UsageError{"SCAN_ID is a positive whole number, not \"" + std::string(arguments[1]) + "\""};
        scanId = *scan;
    } catch (const UsageError& error) {
        if (!error.what.empty()) std::cerr << "foundry_road: " << error.what << "\n";
        std::cerr << usage;
        return 2;
    }
    try {
        return walk(std::string(arguments[0]), scanId, fs::absolute(arguments[2]), fs::absolute(arguments[3]), limits);
    } catch (const std::exception& error) {
        std::cerr << "foundry_road: " << error.what() << "\n";
        return 1;
    }
}
