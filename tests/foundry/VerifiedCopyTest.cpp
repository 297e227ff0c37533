// The verified copy of a registered file and the candidate export, against
// sha256sum, cmp and stat.

#include "CurationTestSupport.h"

#include "store/VerifiedCopy.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::test {

namespace {

using tarq::foundry::copyVerifiedFile;

// Fails one chosen call; everything else goes to the system.
struct FailingCalls : FakeEnv {
    // The two switches start off, so a fresh FailingCalls passes each read and sync on; a test
    // turns on one at a time to fail one step.
    bool shortRead = false;
    bool failSync = false;
    fs::path partialFolder; // the file "ends" once a partial is there
    FailingCalls() {
        onPread = [this](Env& system, int fd, void* buffer, std::size_t size, off_t offset) -> ssize_t {
            std::error_code error;
            // A return of 0 is how pread reports the end of a file. While the source is being
            // proved the folder does not exist yet, so is_empty sets error and the read is real;
            // error must be tested after that call. Once a partial is there, the read at offset 0
            // still succeeds and the next one ends early.
            if (shortRead && offset > 0 && !fs::is_empty(partialFolder, error) && !error) return 0;
            return system.pread(fd, buffer, size, offset);
        };
        // The descriptor is not looked at: with failSync on, each sync made through the Env fails
        // with EIO. That is enough here, where no render runs before the copy.
        onSyncFile = [this](Env& system, int fd) {
            if (!failSync) return system.syncFile(fd);
            return fail(EIO);
        };
    }
};

// Inode, modification time in seconds and in full, and size. A replacement by rename shows as
// another inode and a rewrite in place as another time, so equal lines mean the file was left
// alone.
std::string statLine(const fs::path& path) { return commandOutput("stat -c '%i %Y %y %s' " + quoted(path.string())); }

// The -A matters: partials start with a dot and a plain ls would hide them. Each name ends with a
// newline, and an empty folder gives an empty string.
std::string listing(const fs::path& folder) { return commandOutput("ls -A " + quoted(folder.string())); }

struct VerifiedCopy : ::testing::Test {
    CanonicalDir dir;
    fs::path source = dir / "render.wav";
    // 3145745 bytes, an odd number, so reading in blocks of any even size ends with a partly
    // filled one.
    std::string bytes = patternBytes(3 * 1048576 + 17);
    std::string digest;

