// The staging folder guard, verified document writes and the exact-tree
// proof, against sha256sum and stat.

#include "FoundryTestSupport.h"

#include "packs/PackLayout.h"
#include "packs/StagingTree.h"
#include "store/IncomingPartials.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::test {

namespace {

using tarq::foundry::TemporaryTree;
using tarq::foundry::verifyExactTree;
using tarq::foundry::writeTextFileVerified;

// Spells the partial's name out by hand instead of asking the code under test. For process 4242,
// README.md gives README.md.tarq-incoming-4242. The process number keeps two writers of the same
// document from sharing a partial.
std::string partialOf(const fs::path& target) {
    return target.string() + ".tarq-incoming-" + std::to_string(::getpid());
}

// Fails the sync of regular files; everything else goes to the system.
struct FailingFileSync : FakeEnv {
    // Stands for a disk that accepts the bytes but cannot make them durable. The write must then
    // fail, even though the data was handed over.
    FailingFileSync() {
        onSyncFile = [](Env&, int) { return fail(EIO); };
    }
};

TEST(StagingGuard, RemovesItsFolderUnlessReleasedAlsoWhileAnErrorPropagates) {
    CanonicalDir dir;
    {
        // Without the release the folder would go at the closing brace. Releasing is the last
        // step, so an error at any earlier point still removes the folder.
        TemporaryTree kept(dir / "kept");
        writeFile(dir / "kept" / "a" / "b.txt", "x");
        kept.release();
    }
    EXPECT_TRUE(fs::exists(dir / "kept" / "a" / "b.txt"));
    // The guard is destroyed while the exception is unwinding. A destructor that let an error of
    // its own escape at that moment would end the program, so the original error must be what
    // arrives here.
    EXPECT_THROW(
        {
            TemporaryTree dropped(dir / "dropped");
            writeFile(dir / "dropped" / "a" / "b.txt", "x");
            throw std::runtime_error("export failed");
        },
        std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "dropped"));
    // A guard over a folder that was never made ends quietly.
    { TemporaryTree nothing(dir / "never"); }
}

TEST(VerifiedDocument, InstallsTheBytesWithModeSixHundredThroughAPartial) {
    CanonicalDir dir;
    // The two escaped bytes are one UTF-8 letter. They must reach the disk unchanged, so the
    // comparison is by bytes and by digest.
    const std::string text = "line one\nzwei \xC3\xA4\n";
    writeTextFileVerified(dir / "MANIFEST.json", text);
    EXPECT_EQ(readFile(dir / "MANIFEST.json"), text);
    EXPECT_EQ(sha256sum(dir / "MANIFEST.json"), tarq::sha256Text(text));
    // Mode 600 gives the owner alone read and write access. stat prints the mode in octal,
    // followed by a newline.
    EXPECT_EQ(commandOutput("stat -c %a " + quoted((dir / "MANIFEST.json").string())), "600\n");
    EXPECT_FALSE(fs::exists(partialOf(dir / "MANIFEST.json")));

    // An empty text is valid input and still has to produce a file, of length zero.
    writeTextFileVerified(dir / "empty.txt", "");
    EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);
}

TEST(VerifiedDocument, RefusalsWithTheirTexts) {
    CanonicalDir dir;
    // A leftover partial of this process blocks the exclusive create.
    writeFile(partialOf(dir / "README.md"), "left");
    // Only the beginning of the text is compared here; the rest of the message is left open.
    EXPECT_EQ(
        errorOf([&] { writeTextFileVerified(dir / "README.md", "x"); }).rfind("cannot create TARQ manifest partial", 0),
        0u);
    EXPECT_FALSE(fs::exists(dir / "README.md"));
    // Cleanup may remove only a partial that this call created. A file found at that name belongs
    // to someone else and keeps its bytes, even though it blocks the write.
    EXPECT_EQ(readFile(partialOf(dir / "README.md")), "left");
    // A parent folder that does not exist is an error and is not created on the way.
    EXPECT_EQ(errorOf([&] {
                  writeTextFileVerified(dir / "missing" / "README.md", "x");
              }).rfind("cannot create TARQ manifest partial", 0),
              0u);

    FailingFileSync failing;
    {
        // Limited to this block so that the real system is back before the folder is inspected.
        tarq::platform::ScopedEnv scoped(failing);
        EXPECT_EQ(
            errorOf([&] { writeTextFileVerified(dir / "CURATION.csv", "x"); }).rfind("cannot sync TARQ manifest", 0),
            0u);
    }
    // The sync comes before the rename, so a failed sync leaves nothing under the final name, and
    // the partial is removed as well.
    EXPECT_FALSE(fs::exists(dir / "CURATION.csv"));
    EXPECT_FALSE(fs::exists(partialOf(dir / "CURATION.csv")));
}

