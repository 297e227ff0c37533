// exportRecord end to end: a real index run, the installed file checked with
// sha256sum and read back by sox against the source range, adoption of an
// identical file, conflicts, refused sources and destinations, and the
// install and sync failures of the platform seam. No partial file survives.

#include "ExportFiles.h"
#include "IndexRunSupport.h"
#include "SearchTestSupport.h"
#include "platform/os/Env.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarq::test {

namespace {

using tarq::LibraryRecord;
using tarq::SampleLibrary;
namespace fs = std::filesystem;

// Looks at names alone: rfind with position 0 matches just at the start, so a name that carries
// the prefix further in does not count.
bool hasPartial(const fs::path& folder) {
    for (const std::string& name : folderListing(folder))
        if (name.rfind(".tarq-export-partial-v1-", 0) == 0) return true;
    return false;
}

// sox's own reading of a file's samples (or of a frame range of it) as
// little-endian 32-bit floats, through Python to compare or scale them; the
// gain is worked out again from sox's samples.
const char* comparer = R"py(
import math, struct, subprocess, sys
def floats(path, start=None, count=None):
    command = ['sox', path, '-t', 'raw', '-e', 'floating-point', '-b', '32', '-L', '-']
    if start is not None:
        command += ['trim', '%ds' % start, '%ds' % count]
    data = subprocess.run(command, check=True, capture_output=True).stdout
    return struct.unpack('<%df' % (len(data) // 4), data)
source, exported = sys.argv[1], sys.argv[4]
start, count, normalize = int(sys.argv[2]), int(sys.argv[3]), sys.argv[5] == '1'
expected = floats(source, start, count)
if normalize:
    peak = max(abs(x) for x in expected)
    total = 0.0
    for x in expected:
        total += x * x
    rms = math.sqrt(total / max(1, len(expected)))
    gain = min(10 ** -0.9 / rms, 10 ** -0.05 / peak, 4.0)
    expected = [struct.unpack('<f', struct.pack('<f', x * gain))[0] for x in expected]
got = floats(exported)
# sox carries samples as 32-bit integers: a scaled file matches to that precision.
tolerance = 1e-6 if normalize else 0.0
same = len(got) == len(expected) and all(abs(a - b) <= tolerance for a, b in zip(got, expected))
print('same' if same else 'differ %d %d' % (len(got), len(expected)))
)py";

// The fixture gives a test its own folder tree, one indexed WAV file and an open library. Members
// are built in the order written, so dir must stay first because the paths derive from it; they go
// in reverse order, so the library handle closes before dir is destroyed.
struct Export : ::testing::Test {
    SessionTempDir dir;
    fs::path root = dir.path / "Music";
    // The folder name has spaces and parentheses on purpose: the export must turn it into
    // "Night-Drive-take-2" in the file name, and the 120bpm of the file name comes back as
    // "120BPM".
    fs::path source = root / "Night Drive (take 2)" / "bass 120bpm.wav";
    fs::path database = dir.path / "catalogue.sqlite";
    // Optional so that a test can close the handle before it forks or changes the owner of the
    // tree, and open a new one with emplace.
    std::optional<SampleLibrary> library;
    // The record that starts at frame 0; the one below is the first other record the search
    // returns.
    LibraryRecord whole;
    LibraryRecord loop;

    void SetUp() override {
        writeTone(source, 6.0, 110.0, 2);
        {
            // The indexer has a block of its own, so its handle on the database is gone before the
            // library opens the same file.
            SampleLibrary indexer(database.string());
            tarq::IndexOptions options;
            // Without loops in the index no record would start past frame 0, and the check on
            // loop.id below would stop the test.
            options.loopBars = 1;
            options.policy = tarq::ProvenancePolicy::All;
            const tarq::IndexSummary summary = indexer.indexDirectory(root.string(), options);
            // A fatal failure in SetUp keeps gtest from running the test body, so the tests may
            // use both records without checking them again.
            ASSERT_EQ(summary.failed, 0u) << summary.error;
        }
        library.emplace(database.string());
        for (const LibraryRecord& r : library->search("", 100, std::nullopt, false, true)) {
            // Several loops may come back; the empty id marks that none has been taken yet, so
            // later ones do not replace the first.
            if (r.startFrame == 0) whole = r;
            else if (loop.id.empty()) loop = r;
        }
        ASSERT_FALSE(whole.id.empty());
        ASSERT_FALSE(loop.id.empty()) << "no loop record was cut";
    }

    // Works on the database file directly, past the open library handle, which lets a test put
    // rows into states that indexing would not leave behind.
    std::string sql(const std::string& statement) { return sqliteShell(database, statement); }

    // Returns "same", or "differ" with the two sample counts. The script takes a start and a
    // length, so frames 1000 to 5000 go in as 1000 and 4000, which is 8000 floats in stereo. A raw
    // export must match exactly. For a normalized one the smallest of three gains applies: with
    // rms 0.1 and peak 0.5 they are 0.1259/0.1 = 1.26, 0.8913/0.5 = 1.78 and 4, so 1.26 is used.
    std::string compare(const LibraryRecord& record, const fs::path& exported, bool normalize) {
        return python(comparer,
                      {source.string(), std::to_string(record.startFrame),
                       std::to_string(record.endFrame - record.startFrame), exported.string(), normalize ? "1" : "0"});
    }
};

TEST_F(Export, InstallsTheRangeUnderItsContentAddressedName) {
    // Neither folder exists yet, so the export has to create the parent as well.
    const fs::path out = dir.path / "out" / "nested";
    for (const bool normalize : {false, true}) {
        for (const LibraryRecord* record : {&whole, &loop}) {
            const std::string label = record->id + (normalize ? " norm" : " raw");
            const std::string path = library->exportRecord(record->id, out.string(), normalize);
            // Taken from the finished file by a separate tool, header included, so the digest in
            // the name is checked against the bytes on disk and not against the export's own sum.
            const std::string digest = sha256sum(path);
            // The folder part is spelled out here, which tests its cleaning; the instrument part
            // goes through the program's own safeFilePart, so this test would not notice a change
            // in how that function cleans names.
            const std::string expected = "TARQ__Night-Drive-take-2__" +
                                         tarq::catalogue::safeFilePart(record->instrument) + "__120BPM__" +
                                         std::to_string(record->bars) + "bar__" + (normalize ? "norm" : "raw") + "__" +
                                         record->id + "__" + digest + ".wav";
            EXPECT_EQ(path, (out / expected).string()) << label;
            const std::uint64_t frames = record->endFrame - record->startFrame;
            // A 44-byte header, then two channels of 4-byte floats: 88,200 frames give 44 +
            // 705,600 = 705,644 bytes.
            EXPECT_EQ(fs::file_size(path), 44 + frames * 2 * 4) << label;
            std::string header;
            // soxi prints one value per option: rate, channels, samples per channel, bits and
            // encoding. They are joined with semicolons so that one comparison covers the five.
            for (const char* field : {"-r", "-c", "-s", "-b", "-e"})
                header += commandText(std::string("soxi ") + field + " " + quoted(path)) + ";";
            EXPECT_EQ(header, "44100;2;" + std::to_string(frames) + ";32;Floating Point PCM;") << label;
            EXPECT_EQ(compare(*record, path, normalize), "same") << label;
            struct stat status {};
            ASSERT_EQ(::stat(path.c_str(), &status), 0);
            // The mask keeps the set-id and sticky bits too, so a stray one of those fails the
            // test as well.
            EXPECT_EQ(status.st_mode & 07777, 0644u) << label;
        }
    }
    // Two records, raw and normalized: the four names differ in the id or in the raw/norm part, so
    // no export adopts the file of another.
    EXPECT_EQ(folderListing(out).size(), 4u);
    EXPECT_FALSE(hasPartial(out));
    EXPECT_EQ(library->lastError(), "");
}

TEST_F(Export, ASecondExportAdoptsTheIdenticalFile) {
    const fs::path out = dir.path / "out";
    // The trailing slash must not show up as a double separator in the returned path.
    const std::string first = library->exportRecord(whole.id, out.string() + "/", false);
    EXPECT_EQ(first, (out / fs::path(first).filename()).string()); // one separator
    // Inode and modification time are noted before the second export: a rename over the file would
    // change the first, a rewrite in place the second.
    struct stat before {};
    ASSERT_EQ(::stat(first.c_str(), &before), 0);
    const std::string second = library->exportRecord(whole.id, out.string(), false);
    EXPECT_EQ(fs::path(second).filename(), fs::path(first).filename());
    struct stat after {};
    ASSERT_EQ(::stat(first.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // kept, not replaced
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(folderListing(out), std::vector<std::string>{fs::path(first).filename().string()});
}

TEST_F(Export, AnythingElseUnderTheFinalNameIsAConflictAndStays) {
    // The final name holds the digest of the content, so a real export into another folder is the
    // way to learn which name to plant. The same record with the same normalize flag gives the
    // same name in whatever folder it goes to.
    const std::string name =
        fs::path(library->exportRecord(whole.id, (dir.path / "scratch").string(), true)).filename();
    const std::uint64_t size = fs::file_size(dir.path / "scratch" / name);
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> plant;
        const char* message;
    };
    // The messages show the order of the checks: type and size come first, and contents are
    // compared just for a regular file of the right size. So the first case needs exactly size
    // bytes to get that far, and the link is refused although its target holds the right bytes.
    // The FIFO also guards against a plain blocking open for reading, which would wait for a
    // writer and hang the test.
    const Case cases[] = {
        {"same size, other bytes", [&](const fs::path& p) { writeFile(p, std::string(size, 'x')); },
         "export destination exists with different content"},
        {"other size", [&](const fs::path& p) { writeFile(p, "short"); },
         "export destination exists with a different type or size"},
        {"symbolic link to the right file",
         [&](const fs::path& p) { fs::create_symlink(dir.path / "scratch" / name, p); },
         "export destination exists with a different type or size"},
        {"folder", [&](const fs::path& p) { fs::create_directories(p / "inside"); },
         "export destination exists with a different type or size"},
        {"FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "export destination exists with a different type or size"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path out = dir.path / ("planted" + std::to_string(n++));
        fs::create_directories(out);
        c.plant(out / name);
        // Path, type, size and modification time of what was planted, sorted because find promises
        // no order. The folder itself is left out with -mindepth 1: its own time may change when a
        // partial comes and goes.
        const std::string tree =
            "cd " + quoted(out.string()) + " && find . -mindepth 1 -printf '%p %y %s %T@\\n' | sort";
        const std::string planted = commandText(tree);
        EXPECT_EQ(errorOf([&] { library->exportRecord(whole.id, out.string(), true); }), c.message) << c.label;
        EXPECT_EQ(commandText(tree), planted) << c.label;
        EXPECT_FALSE(hasPartial(out)) << c.label;
    }
}

TEST_F(Export, ASourceThatIsNoLongerTheIndexedFileIsRefusedBeforeAnyWrite) {
    const fs::path out = dir.path / "out";
    struct Case {
        const char* label;
        std::function<void()> change;
        std::string message;
    };
    // Neither this query nor the updates below name a row: they rely on the fixture having indexed
    // a single source.
    const std::string stored = "SELECT device,content_digest FROM sources";
    const std::string identity = sql(stored);
    // The sqlite shell separates columns with a bar, so "2049|ab12..." splits into device 2049 and
    // digest "ab12...".
    const std::string device = identity.substr(0, identity.find('|'));
    const std::string digest = identity.substr(identity.find('|') + 1);
    // Undoes the edits to the database, not the change to the file's times. The ids can be put
    // back with lower() because the malformed case merely raised their case.
    const auto restore = [&] {
        sql("UPDATE sources SET device=" + device + ",content_digest='" + digest + "'");
        sql("UPDATE records SET id=lower(id)");
    };
    const Case cases[] = {
        {"stored digest differs", [&] { sql("UPDATE sources SET content_digest='" + std::string(64, '0') + "'"); },
         "sample source content no longer matches the indexed digest"},
        {"device 0", [&] { sql("UPDATE sources SET device=0"); },
         "sample source needs a safe identity refresh; reindex its source folder"},
        {"short digest", [&] { sql("UPDATE sources SET content_digest=substr(content_digest,2)"); },
         "sample source needs a safe identity refresh; reindex its source folder"},
        {"malformed id", [&] { sql("UPDATE records SET id=upper(id)"); },
         "sample record has an invalid stable identity; rebuild the catalog"},
        // Same bytes, new times: refused on the identity alone (last: it cannot be undone).
        {"touched", [&] { touchLater(source, 5); }, "sample source changed since indexing; reindex before export"},
    };
    for (const Case& c : cases) {
        c.change();
        // The row now holds the upper-case id, so the export must be asked for that one; the old
        // id would end in "not found" before its form was looked at.
        const std::string id =
            std::string(c.label) == "malformed id" ? sql("SELECT upper('" + whole.id + "')") : whole.id;
        EXPECT_EQ(errorOf([&] { library->exportRecord(id, out.string(), true); }), c.message) << c.label;
        // The refusal comes even before the destination folder is created.
        EXPECT_FALSE(fs::exists(out)) << c.label;
        restore();
        // Stops here if the row was not put back, since the next case would then fail for the
        // wrong reason.
        ASSERT_EQ(sql(stored), identity);
    }
    // A well-formed id without a record gets its own message, distinct from that of a malformed
    // one.
    EXPECT_EQ(errorOf([&] { library->exportRecord("0123456789abcdef", out.string(), true); }),
              "sample record not found");

    // A link in place of the source: the pinned open refuses it.
    SessionTempDir elsewhere;
    // The file still carries the new times from the last case. That the error is about the open,
    // not about a changed source, shows that the open comes before the identity check.
    const std::string fresh = (elsewhere.path / "bass.wav").string();
    const std::string loopId = loop.id;
    fs::rename(source, fresh);
    fs::create_symlink(fresh, source);
    const std::string refused = errorOf([&] { library->exportRecord(loopId, out.string(), true); });
    // Compares the beginning only, so the message may go on after the path.
    EXPECT_EQ(refused.rfind("cannot safely open audio source: " + source.string(), 0), 0u) << refused;
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Export, DestinationsThatAreNotPlainFoldersAreRefused) {
    const fs::path target = dir.path / "target";
    fs::create_directories(target);
    fs::create_symlink(target, dir.path / "link");
    // The form with a slash matters: path lookup follows a link that is written with a trailing
    // slash, so refusing to follow the last component is not enough unless the slash is dropped
    // first.
    for (const std::string& link : {(dir.path / "link").string(), (dir.path / "link").string() + "/"}) {
        EXPECT_EQ(errorOf([&] {
                      library->exportRecord(whole.id, link, true);
                  }).rfind("cannot safely open TARQ export directory", 0),
                  0u)
            << link;
    }
    // Nothing was written through the link.
    EXPECT_TRUE(folderListing(target).empty());

    writeFile(dir.path / "file", "x");
    // The first path is taken by a regular file, the second has a regular file as its parent: two
    // different ways for creating the folder to fail.
    for (const fs::path& blocked : {dir.path / "file", dir.path / "file" / "below"}) {
        EXPECT_EQ(errorOf([&] {
                      library->exportRecord(whole.id, blocked.string(), true);
                  }).rfind("cannot create export directory: ", 0),
                  0u)
            << blocked;
    }
}

// Forwards every call; the install and the folder sync can be made to fail.
struct FailingEnv : FakeEnv {
    // An errno value to fail with; 0 forwards the call to the real system. The same holds for the
    // sync error below.
    int renameError = 0;
    int syncError = 0;
    bool raceWithIdenticalInstall = false;
    // Partial names in the order of the install attempts, noted before the outcome is decided, so
    // failed installs are listed too.
    std::vector<std::string> renamedFrom;
    // The hooks capture this, so an object of this type must not be copied or moved: the copy's
    // hooks would go on reading the fields of the first one.
    FailingEnv() {
        onRenameNoReplace = [this](Env& system, int a, const char* from, int c, const char* to) {
            renamedFrom.push_back(from);
            if (raceWithIdenticalInstall) {
                // Another export installs the same content first.
                if (::linkat(a, from, c, to, 0) != 0) return -1;
                // The final name is now a second hard link to the partial's own data. The export
                // is told that the name is taken, finds identical content there, and has to adopt
                // it and still remove its partial name.
                return fail(EEXIST);
            }
            if (renameError != 0) return fail(renameError);
            return system.renameNoReplace(a, from, c, to);
        };
        onSyncDirectory = [this](Env& system, int fd) {
            return syncError != 0 ? fail(syncError) : system.syncDirectory(fd);
        };
    }
};

TEST_F(Export, InstallAndSyncFailuresOfThePlatform) {
    // Declared before the scope that installs it, so the scope ends first and the platform seam
    // does not point to a destroyed object. The one object serves four scenarios in turn; a folder
    // per scenario keeps their listings apart.
    FailingEnv env;
    tarq::platform::ScopedEnv scoped(env);

    const fs::path refused = dir.path / "refused";
    env.renameError = EINVAL; // a file system without the no-replace rename: no plain rename instead
    EXPECT_EQ(errorOf([&] { library->exportRecord(whole.id, refused.string(), false); }),
              "cannot atomically install TARQ export: " + std::string(std::strerror(EINVAL)));
    // The partial was removed after the failed rename.
    EXPECT_TRUE(folderListing(refused).empty());

    env.renameError = 0;
    // fsync reports EINVAL for something that does not support syncing, so the export counts this
    // as success, unlike the EIO below.
    env.syncError = EINVAL; // accepted
    const fs::path accepted = dir.path / "accepted";
    EXPECT_NO_THROW(library->exportRecord(whole.id, accepted.string(), false));
    EXPECT_EQ(folderListing(accepted).size(), 1u);

    env.syncError = EIO; // after the install: the installed file stays
    const fs::path unsynced = dir.path / "unsynced";
    EXPECT_EQ(errorOf([&] { library->exportRecord(whole.id, unsynced.string(), false); }),
              "cannot sync TARQ export directory: " + std::string(std::strerror(EIO)));
    ASSERT_EQ(folderListing(unsynced).size(), 1u);
    // The rename came before the failed sync, so the file already has its final name and is no
    // partial.
    EXPECT_EQ(folderListing(unsynced)[0].rfind("TARQ__", 0), 0u);

    // Must be cleared, or the sync error could hide the result of the race.
    env.syncError = 0;
    env.raceWithIdenticalInstall = true;
    const fs::path raced = dir.path / "raced";
    const std::string path = library->exportRecord(whole.id, raced.string(), false);
    EXPECT_EQ(folderListing(raced), std::vector<std::string>{fs::path(path).filename().string()});
    // The same record exported raw has the same content, hence the same name as in the scenario
    // without a race.
    EXPECT_EQ(fs::path(path).filename(), fs::path(folderListing(accepted)[0]));
}

TEST_F(Export, WhenEveryPartialNameIsTakenNothingIsRemoved) {
    // No failure is set here: the object just records the partial name of the probe export.
    FailingEnv env;
    tarq::platform::ScopedEnv scoped(env);
    const fs::path out = dir.path / "out";
    // Reveals the current nonce. No other export may run in this process between this call and the
    // one under test, or the planted names would miss.
    library->exportRecord(whole.id, (dir.path / "probe").string(), false);
    ASSERT_EQ(env.renamedFrom.size(), 1u);
    // ".tarq-export-partial-v1-ID-PID-NONCE-ATTEMPT": the next call starts at NONCE + 1.
    const std::string prefix = ".tarq-export-partial-v1-" + whole.id + "-" + std::to_string(::getpid()) + "-";
    const std::string& seen = env.renamedFrom[0];
    ASSERT_EQ(seen.rfind(prefix, 0), 0u) << seen;
    // At least one digit of the nonce and the closing "-0" must follow the prefix, so the substr
    // calls below stay within the name.
    ASSERT_GE(seen.size(), prefix.size() + 3);
    ASSERT_EQ(seen.substr(seen.size() - 2), "-0") << seen;
    // What lies between the prefix and "-0": a name that ends in "-7-0" gives "7", and the next
    // export starts at 8.
    const std::string nonce = seen.substr(prefix.size(), seen.size() - 2 - prefix.size());
    ASSERT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << seen;
    const std::uint64_t next = std::stoull(nonce) + 1;
    fs::create_directories(out);
    // Another user's files: nothing the export's sweep may take for its own
    // leftovers.
    for (unsigned attempt = 0; attempt < 128; ++attempt) {
        // Nonce and attempt rise together: with next at 8 the names end in "-8-0", "-9-1" and so
        // on up to "-135-127", one for each try the export makes before it gives up.
        const fs::path taken = out / tarq::catalogue::exportPartialName(whole.id, next + attempt, attempt);
        writeFile(taken, "taken");
        // Giving a file to another user takes root, so this test has to run as root.
        ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(errorOf([&] { library->exportRecord(whole.id, out.string(), false); }),
              "cannot reserve a unique TARQ export partial");
    // The planted files are still there and no partial was added.
    EXPECT_EQ(folderListing(out).size(), 128u);
}

} // namespace

namespace {

// An export killed while it writes leaves its partial in the user's folder;
// the next export into that folder removes it before it writes its own.
TEST_F(Export, AKilledExportsPartialGoesWithTheNextExport) {
    const fs::path out = dir.path / "out";
    fs::create_directories(out);
    library.reset(); // no connection crosses the fork
    int ends[2];
    // Close-on-exec keeps the pipe ends out of programs started by either process; a write end
    // held open elsewhere would keep the read below from seeing the end of the pipe.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    RunningChild child([&](int) {
        ::close(ends[0]);
        // The partial is written whole when the export syncs it: the child
        // says so and waits there to be killed.
        FakeEnv stalled;
        stalled.onSyncFile = [&](FakeEnv::Env&, int) {
            const char reached = '1';
            if (::write(ends[1], &reached, 1) != 1) ::_exit(1);
            for (;;) ::pause();
            return 0;
        };
        const tarq::platform::ScopedEnv scoped(stalled);
        SampleLibrary own(database.string());
        own.exportRecord(whole.id, out.string(), false);
        // Reached only if the export returns without stopping in the sync.
        return 2;
    });
    ::close(ends[1]);
    // The parent has closed its write end, so if the child dies early the read returns 0 instead
    // of blocking, and the check on got reports it. A read interrupted by a signal is repeated.
    char reached = 0;
    ssize_t got;
    while ((got = ::read(ends[0], &reached, 1)) < 0 && errno == EINTR) {
    }
    ::close(ends[0]);
    ASSERT_EQ(got, 1) << "the child never reached the sync of its partial";
    child.kill(SIGKILL);
    // Confirms that the child died by the signal and did not exit on its own, which could have let
    // it clean up.
    ASSERT_TRUE(WIFSIGNALED(child.wait().status));
    const std::vector<std::string> left = folderListing(out);
    ASSERT_EQ(left.size(), 1u);
    // The name carries the process id of the child, not that of the test.
    const std::string partial = ".tarq-export-partial-v1-" + whole.id + "-" + std::to_string(child.pid()) + "-";
    ASSERT_EQ(left[0].rfind(partial, 0), 0u) << left[0];

    library.emplace(database.string());
    const std::string path = library->exportRecord(whole.id, out.string(), false);
    EXPECT_EQ(folderListing(out), std::vector<std::string>{fs::path(path).filename().string()});
    // The digest is the last 64 characters of the name before ".wav".
    EXPECT_EQ(sha256sum(path), fs::path(path).stem().string().substr(fs::path(path).stem().string().size() - 64));
}

// The sweep before an export removes only provably abandoned partials of
// its exact form; the names it keeps are listed by ls.
TEST_F(Export, TheSweepBeforeAnExportRemovesOnlyAbandonedPartials) {
    const fs::path out = dir.path / "out";
    const PlantedPartials planted =
        plantPartials(out, ".tarq-export-partial-v1-", ".tarq-export-partial-v1-notes-2024", 16, "-0-0");
    const std::string path = library->exportRecord(whole.id, out.string(), false);
    EXPECT_EQ(sortedListing(out), planted.listingWith(fs::path(path).filename().string()));
}

// A partial given up whose name cannot be looked up may still be there: the
// export fails with the removal's text instead of reporting the adopted
// file, and the next export sweeps the partial away.
TEST_F(Export, APartialThatCannotBeLookedUpWhenGivenUpFailsTheExport) {
    const fs::path out = dir.path / "out";
    // With the final file in place, the next export has to adopt it and give up its own partial,
    // which is the path under test.
    const std::string first = library->exportRecord(whole.id, out.string(), false);
    FakeEnv env;
    // Fails the lookup for partial names alone; the final file can still be examined, so the
    // adoption itself works.
    env.onStatAt = [](FakeEnv::Env& system, int directory, const char* name, struct stat* status) {
        return std::string_view(name).starts_with(".tarq-export-partial-v1-") ? FakeEnv::fail(EIO)
                                                                              : system.statAt(directory, name, status);
    };
    {
        const tarq::platform::ScopedEnv scoped(env);
        EXPECT_EQ(errorOf([&] { library->exportRecord(whole.id, out.string(), false); }),
                  "cannot remove TARQ export partial: " + std::string(std::strerror(EIO)));
    }
    // The partial really stayed behind, so the clean listing after the next export is the work of
    // its sweep.
    EXPECT_TRUE(hasPartial(out));
    EXPECT_EQ(library->exportRecord(whole.id, out.string(), false), first);
    EXPECT_EQ(folderListing(out), std::vector<std::string>{fs::path(first).filename().string()});
}

// Root passes every permission check, so this case runs as nobody on a tree
// that user owns.
TEST_F(Export, AFolderThatRefusesNewFilesAsAnOrdinaryUser) {
    const fs::path out = dir.path / "read-only";
    // Created before the chown so that the folder too belongs to nobody; the export then fails on
    // the mode and not on a foreign owner.
    fs::create_directories(out);
    library.reset();
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + quoted(dir.path.string())).c_str()), 0);
    {
        // The new owner is a new change time: index again, which keeps the ids.
        SampleLibrary indexer(database.string());
        tarq::IndexOptions options;
        options.loopBars = 1;
        options.policy = tarq::ProvenancePolicy::All;
        ASSERT_EQ(indexer.indexDirectory(root.string(), options).failed, 0u);
        // If the id had changed, the export below would fail with "not found" and say nothing
        // about permissions.
        ASSERT_TRUE(indexer.record(whole.id).has_value());
    }
    // Takes the write permission from the owner as well, so nobody can enter and list the folder
    // but not create a file in it.
    ASSERT_EQ(::chmod(out.c_str(), 0555), 0);
    const std::string id = whole.id;
    const std::string databasePath = database.string();
    const int status = asNobodyPasses([&] {
        SampleLibrary mine(databasePath);
        try {
            mine.exportRecord(id, out.string(), true);
        } catch (const std::system_error& error) {
            // Both the error code and the start of the text must fit; what() of a system_error
            // also carries the system's own description, so the text is not compared whole.
            return error.code().value() == EACCES &&
                   std::string(error.what()).rfind("cannot create exclusive TARQ export partial", 0) == 0;
        }
        // An export that succeeds is a failure of this case.
        return false;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(folderListing(out).empty());
}

} // namespace

namespace {

// Two handles export the same record into the same folder at the same time:
// one installs, the other adopts its file, and both name it.
TEST_F(Export, RacingExportsOfTheSameRecordAgree) {
    SampleLibrary other(database.string());
    // A new folder per round makes both handles compete for the install again; in a used folder
    // both would simply adopt the file.
    for (int round = 0; round < 8; ++round) {
        const fs::path out = dir.path / ("race" + std::to_string(round));
        std::string first;
        std::string second;
        std::string firstError;
        std::string secondError;
        // The error is caught and kept as text because an exception that leaves a thread function
        // ends the program. Each thread has its own handle and its own strings, so they share no
        // variable that is written.
        const auto run = [&](SampleLibrary& handle, std::string& path, std::string& error) {
            error = errorOf([&] { path = handle.exportRecord(loop.id, out.string(), true); });
        };
        // std::thread copies its arguments, so std::ref is needed for the results to reach the
        // strings of this round.
        std::thread a(run, std::ref(*library), std::ref(first), std::ref(firstError));
        std::thread b(run, std::ref(other), std::ref(second), std::ref(secondError));
        a.join();
        b.join();
        EXPECT_EQ(firstError, "") << round;
        EXPECT_EQ(secondError, "") << round;
        EXPECT_EQ(first, second) << round;
        // One file for two exports: neither a second copy nor a partial of the one that lost is
        // left.
        EXPECT_EQ(folderListing(out), std::vector<std::string>{fs::path(first).filename().string()}) << round;
    }
}

} // namespace

} // namespace tarq::test
