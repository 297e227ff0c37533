// The report writer's partials and installs: a report replaces the report
// that was at its target when it began and nothing else, so that a call that
// succeeds leaves its own bytes there; its partials are names of one family
// that every later report's sweep reads by the same rule.

#include "platform/text/TsvReport.h"
#include "platform/files/ExclusivePartial.h"
#include "platform/os/Env.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace tarq::test {
namespace {

namespace fs = std::filesystem;
using tarq::platform::TsvReportMessages;
using tarq::platform::TsvReportWriter;

const TsvReportMessages messages{"create ", "finish ", "install failed", false, "changed"};

// A writer that has begun (noted the target, made its partial) and written
// its one line, ready to install.
std::unique_ptr<TsvReportWriter> begun(const fs::path& target, const std::string& line) {
    auto writer = std::make_unique<TsvReportWriter>(target, messages);
    writer->writeLine({line});
    return writer;
}

} // namespace

// Two calls on one target that both began before either installed: the
// first installs, the second fails and leaves the first one's report, for
// whatever was at the target before (nothing, an earlier report, a link).
// A call that begins after another installed replaces it, as a rerun does.
TEST(TsvReportInstall, OnlyTheReportThatWasThereWhenACallBeganIsReplaced) {
    const struct {
        const char* what;
        std::function<void(const fs::path& target)> plant;
    } starts[] = {
        {"nothing at the target", [](const fs::path&) {}},
        {"an earlier report", [](const fs::path& target) { writeFile(target, "earlier report\n"); }},
        {"a link", [](const fs::path& target) { fs::create_symlink("elsewhere.tsv", target); }},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.what);
        TempDir dir;
        const fs::path target = dir.path / "report.tsv";
        start.plant(target);
        auto first = begun(target, "first");
        auto second = begun(target, "second");
        EXPECT_NE(first->temporaryPath(), second->temporaryPath());
        first->install();
        EXPECT_EQ(errorOf([&] { second->install(); }), "changed");
        EXPECT_EQ(readFile(target), "first\n");
        EXPECT_EQ(folderListing(dir.path), std::vector<std::string>{"report.tsv"});

        // Run again: each begins from the report before it and replaces it.
        begun(target, "again")->install();
        begun(target, "and again")->install();
        EXPECT_EQ(readFile(target), "and again\n");
        EXPECT_EQ(folderListing(dir.path), std::vector<std::string>{"report.tsv"});
    }
}

// What happens to the target while a report is written decides the install:
// a file put in the earlier report's place stays and the call fails; a
// report removed meanwhile leaves nothing to replace; a report that another
// writer holds its turn on (it is replacing that very report) is left to it.
TEST(TsvReportInstall, ATargetChangedWhileTheReportIsWrittenIsNeverReplaced) {
    TempDir dir;
    const fs::path target = dir.path / "report.tsv";
    writeFile(target, "earlier report\n");

    auto writer = begun(target, "new");
    writeFile(dir.path / "users.tsv", "the user's own file\n");
    fs::rename(dir.path / "users.tsv", target);
    EXPECT_EQ(errorOf([&] { writer->install(); }), "changed");
    EXPECT_EQ(readFile(target), "the user's own file\n");
    EXPECT_EQ(folderListing(dir.path), std::vector<std::string>{"report.tsv"});

    writer = begun(target, "new");
    fs::remove(target);
    writer->install();
    EXPECT_EQ(readFile(target), "new\n");

    writer = begun(target, "newer");
    {
        const platform::FileDescriptor other(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(errorOf([&] { writer->install(); }), "report target is locked by another writer");
    }
    EXPECT_EQ(readFile(target), "new\n");
    EXPECT_EQ(folderListing(dir.path), std::vector<std::string>{"report.tsv"});
}

// The report's data are synced before it takes the earlier report's place:
// a sync that fails is a report not finished, and the earlier one stays.
TEST(TsvReportInstall, AFailedSyncLeavesTheEarlierReport) {
    TempDir dir;
    const fs::path target = dir.path / "report.tsv";
    writeFile(target, "earlier report\n");
    auto writer = begun(target, "new");
    FakeEnv env;
    env.onSyncFile = [](FakeEnv::Env&, int) { return FakeEnv::fail(EIO); };
    const platform::ScopedEnv scoped(env);
    EXPECT_EQ(errorOf([&] { writer->install(); }), "finish ");
    EXPECT_EQ(readFile(target), "earlier report\n");
    EXPECT_EQ(folderListing(dir.path), std::vector<std::string>{"report.tsv"});
}

// Names taken by what the sweep must keep move the partial on to the next
// name of its family; when every one is taken the report fails with the
// first name, having created nothing.
TEST(TsvReportInstall, TakenPartialNamesMoveOnUntilTheyRunOut) {
    TempDir dir;
    const fs::path target = dir.path / "report.tsv";
    const std::string first = target.string() + ".tmp." + std::to_string(::getpid());
    fs::create_symlink("nowhere", first);
    fs::create_symlink("nowhere", first + "-1");
    {
        TsvReportWriter writer(target, messages);
        EXPECT_EQ(writer.temporaryPath(), first + "-2");
        writer.writeLine({"a", "b"});
        writer.install();
    }
    EXPECT_EQ(readFile(target), "a\tb\n");
    for (unsigned n = 2; n < 64; ++n) fs::create_symlink("nowhere", first + "-" + std::to_string(n));
    const std::vector<std::string> before = folderListing(dir.path);
    EXPECT_EQ(errorOf([&] { TsvReportWriter writer(target, messages); }), "create ");
    EXPECT_EQ(folderListing(dir.path), before);
}

// The family's names: the process id straight after the prefix, then at
// most one further field; only those are ever swept.
TEST(TsvReportInstall, PartialNamesOfTheReportFamily) {
    constexpr platform::PartialFamily family{
        .prefix = "r.tsv.tmp.", .hexDigits = 0, .numberFields = 2, .dashBeforeFirst = false, .optionalFields = 1};
    EXPECT_EQ(platform::partialName(family, "", {42}), "r.tsv.tmp.42");
    EXPECT_EQ(platform::partialName(family, "", {42, 7}), "r.tsv.tmp.42-7");
    for (const char* name : {"r.tsv.tmp.42", "r.tsv.tmp.42-7", "r.tsv.tmp.0", "r.tsv.tmp.42-0"}) {
        EXPECT_TRUE(platform::partialOfFamily(name, family)) << name;
    }
    for (const char* name : {"r.tsv.tmp.", "r.tsv.tmp.-42", "r.tsv.tmp.42-", "r.tsv.tmp.42-7-1", "r.tsv.tmp.42x",
                             "r.tsv.tmp.4a", "r.tsv.tmp.42.1", "x.tsv.tmp.42", "r.tsv.tmp.123456789012345678901"}) {
        EXPECT_FALSE(platform::partialOfFamily(name, family)) << name;
    }
}

} // namespace tarq::test