TEST(VerifiedDocument, EachStepOfTheInstallFailsThroughTheSeamAndNothingIsReplaced) {
    CanonicalDir dir;
    // arm sets at most one hook, so one step fails at a time. installed tells whether our text
    // stands at the name in spite of the error.
    struct Case {
        const char* what;
        std::function<void(FakeEnv&)> arm;
        bool taken; // something already stands at the name
        std::string error;
        bool installed;
    };
    // The first and third rows fail one call each; the second needs no fake, since the rename that
    // never replaces reports EEXIST by itself. The folder sync runs after the rename, so in the
    // third row the caller gets an error although the document is already in place and stays
    // there.
    const std::vector<Case> cases = {
        {"the rename fails", [](FakeEnv& env) { env.onRenameNoReplace = [](auto&&...) { return FakeEnv::fail(EIO); }; },
         false, std::string("cannot install TARQ manifest: ") + std::strerror(EIO), false},
        {"the name is taken", [](FakeEnv&) {}, true,
         std::string("cannot install TARQ manifest: ") + std::strerror(EEXIST), false},
        {"the folder sync fails",
         [](FakeEnv& env) { env.onSyncDirectory = [](auto&&...) { return FakeEnv::fail(EIO); }; }, false,
         std::string("cannot sync TARQ manifest folder: ") + std::strerror(EIO), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir / "README.md";
        // Each row starts from a free name. Without this the third row would find the file left by
        // the second and fail with EEXIST.
        fs::remove(target);
        if (c.taken) writeFile(target, "somebody's");
        FakeEnv env;
        c.arm(env);
        {
            tarq::platform::ScopedEnv scoped(env);
            EXPECT_EQ(errorOf([&] { writeTextFileVerified(target, "ours"); }), c.error);
        }
        // An absent target reads as an empty string. A file that was there first must keep its own
        // text, which is why that case is decided before the installed one.
        EXPECT_EQ(fs::exists(target) ? readFile(target) : "", c.taken ? "somebody's" : c.installed ? "ours" : "");
        EXPECT_FALSE(fs::exists(partialOf(target)));
    }
}

// The staging folders' and the incoming partials' names, each made and read
// by its one owner.
TEST(PackNames, EachFamilyReadsTheNamesItMakes) {
    const std::string packId = "0123456789abcdef01234567";
    // Pack id, process number and creation time in seconds are joined by hyphens. The sweep later
    // reads the time back from this name, so writer and reader have to change together.
    const std::string staging = tarq::foundry::stagingName(packId, 4242, 1700000000);
    EXPECT_EQ(staging, ".tarq-pack-" + packId + "-4242-1700000000");
    EXPECT_EQ(tarq::foundry::stagingNameTime(staging, packId), std::optional<std::int64_t>(1700000000));
    // The name is read on behalf of one pack, and another pack's id gives no time, which keeps one
    // pack's sweep away from another's folders.
    EXPECT_EQ(tarq::foundry::stagingNameTime(staging, "fedcba9876543210fedcba98"), std::nullopt);
    EXPECT_EQ(tarq::foundry::stagingNameTime(staging + "x", packId), std::nullopt);
    // Nineteen ones still fit a signed 64-bit integer, so this is refused for the number of digits
    // and not because the value overflows.
    EXPECT_EQ(tarq::foundry::stagingNameTime(".tarq-pack-" + packId + "-4242-" + std::string(19, '1'), packId),
              std::nullopt);
    EXPECT_TRUE(tarq::foundry::stagingFamilyName(staging));
    // The family test looks at the prefix alone and says nothing about age or owner. Reading the
    // time is the stricter of the two tests.
    EXPECT_TRUE(tarq::foundry::stagingFamilyName(".tarq-pack-anything"));
    EXPECT_FALSE(tarq::foundry::stagingFamilyName("tarq-pack-" + packId));

    const std::string digest(64, 'e');
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(tarq::foundry::incomingFileName(digest), ".tarq-incoming-" + digest + "-" + pid);
    EXPECT_TRUE(tarq::foundry::incomingFilePartial(tarq::foundry::incomingFileName(digest)));
    // One hex digit short of the 64 that a SHA-256 digest has, so it is not taken for an audio
    // partial.
    EXPECT_FALSE(tarq::foundry::incomingFilePartial(".tarq-incoming-" + std::string(63, 'e') + "-1"));
    const tarq::foundry::IncomingDocument manifest("MANIFEST.json");
    EXPECT_EQ(manifest.partialName(), "MANIFEST.json.tarq-incoming-" + pid);
    // Any process number is recognised, not just our own, because a leftover partial usually comes
    // from a process that has ended. The document's name must match exactly, and at least one
    // digit must follow the prefix.
    EXPECT_TRUE(manifest.partial("MANIFEST.json.tarq-incoming-4242"));
    EXPECT_FALSE(manifest.partial("MANIFEST.csv.tarq-incoming-4242"));
    EXPECT_FALSE(manifest.partial("MANIFEST.json.tarq-incoming-"));
}

// expected maps a path relative to the root, with forward slashes, to its SHA-256 digest. The
// digests come from the sha256sum tool, so a fault in the program's own hashing cannot cancel
// itself out.
struct ExactTree : ::testing::Test {
    CanonicalDir dir;
    fs::path root = dir / "pack";
    std::map<std::string, std::string> expected;

    void SetUp() override {
        writeFile(root / "Loops" / "Drums" / "a.wav", "audio a");
        writeFile(root / "Documentation" / "README.md", "readme");
        for (const char* file : {"Loops/Drums/a.wav", "Documentation/README.md"}) {
            expected[file] = sha256sum(root / file);
        }
    }
    std::string check() {
        return errorOf([&] { verifyExactTree(root, expected); });
    }
};

TEST_F(ExactTree, TheExactSetPassesAndEveryDifferenceFails) {
    const std::string mismatch = "TARQ pack tree does not match its exact sealed file set";
    const std::string unsafe = "TARQ pack tree contains an unsafe entry";
    EXPECT_EQ(check(), "");
    // This folder stays for the rest of the test, and several of the cases below plant their
    // entries in it or beside it.
    fs::create_directories(root / "Stems" / "empty");
    EXPECT_EQ(check(), "") << "folders are not compared";

    // undo must reverse plant completely, since all cases share one tree and the next one relies
    // on starting from the exact set.
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::function<void()> undo;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"extra file deep down", [&] { writeFile(root / "Stems" / "empty" / "x", ""); },
         [&] { fs::remove(root / "Stems" / "empty" / "x"); }, mismatch},
        {"missing file", [&] { fs::rename(root / "Loops/Drums/a.wav", dir / "a.wav"); },
         [&] { fs::rename(dir / "a.wav", root / "Loops/Drums/a.wav"); }, mismatch},
        {"one changed byte", [&] { writeFile(root / "Documentation/README.md", "readmE"); },
         [&] { writeFile(root / "Documentation/README.md", "readme"); }, mismatch},
        {"link to a file of the tree", [&] { fs::create_symlink("a.wav", root / "Loops/Drums/b.wav"); },
         [&] { fs::remove(root / "Loops/Drums/b.wav"); }, unsafe},
        {"link in place of a listed file",
         [&] {
             // The file moves outside the tree and a link takes its place, so reading through the
             // link would give the right path and the right digest. It must be refused for being a
             // link, whatever it leads to.
             fs::rename(root / "Loops/Drums/a.wav", dir / "a.wav");
             fs::create_symlink(dir / "a.wav", root / "Loops/Drums/a.wav");
         },
         [&] {
             fs::remove(root / "Loops/Drums/a.wav");
             fs::rename(dir / "a.wav", root / "Loops/Drums/a.wav");
         },
         unsafe},
        {"link to a folder", [&] { fs::create_directory_symlink(root / "Loops", root / "Stems" / "l"); },
         [&] { fs::remove(root / "Stems" / "l"); }, unsafe},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo((root / "Stems/p").c_str(), 0600), 0); },
         [&] { fs::remove(root / "Stems/p"); }, unsafe},
    };
    // Checking again after the undo ties each failure to its own entry. The pipe also shows that
    // the kind of an entry must be settled before it is opened: opening a pipe for reading waits
    // for a writer, and the check would hang.
    for (const Case& c : cases) {
        c.plant();
        EXPECT_EQ(check(), c.error) << c.what;
        c.undo();
        EXPECT_EQ(check(), "") << c.what;
    }
}