    void SetUp() override {
        writeFile(source, bytes);
        digest = sha256sum(source);
    }
    // A size of 0 and an empty expected stand for the true values, so a test can get just one of
    // them wrong. For that reason an empty file cannot go through this helper: its size 0 would
    // become 3145745. The result is the error's text, or an empty string on success.
    std::string copy(const fs::path& destination, std::uint64_t size = 0, const std::string& expected = "") {
        return errorOf([&] {
            copyVerifiedFile(source.string(), expected.empty() ? digest : expected, size ? size : bytes.size(),
                             destination);
        });
    }
};

TEST_F(VerifiedCopy, CopiesProvesAndAdoptsAnIdenticalTarget) {
    // Neither out nor deep exists yet; the copy has to make both.
    const fs::path target = dir / "out" / "deep" / "render.wav";
    ASSERT_EQ(copy(target), "");
    EXPECT_EQ(runShell("cmp -s " + quoted(source.string()) + " " + quoted(target.string())).status, 0);
    EXPECT_EQ(listing(target.parent_path()), "render.wav\n");

    // Again: the file is found identical and left exactly as it was.
    const std::string before = statLine(target);
    ASSERT_EQ(copy(target), "");
    EXPECT_EQ(statLine(target), before);
    EXPECT_EQ(listing(target.parent_path()), "render.wav\n");

    // An empty registered file copies without a read or a write.
    writeFile(dir / "empty.wav", "");
    ASSERT_EQ(errorOf([&] {
                  copyVerifiedFile((dir / "empty.wav").string(), tarq::sha256Text(""), 0, dir / "out" / "empty.wav");
              }),
              "");
    EXPECT_EQ(fs::file_size(dir / "out" / "empty.wav"), 0u);
}

TEST_F(VerifiedCopy, ConflictsAndRefusalsLeaveEverythingAsItWas) {
    const std::string conflict = "TARQ output destination conflicts with a different or unsafe file";
    fs::create_directories(dir / "out");
    // The same length with only the last byte replaced: sizes agree, so the conflict shows only
    // when contents are compared to the end.
    writeFile(dir / "out" / "other.wav", bytes.substr(0, bytes.size() - 1) + "!");
    writeFile(dir / "out" / "short.wav", "short");
    // The link leads to the very bytes being copied and still counts as a conflict, because an
    // existing target is adopted only if it is itself a regular file.
    fs::create_symlink(source, dir / "out" / "link.wav");
    fs::create_directories(dir / "out" / "folder.wav");
    for (const char* name : {"other.wav", "short.wav", "link.wav", "folder.wav"}) {
        // Without -L, stat describes a link itself and not what it leads to, and %F adds the file
        // type, so replacing link.wav by a regular file would show.
        const std::string before = commandOutput("stat -c '%i %y %s %F' " + quoted((dir / "out" / name).string()));
        EXPECT_EQ(copy(dir / "out" / name), conflict) << name;
        EXPECT_EQ(commandOutput("stat -c '%i %y %s %F' " + quoted((dir / "out" / name).string())), before) << name;
    }
    EXPECT_EQ(readFile(dir / "out" / "short.wav"), "short");
    EXPECT_EQ(listing(dir / "out"), "folder.wav\nlink.wav\nother.wav\nshort.wav\n");

    // The source is proved before the destination's folder is made.
    EXPECT_EQ(copy(dir / "fresh" / "a.wav", bytes.size() + 1),
              "TARQ rendered asset no longer matches its registered identity");
    // Now the size is right, since 0 picks the real one, and only the digest is wrong. Both
    // mismatches give the same message.
    EXPECT_EQ(copy(dir / "fresh" / "a.wav", 0, std::string(64, '0')),
              "TARQ rendered asset no longer matches its registered identity");
    // A source that is a link is refused at its open, although the bytes behind it match. The
    // rfind at position 0 compares only the start of the message.
    fs::create_symlink(source, dir / "alias.wav");
    EXPECT_EQ(errorOf([&] {
                  copyVerifiedFile((dir / "alias.wav").string(), digest, bytes.size(), dir / "fresh" / "a.wav");
              }).rfind("cannot open TARQ rendered asset", 0),
              0u);
    EXPECT_FALSE(fs::exists(dir / "fresh"));

    // The path ending in a slash further down has an empty file name, the third form that cannot
    // name a file.
    for (const char* name : {".", ".."}) {
        EXPECT_EQ(copy(dir / "named" / name), "invalid TARQ output file name") << name;
    }
    EXPECT_EQ(copy(dir / "named" / ""), "invalid TARQ output file name");
    // Unlike fresh above, this folder is there afterwards: the file name is judged only once the
    // folder has been made, and nothing is put into it.
    EXPECT_TRUE(fs::is_directory(dir / "named"));
    EXPECT_EQ(listing(dir / "named"), "");
}

TEST_F(VerifiedCopy, AShortReadOrAFailedSyncLeavesNoPartialAndTheNextTrySucceeds) {
    FailingCalls failing;
    const fs::path target = dir / "out" / "render.wav";
    {
        // The failures last only for this block, so the copy after it runs against the real
        // system.
        tarq::platform::ScopedEnv scoped(failing);
        failing.partialFolder = target.parent_path();
        failing.shortRead = true;
        // The first block had already been written when the source ended, so this error comes from
        // the copying pass and not from the proof before it.
        EXPECT_EQ(copy(target), "TARQ rendered asset ended during pack copy");
        failing.shortRead = false;
        failing.failSync = true;
        EXPECT_EQ(copy(target).rfind("cannot sync TARQ pack audio", 0), 0u);
    }
    // The folder made by the first try stays, but both partials are gone.
    EXPECT_EQ(listing(dir / "out"), "");
    ASSERT_EQ(copy(target), "");
    EXPECT_EQ(sha256sum(target), digest);
}

// Candidate export: a real durable render of an approved Loop.
struct CandidateExport : Curation {};

TEST_F(CandidateExport, CopiesTheDurableRenderAndRefusesWithNothingCreated) {
    const Subject approved = subject("kick loop.wav", 2);
    const Subject review = subject("snare loop.wav", 1);
    const fs::path target = dir / "exports" / "one";

    const tarq::RenderedAsset exported = foundry->exportCandidate(approved.candidateId, target.string());
    EXPECT_EQ(foundry->lastError(), "");
    // The path of the render is taken from the database because the returned asset names the
    // exported copy.
    const std::string renderPath =
        sql("SELECT path FROM foundry_rendered_assets WHERE candidate_id='" + approved.candidateId + "' AND durable=1");
    EXPECT_EQ(exported.path, (target / fs::path(renderPath).filename()).string());
    EXPECT_EQ(sha256sum(exported.path), exported.fileDigest);
    EXPECT_EQ(runShell("cmp -s " + quoted(renderPath) + " " + quoted(exported.path)).status, 0);
    EXPECT_EQ(exported.sizeBytes, fs::file_size(exported.path));

    // Twice into the same folder: the identical copy is found, untouched.
    const std::string before = statLine(exported.path);
    EXPECT_EQ(foundry->exportCandidate(approved.candidateId, target.string()).path, exported.path);
    EXPECT_EQ(statLine(exported.path), before);

    // Refusals: nothing is created, the message is kept.
    const auto fails = [&](const std::string& id, const fs::path& folder) {
        const std::string error = errorOf([&] { foundry->exportCandidate(id, folder.string()); });
        // A refusal must both throw its message and leave the same text in lastError; the lambda
        // checks this for each case below.
        EXPECT_EQ(foundry->lastError(), error);
        return error;
    };
    EXPECT_EQ(fails(review.candidateId, dir / "exports" / "review"),
              "durable TARQ rendering requires an approved candidate");
    // Approval is checked before the target folder is made.
    EXPECT_FALSE(fs::exists(dir / "exports" / "review"));
    const std::string immutable = "TARQ export cannot enter or contain an immutable source root";
    // The three ways to touch a source root are refused alike: a folder below it, a folder that
    // contains it, and the root itself.
    EXPECT_EQ(fails(approved.candidateId, root / "Night Drive" / "Exports"), immutable);
    EXPECT_FALSE(fs::exists(root / "Night Drive" / "Exports"));
    EXPECT_EQ(fails(approved.candidateId, dir.path), immutable) << "a folder holding the root";
    EXPECT_EQ(fails(approved.candidateId, root), immutable);
    // A link that leads into the root is caught once it is resolved.
    fs::create_symlink(root / "Night Drive", dir / "sneaky");
    // As written, this path lies outside the root; resolved, it is root/Night Drive/Exports, the
    // folder that must not appear.
    EXPECT_EQ(fails(approved.candidateId, dir / "sneaky" / "Exports"), immutable);
    EXPECT_FALSE(fs::exists(root / "Night Drive" / "Exports"));
}

// A sync hook is given only a descriptor, so the file is recognised by the name behind it.
bool copyPartial(int fd) { return fs::path(descriptorPath(fd)).filename().string().starts_with(".tarq-incoming-"); }

// Kills the process at the sync of the copy's partial (the render before it
// syncs its own): the partial is full, not yet verified or installed.
struct KillAtFileSync : FakeEnv {
    KillAtFileSync() {
        onSyncFile = [](Env& system, int fd) {
            // SIGKILL cannot be caught, so no destructor or clean-up gets to remove the partial.
            // Syncs of other files do not match the name and go through.
            if (copyPartial(fd)) ::kill(::getpid(), SIGKILL);
            return system.syncFile(fd);
        };
    }
};

TEST_F(CandidateExport, APartialLeftByAKilledExportNeverBlocksTheNextOne) {
    const Subject approved = subject("kick loop.wav", 2);
    // Rendering here first gives the digest that the partial's name is checked against below.
    const tarq::RenderedAsset render = foundry->renderCandidate(approved.candidateId, "", true, false);
    const fs::path target = dir / "exports";
    EXPECT_EQ(inChild([&] {
                  KillAtFileSync killer;
                  tarq::platform::ScopedEnv scoped(killer);
                  // The child opens the database for itself, as an SQLite connection must not be
                  // carried across a fork.
                  tarq::SampleFoundry child(database.string());
                  child.exportCandidate(approved.candidateId, target.string());
                  return 0;
              }),
              101);
    // 101 is the result for a child ended by the signal; 0 would mean the export finished without
    // syncing a partial.
    const std::string partial = ".tarq-incoming-" + render.fileDigest + "-";
    const std::string left = listing(target);
    ASSERT_EQ(left.rfind(partial, 0), 0u) << left;
    // One line means the partial alone: nothing had been put under the final name when the child
    // died.
    ASSERT_EQ(std::count(left.begin(), left.end(), '\n'), 1) << left;
    // And one as a dead process with this pid would have left it.
    writeFile(target / (partial + std::to_string(::getpid())), "half a copy");

    const tarq::RenderedAsset exported = foundry->exportCandidate(approved.candidateId, target.string());
    EXPECT_EQ(sha256sum(exported.path), render.fileDigest);
    // Both leftovers are gone, including the one with the pid of this running process, so a live
    // pid in the name does not protect an abandoned partial.
    EXPECT_EQ(listing(target), fs::path(render.path).filename().string() + "\n");
}

// The export's copy sweeps the folder's abandoned partials before it
// writes its own, and nothing else.
TEST_F(CandidateExport, TheSweepBeforeTheCopyRemovesOnlyAbandonedPartials) {
    const Subject approved = subject("kick loop.wav", 2);
    const fs::path target = dir / "exports";
    // The last name starts with the partials' prefix but has no digest after it, so a sweep that
    // matched the prefix alone would take it too.
    const PlantedPartials planted = plantPartials(target, ".tarq-incoming-", ".tarq-incoming-notes-2024");
    const tarq::RenderedAsset exported = foundry->exportCandidate(approved.candidateId, target.string());
    EXPECT_EQ(sha256sum(exported.path), exported.fileDigest);
    EXPECT_EQ(sortedListing(target), planted.listingWith(fs::path(exported.path).filename().string()));
}

TEST_F(CandidateExport, ASyncFailureOfTheCopyLeavesNothingBehind) {
    const Subject approved = subject("kick loop.wav", 2);
    const fs::path target = dir / "exports";
    FakeEnv failing;
    failing.onSyncFile = [](FakeEnv::Env& system, int fd) {
        // The render syncs its own file first. Failing that one as well would stop the export
        // before the copy under test began.
        return copyPartial(fd) ? FakeEnv::fail(EIO) : system.syncFile(fd);
    };
    std::string error;
    {
        const tarq::platform::ScopedEnv scoped(failing);
        error = errorOf([&] { foundry->exportCandidate(approved.candidateId, target.string()); });
    }
    EXPECT_EQ(error, "cannot sync TARQ pack audio: Input/output error");
    EXPECT_EQ(foundry->lastError(), error);
    EXPECT_EQ(listing(target), "") << "nothing under the final name, no partial";
    const tarq::RenderedAsset exported = foundry->exportCandidate(approved.candidateId, target.string());
    EXPECT_EQ(sha256sum(exported.path), exported.fileDigest);
}

} // namespace

} // namespace tarq::test