TEST_F(ExactTree, WhatCannotBeReadFailsWithTheSystemsReason) {
    // As the unprivileged user who owns the tree: root reads anything.
    fs::permissions(dir.path, fs::perms::others_exec, fs::perm_options::add);
    // Making the unprivileged user the owner lets the owner bits in the table decide. The passage
    // right added above lets that user reach the tree through the temporary folder.
    commandOutput("chown -R 65534:65534 " + quoted(root.string()));
    const std::string denied = std::strerror(EACCES);
    const fs::path file = root / "Loops" / "Drums" / "a.wav";
    struct Case {
        const char* what;
        fs::path locked;
        fs::perms mode;
        std::string error;
    };
    // Listing a folder needs the read bit, while the execute bit only lets one pass through it.
    // Hence a root with execute alone fails just like one with no rights, and both are told apart
    // from an unavailable root.
    const Case cases[] = {
        // The root is there and a folder: the walk cannot start.
        {"a root that cannot be listed", root, fs::perms::none, "cannot traverse TARQ pack tree: " + denied},
        {"a root that can only be passed", root, fs::perms::owner_exec, "cannot traverse TARQ pack tree: " + denied},
        {"a folder that cannot be listed", root / "Loops", fs::perms::none,
         "cannot traverse TARQ pack tree: " + denied},
        // The digest's own error, unchanged.
        {"a file that cannot be opened", file, fs::perms::none, "cannot hash file: " + file.string() + ": " + denied},
    };
    for (const Case& c : cases) {
        // The old mode is put back before anything is asserted, so that the next case and the
        // final check see a readable tree.
        const fs::perms before = fs::status(c.locked).permissions();
        fs::permissions(c.locked, c.mode);
        // Giving up root cannot be undone within a process, so the check runs in a child. Codes
        // 100 and 101 mean that the setup or the report failed, which keeps such trouble apart
        // from a wrong answer of the check itself.
        const ChildOutcome outcome = runChild([&](int report) {
            if (!dropToNobody()) return 100;
            return writeReport(report, check()) ? 0 : 101;
        });
        fs::permissions(c.locked, before);
        EXPECT_EQ(outcome.exitCode(), 0) << c.what;
        EXPECT_EQ(outcome.report, c.error) << c.what;
    }
    EXPECT_EQ(check(), "");
}

TEST_F(ExactTree, AnUnavailableRootAndTheEmptySet) {
    // An empty expected set does not excuse an absent root, and a plain file counts as no root
    // either; both give the same text.
    EXPECT_EQ(errorOf([&] { verifyExactTree(dir / "absent", {}); }), "TARQ pack tree is unavailable");
    EXPECT_EQ(errorOf([&] { verifyExactTree(root / "Documentation" / "README.md", {}); }),
              "TARQ pack tree is unavailable");
    fs::create_directories(dir / "empty");
    EXPECT_EQ(errorOf([&] { verifyExactTree(dir / "empty", {}); }), "");
    // The root itself may be reached through a link.
    fs::create_directory_symlink(root, dir / "alias");
    // Links are refused inside the tree, not at its top: the caller chose this path, whereas an
    // entry inside could lead out of the sealed set.
    EXPECT_EQ(errorOf([&] { verifyExactTree(dir / "alias", expected); }), "");
}

// The staging sweep knows a staging tree by the pack's layout. Every document
// and category folder an export writes must be one the sweep recognises, or
// the folders of killed exports would pile up, never swept; and nothing
// beyond the layout may pass. The literal lists are the oracle for the
// layout's own.
struct StagingSweep : ::testing::Test {
    CanonicalDir dir;
    const std::string packId = "0123456789abcdef01234567";
    // Entries made now are a day old by this clock.
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr)) + 3 * 86400;
    // The name claims a time two days, 172800 seconds, before the clock that the sweep is given.
    // It is built from packId and now, and staging from it in turn, so these members must stay in
    // this order.
    const std::string name = tarq::foundry::stagingName(packId, 4242, now - 2 * 86400);
    const fs::path staging = dir / name;

    static std::set<std::string> documents() {
        return {"MANIFEST.json", "MANIFEST.csv", "CURATION.csv", "REVIEW_TEMPLATE.tsv", "README.md", "SHA256SUMS.txt"};
    }
    static std::set<std::string> categories() {
        return {"Loops/Drums",          "Loops/Bass",       "Loops/Vocals",    "Loops/FX",       "Loops/Melodic",
                "One-Shots/Kicks",      "One-Shots/Snares", "One-Shots/Claps", "One-Shots/Hats", "One-Shots/Bass",
                "One-Shots/Percussion", "One-Shots/Other",  "Stems",           "Full Recordings"};
    }

    // As a killed export leaves it: every document and the partial of each,
    // every category with an item of the longest name and an audio partial.
    void plantFullTree() const {
        // The union of the literal list and the layout's own. A document present in just one of
        // them is still planted, and the sweep must recognise it for the test to pass.
        std::set<std::string> names = documents();
        for (const std::string_view document : tarq::foundry::packDocumentNames) names.emplace(document);
        for (const std::string& document : names) {
            writeFile(staging / "Documentation" / document, "d");
            writeFile(staging / "Documentation" / (document + ".tarq-incoming-4242"), "p");
        }
        std::set<std::string> folders = categories();
        for (const std::string_view category : tarq::foundry::packCategories()) folders.emplace(category);
        for (const std::string& category : folders) {
            // A stem of 120 bytes is the longest one allowed. The first spoiled case below uses
            // 121 to mark the other side of the limit.
            writeFile(staging / category / (std::string(120, 'k') + ".wav"), "RIFF");
            writeFile(staging / category / (".tarq-incoming-" + std::string(64, 'a') + "-4242"), "RI");
        }
    }
    // The sweep gets an open descriptor of the parent folder and looks for the pack's stale trees
    // in it. The helper closes the descriptor itself and judges by whether the staging folder is
    // gone. It uses EXPECT because an ASSERT cannot stand in a function that returns a value.
    bool swept() const {
        const int folder = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(folder, 0);
        tarq::foundry::removeStaleStagingTrees(folder, packId, now);
        ::close(folder);
        return !fs::exists(staging);
    }
};

TEST_F(StagingSweep, TheLayoutsListsAreTheDocumentsAndCategoriesOfAPack) {
    const std::set<std::string> names(tarq::foundry::packDocumentNames.begin(), tarq::foundry::packDocumentNames.end());
    EXPECT_EQ(names, documents());
    // Comparing sets hides duplicates, so the length is checked separately here and for the
    // categories below.
    EXPECT_EQ(tarq::foundry::packDocumentNames.size(), 6u);
    const std::vector<std::string_view> listed = tarq::foundry::packCategories();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), categories());
    EXPECT_EQ(listed.size(), 14u);
}

TEST_F(StagingSweep, ATreeOfEveryDocumentAndCategoryIsSweptAndOnlySuch) {
    // The full tree has to be swept first. Otherwise the refusals below could pass simply because
    // the sweep never removes anything, for instance on account of the name or the age.
    plantFullTree();
    EXPECT_TRUE(swept());

    // Each case spoils the full tree with one entry the layout does not have.
    struct Case {
        const char* what;
        std::string file;   // a file planted, relative to the staging folder
        std::string folder; // or an empty folder
    };
    // One foreign entry protects the whole tree, as it may be something that no export made.
    // Position counts as well as name: "Drums" is fine under Loops but not at the root, and a .wav
    // belongs in a category but not directly in Loops.
    const std::vector<Case> cases = {
        {"an item name one byte beyond the limit", "Stems/" + std::string(121, 'k') + ".wav", ""},
        {"an item not in the safe bytes", "Stems/k.k.wav", ""},
        {"an item without a stem", "Stems/.wav", ""},
        {"a document among the items", "Loops/Drums/README.md", ""},
        {"an item among the documents", "Documentation/k.wav", ""},
        {"a file where only folders go", "Loops/k.wav", ""},
        {"a file at the root", "k.wav", ""},
        {"a second-level folder at the root", "", "Drums"},
        {"a first-level folder beneath another", "", "One-Shots/Loops"},
        {"a folder inside a category", "", "Loops/Drums/Bass"},
        {"a folder inside the documentation", "", "Documentation/Loops"},
        {"a category folder under another name's prefix", "", "Loops/Drumsx"},
    };
    for (const Case& c : cases) {
        // Planted anew for each case, since the tree is gone after the sweep above and after each
        // removal below.
        plantFullTree();
        if (!c.file.empty()) writeFile(staging / c.file, "x");
        if (!c.folder.empty()) fs::create_directories(staging / c.folder);
        EXPECT_FALSE(swept()) << c.what;
        // Clears the spoiled tree, so that the next case contains its own foreign entry and no
        // other.
        fs::remove_all(staging);
    }
}

} // namespace

} // namespace tarq::test
