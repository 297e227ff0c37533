// Renders read back independently: headers with Python's struct, samples
// against a render computed in Python from the source, soxi, sha256sum; and
// the refusals, each leaving the folders as find saw them before.

#include "RecipeTestSupport.h"
#include "RenderFiles.h"
#include "platform/os/Env.h"
#include "support/SynthSources.h"
#include "tarq/EditRecipe.h"
#include "tarq/FileDigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarq::test {

namespace {

// Drives tarq::renderEditRecipe end to end on WAV sources generated in temporary folders, then
// inspects what is left on disk from outside. Most tests start from simpleRecipe, change a few
// fields and wrap the render in errorOf, which gives the refusal's message, or an empty string
// when nothing was thrown. Failures of the system are staged by FakeEnv subclasses whose hooks
// replace single calls; a ScopedEnv puts one in force for the renders made in its scope. Tests
// that need another user or a private mount run in a child process and report back by exit status.
// Smaller tables check the reserve arithmetic and the file names directly.
std::string tree(const fs::path& root) { return commandOutput("find " + quoted(root.string()) + " | sort"); }

// Uses lstat, so a symbolic link gives its own inode and not its target's. A path that cannot be
// read gives 0, and two missing paths would therefore compare equal; the tests that compare inodes
// also check the folder's listing.
std::uint64_t inodeOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_ino;
}

// The order is rate, channels, bits, encoding, samples, one per line, and the expected text in the
// render test must keep it. The && chain stops at the first soxi that fails, so an unreadable file
// gives too few lines and the comparison fails.
std::string soxiLine(const fs::path& path) {
    return commandOutput("soxi -r " + quoted(path.string()) + " && soxi -c " + quoted(path.string()) + " && soxi -b " +
                         quoted(path.string()) + " && soxi -e " + quoted(path.string()) + " && soxi -s " +
                         quoted(path.string()) + " 2>/dev/null");
}

// One row of the chain test. The region is 2000 frames in every row, and outFrames is that length
// times ratio, rounded, times the repeat count: 2000 x 1.49830707... is 2996.6, hence 2997, while
// three repeats at ratio 1.0 give 6000.
struct ChainCase {
    const char* name;
    int rate;
    int channels;
    int bytes;
    // Sources are shared between rows by a key of rate, channels and bytes, which leaves the
    // length out. Rows with the same key must therefore agree on this value, or the later one
    // would render the earlier one's file.
    std::uint64_t frames;
    // Runs after the region is set and before the digest is taken. Fields a row leaves alone keep
    // EditRecipe's defaults, and the Python side is given the values as they stand after the edit.
    std::function<void(tarq::EditRecipe&)> edit;
    // Length of one pass divided by the length of the region, so above 1 is slower and longer.
    // Repeats are not part of it.
    double ratio;            // as the Python side applies it
    std::uint64_t outFrames; // expected output frames
};

TEST(RecipeRender, OutputsMatchARenderComputedIndependently) {
    const std::vector<ChainCase> cases = {
        {"unity 16-bit mono 44.1k", 44100, 1, 2, 3000, [](auto& r) { r.fadeInFrames = r.fadeOutFrames = 0; }, 1.0,
         2000},
        {"gain and fades 24-bit stereo 48k", 48000, 2, 3, 3000,
         [](auto& r) {
             // A gain that is not a whole number, with fades of different lengths, so that
             // swapping fade-in and fade-out would change the samples.
             r.gainDb = -6.5;
             r.fadeInFrames = 300;
             r.fadeOutFrames = 700;
         },
         1.0, 2000},
        {"fades longer than half the region", 44100, 2, 2, 3000,
         [](auto& r) {
             // Half of the 2000-frame region is 1000: the fade-in exceeds even the whole region,
             // and the fade-out is one frame over half. Both values go to the Python side as they
             // are, so the two sides must treat overlong fades alike.
             r.fadeInFrames = 5000;
             r.fadeOutFrames = 1001;
         },
         1.0, 2000},
        {"gain clamps at full scale", 48000, 1, 3, 3000, [](auto& r) { r.gainDb = 24; }, 1.0, 2000},
        {"half speed doubles the length", 48000, 2, 2, 3000, [](auto& r) { r.rateMode = 0; }, 2.0, 4000},
        {"double speed halves the length", 44100, 1, 3, 3000, [](auto& r) { r.rateMode = 2; }, 0.5, 1000},
        {"an unknown rate mode is normal speed", 44100, 1, 2, 3000, [](auto& r) { r.rateMode = 5; }, 1.0, 2000},
        {"tempo 120 to 60 doubles", 48000, 2, 3, 3000,
         [](auto& r) {
             // The length ratio is source tempo over target tempo, 120 / 60 = 2.0, so 2000 frames
             // become 4000.
             r.sourceBpm = 120;
             r.targetBpm = 60;
         },
         2.0, 4000},
        {"a negative tempo changes nothing", 48000, 1, 2, 3000,
         [](auto& r) {
             // Dividing these would give -2; the expected ratio of 1.0 says that a tempo which is
             // not positive drops the tempo step altogether.
             r.sourceBpm = 120;
             r.targetBpm = -60;
         },
         1.0, 2000},
        {"an octave up halves", 44100, 2, 2, 3000, [](auto& r) { r.transposeSemitones = 12; }, 0.5, 1000},
        {"an octave down doubles", 48000, 1, 3, 3000, [](auto& r) { r.transposeSemitones = -12; }, 2.0, 4000},
        {"a fifth down", 44100, 1, 2, 3000, [](auto& r) { r.transposeSemitones = -7; }, 1.4983070768766815, 2997},
        {"repeats carry their own fades", 48000, 2, 2, 3000,
         [](auto& r) {
             r.repeatCount = 3;
             r.fadeInFrames = 100;
             r.fadeOutFrames = 50;
             r.gainDb = 3;
         },
         1.0, 6000},
        {"repeats of a resampled region", 44100, 2, 3, 3000,
         [](auto& r) {
             // Half speed gives a factor of 2 and an octave up gives 0.5, which cancel to 1.0; the
             // 4000 expected frames come from the two repeats alone.
             r.repeatCount = 2;
             r.rateMode = 0;
             r.transposeSemitones = 12;
         },
         1.0, 4000},
    };
    TempDir dir;
    // Serves both as the record of which sources exist and as the digests to compare with. They
    // come from sha256sum, so a render that accepts one as its expected digest has hashed the
    // source to the same value.
    std::map<std::string, std::string> sourceDigests;
    // Grows in step with checkedFrames, one line each per case in the same order, because the
    // tool's output is later compared as one string.
    std::string checks; // one line per render for the Python side
    std::string checkedFrames;
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key =
            std::to_string(c.rate) + "-" + std::to_string(c.channels) + "-" + std::to_string(c.bytes);
        const fs::path source = dir / "sources" / (key + ".wav");
        if (!sourceDigests.count(key)) {
            makeWav(source, c.rate, c.channels, c.bytes, c.frames, "mix");
            sourceDigests[key] = sha256sum(source);
        }
        tarq::EditRecipe recipe;
        recipe.sourceId = key;
        recipe.candidateId = c.name;
        // The region ends before frame 2500, giving 2500 - 500 = 2000 frames. It leaves 500 source
        // frames on either side, so a render that started at frame 0 or ran to the end would not
        // match.
        recipe.startFrame = 500;
        recipe.endFrame = 2500;
        c.edit(recipe);
        const tarq::RecipeRender render =
            tarq::renderEditRecipe(source.string(), sourceDigests[key], recipe, (dir / "out").string(), c.name);
        // Must follow the edit, as the file name carries the first 16 digits of the digest of the
        // finished recipe.
        const std::string digest = tarq::editRecipeDigest(recipe);
        EXPECT_EQ(
            render.path,
            (dir / "out" / (tarq::recipe::safeName(c.name) + "__tarq_" + digest.substr(0, 16) + ".wav")).string());
        EXPECT_EQ(render.recipeDigest, digest);
        EXPECT_EQ(render.sourceDigest, sourceDigests[key]);
        EXPECT_EQ(render.fileDigest, sha256sum(render.path));
        EXPECT_EQ(render.sizeBytes, fs::file_size(render.path));
        EXPECT_EQ(render.frameCount, c.outFrames);
        // A 44-byte header, then 4 bytes for each sample whatever the source's sample size: 2000
        // mono frames make 44 + 8000 = 8044 bytes.
        EXPECT_EQ(render.sizeBytes, 44 + c.outFrames * c.channels * 4);
        EXPECT_EQ(render.sampleRate, c.rate);
        EXPECT_EQ(render.channels, static_cast<std::uint32_t>(c.channels));
        EXPECT_EQ(soxiLine(render.path), std::to_string(c.rate) + "\n" + std::to_string(c.channels) +
                                             "\n32\nFloating Point PCM\n" + std::to_string(c.outFrames) + "\n");
        // Seventeen significant digits bring a double back exactly. std::to_string would cut
        // 1.4983070768766815 to 1.498307, and the sample positions would drift apart along the
        // output. The gains in the table are short enough for std::to_string.
        char ratio[40];
        std::snprintf(ratio, sizeof ratio, "%.17g", c.ratio);
        checks += source.string() + "\t" + render.path + "\t" + std::to_string(recipe.startFrame) + "\t" +
                  std::to_string(recipe.endFrame) + "\t" + std::to_string(recipe.fadeInFrames) + "\t" +
                  std::to_string(recipe.fadeOutFrames) + "\t" + std::to_string(recipe.gainDb) + "\t" + ratio + "\t" +
                  std::to_string(recipe.repeatCount) + "\n";
        checkedFrames += std::to_string(c.outFrames) + "\n";
        struct stat status {};
        ASSERT_EQ(::stat(render.path.c_str(), &status), 0);
        // The mask keeps the permission bits with set-user, set-group and sticky, and drops the
        // file type. The render must be readable and writable by its owner alone.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    // The Python side applies one resampling of the whole ratio, then the
    // repeats; the case of two factors that cancel checks that they do.
    writeFile(dir / "checks.tsv", checks);
    // The whole output has to equal one frame count per render in table order, so a missing, extra
    // or different line fails the test.
    EXPECT_EQ(shell(python() + " " + wavTool() + " check-lines < " + quoted((dir / "checks.tsv").string())),
              checkedFrames);
    // Nothing but the renders in the folder: every partial went.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir / "out")) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test; npos means that the name does not begin with the partials' prefix.
        EXPECT_EQ(entry.path().filename().string().rfind(".tarq-render-", 0), std::string::npos);
        ++files;
    }
    // Also shows that no two cases ended at the same name, since a shared one would leave fewer
    // files than cases.
    EXPECT_EQ(files, cases.size());
}

// A region of 1900 - 100 = 1800 frames, which fits the 2000-frame sources most tests make. Tests
// with another source length set the bounds themselves, unless they expect a refusal before the
// bounds matter.
tarq::EditRecipe simpleRecipe() {
    tarq::EditRecipe recipe;
    recipe.sourceId = "asset";
    recipe.candidateId = "candidate";
    recipe.startFrame = 100;
    recipe.endFrame = 1900;
    return recipe;
}

// Renders one recipe twice into the same folder. The second call has to accept the file already
// there because its content is equal; the unchanged inode tells that apart from replacing it with
// an identical copy.
TEST(RecipeRender, SameRenderTwiceIsTheSameFile) {
    TempDir dir;
    makeWav(dir / "src.wav", 48000, 2, 2, 2000, "mix");
    const tarq::EditRecipe recipe = simpleRecipe();
    // A missing folder is made with its parents; an empty expected digest
    // skips the comparison.
    const auto first =
        tarq::renderEditRecipe((dir / "src.wav").string(), "", recipe, (dir / "a/b/c/").string(), "Kick.01");
    const std::uint64_t inode = inodeOf(first.path);
    const auto second = tarq::renderEditRecipe((dir / "src.wav").string(), sha256sum(dir / "src.wav"), recipe,
                                               (dir / "a/b/c").string(), "Kick.01");
    // The first folder was passed with a trailing slash and the second without, so equal paths
    // also show that the slash does not reach the result.
    EXPECT_EQ(first.path, second.path);
    EXPECT_EQ(first.path, (dir / "a/b/c" / ("Kick_01__tarq_" + first.recipeDigest.substr(0, 16) + ".wav")).string());
    EXPECT_EQ(inodeOf(second.path), inode);
    EXPECT_EQ(first.fileDigest, second.fileDigest);
    EXPECT_EQ(first.sizeBytes, second.sizeBytes);
    EXPECT_EQ(first.sourceDigest, second.sourceDigest);
    // With -A the listing includes names that begin with a dot, so a leftover partial would show
    // up here.
    EXPECT_EQ(commandOutput("ls -A " + quoted((dir / "a/b/c").string())),
              "Kick_01__tarq_" + first.recipeDigest.substr(0, 16) + ".wav\n");
}

TEST(RecipeRender, DifferentFileAtTheFinalNameIsAConflictLeftUntouched) {
    TempDir dir;
    makeWav(dir / "src.wav", 44100, 1, 2, 2000, "mix");
    const tarq::EditRecipe recipe = simpleRecipe();
    // The final name depends only on the given name and the recipe's digest, so it can be worked
    // out and occupied before any render has run.
    const fs::path planted = dir / "out" / ("Snare__tarq_" + tarq::editRecipeDigest(recipe).substr(0, 16) + ".wav");
    // The region has 1800 frames of one channel, so a real render would take 44 + 1800 x 4 = 7244
    // bytes. With the sizes equal, the conflict can be found only by looking at the content.
    writeFile(planted, patternBytes(44 + 1800 * 4, 7)); // even the same size
    const std::string before = sha256sum(planted);
    const std::uint64_t inode = inodeOf(planted);
    EXPECT_EQ(errorOf([&] {
                  tarq::renderEditRecipe((dir / "src.wav").string(), "", recipe, (dir / "out").string(), "Snare");
              }),
              "TARQ render name already exists with different content");
    EXPECT_EQ(sha256sum(planted), before);
    EXPECT_EQ(inodeOf(planted), inode);
    EXPECT_EQ(commandOutput("ls -A " + quoted((dir / "out").string())), planted.filename().string() + "\n");
}

// Bumps the source's times at every positioned read, as an editor saving
// over it during the render would.
struct TouchingEnv : FakeEnv {
    // The hook captures this, so an object of this type must stay where it was built: a copy's
    // hook would go on using the first object's path-independent counter.
    explicit TouchingEnv(std::string path) {
        // Each read first sets new times, 1000001 s, then 1000002 s and so on, and then reads the
        // real bytes. The content never changes, so the digest still matches and the change can be
        // seen only in the file's status.
        onPread = [this, path = std::move(path)](Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
            const struct timespec times[2] = {{1000000 + ++count_, 0}, {1000000 + count_, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
            return system.pread(fd, buffer, size, offset);
        };
    }

private:
    long count_ = 0;
};

// Answers each capacity query with fixed figures, whatever the descriptor. Writes still go to the
// real volume, which lets a test pass the reserve check and then run out of space.
struct FiguresEnv : FakeEnv {
    explicit FiguresEnv(struct statvfs figures) {
        onFstatvfs = [figures](Env&, int, struct statvfs* out) {
            *out = figures;
            return 0;
        };
    }
};

// Each row must throw its exact message and leave the list of names under the temporary folder as
// it was. The rows differ in how far the render gets before it stops.
TEST(RecipeRender, RefusalsLeaveNothingBehind) {
    TempDir dir;
    const fs::path source = dir / "sources/src.wav";
    makeWav(source, 48000, 2, 3, 2000, "mix");
    const std::string digest = sha256sum(source);
    fs::create_symlink(source, dir / "sources/link.wav");
    // Opening a FIFO for reading waits for a writer unless the open is non-blocking, and there is
    // no writer here. A render that opened its source in the blocking way would hang instead of
    // refusing.
    ASSERT_EQ(::mkfifo((dir / "sources/fifo.wav").c_str(), 0600), 0);
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "linked");
    writeFile(dir / "afile", "x");
    // Neither out nor out/new exists. A refusal that came after the folder was made would add both
    // to the tree, so the rows using this path also require the refusal to come first.
    const std::string out = (dir / "out/new").string();

    // Only 10 x 4096 = 40,960 bytes are available, while a twentieth of the 1000 blocks is
    // 204,800. The reserve is already broken before the render's own size is counted.
    struct statvfs tiny {};
    tiny.f_frsize = 4096;
    tiny.f_blocks = 1000;
    tiny.f_bavail = 10;

    struct Refusal {
        const char* name;
        std::function<void()> render;
        std::string message;
    };
    const tarq::EditRecipe recipe = simpleRecipe();
    // Returns a call to be made later. The inner lambda copies its captures because it runs in the
    // loop below, after temporaries such as the joined paths are gone.
    auto render = [&](const fs::path& from, const std::string& expected, const tarq::EditRecipe& r,
                      const std::string& to) {
        return [=] { tarq::renderEditRecipe(from.string(), expected, r, to, "Take"); };
    };
    tarq::EditRecipe unsafe = recipe;
    // Just above 24 dB, which other tests render without a refusal.
    unsafe.gainDb = 24.5;
    tarq::EditRecipe outside = recipe;
    // The source has 2000 frames and the end is exclusive, so 2000 would still fit and 2001 is the
    // first value beyond it.
    outside.endFrame = 2001;
    const std::string wrong(64, 'a');
    const std::vector<Refusal> refusals = {
        {"wrong expected digest", render(source, wrong, recipe, out),
         "TARQ recipe source digest no longer matches its catalog identity"},
        {"upper-case expected digest",
         render(
             source,
             [&] {
                 // The same digest in capitals must be refused, which fixes the comparison as one
                 // of exact text and not of hexadecimal value.
                 std::string u = digest;
                 for (auto& ch : u) ch = static_cast<char>(std::toupper(ch));
                 return u;
             }(),
             recipe, out),
         "TARQ recipe source digest no longer matches its catalog identity"},
        {"symbolic-link source", render(dir / "sources/link.wav", digest, recipe, out),
         "cannot open TARQ recipe source: Too many levels of symbolic links"},
        {"FIFO source", render(dir / "sources/fifo.wav", "", recipe, out),
         "TARQ recipe source is not a stable regular file"},
        {"missing source", render(dir / "sources/none.wav", "", recipe, out),
         "cannot open TARQ recipe source: No such file or directory"},
        {"output folder is a link", render(source, digest, recipe, (dir / "linked").string()),
         "cannot pin TARQ render directory: Too many levels of symbolic links"},
        {"output path through a link", render(source, digest, recipe, (dir / "linked/new/deeper").string()),
         "cannot pin TARQ render directory: Too many levels of symbolic links"},
        {"output path is a file", render(source, digest, recipe, (dir / "afile").string()),
         "cannot create TARQ render directory: Not a directory"},
        {"output path below a file", render(source, digest, recipe, (dir / "afile/new").string()),
         "cannot create TARQ render directory: Not a directory"},
        {"unsafe gain", render(source, digest, unsafe, out), "TARQ EditRecipe contains an unsafe parameter"},
        {"region beyond the source", render(source, digest, outside, out),
         "TARQ EditRecipe has invalid source frame bounds"},
        {"source changed during the render",
         [&] {
             TouchingEnv touching(source.string());
             tarq::platform::ScopedEnv scoped(touching);
             tarq::renderEditRecipe(source.string(), digest, recipe, out, "Take");
         },
         "TARQ recipe source changed during rendering"},
        {"no room for the reserve",
         [&] {
             FiguresEnv figures(tiny);
             tarq::platform::ScopedEnv scoped(figures);
             // Uses a folder that exists, because the reserve is checked after the destination is
             // made; with the path in out, the new folders would remain and the trees would
             // differ.
             tarq::renderEditRecipe(source.string(), digest, recipe, (dir / "real").string(), "Take");
         },
         "TARQ render would violate the destination free-space reserve"},
    };
    // Counted once around the whole loop, so a descriptor left open by any refusal shows up at the
    // end.
    const std::size_t descriptors = openDescriptorCount();
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const std::string before = tree(dir.path);
        EXPECT_EQ(errorOf(refusal.render), refusal.message);
        EXPECT_EQ(tree(dir.path), before);
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// Renders as an unprivileged user whose folder lies below a parent with mode 0711. Walking to the
// destination must not need read permission on the folders it passes through, and must still
// refuse a link on the way.
TEST(RecipeRender, AFolderBelowAnExecuteOnlyParentIsReachedWithoutReadingIt) {
    TempDir dir;
    const fs::path source = dir / "src.wav";
    makeWav(source, 44100, 1, 2, 2000, "mix");
    const fs::path mine = dir / "mine";
    fs::create_directories(mine / "real");
    fs::create_symlink(mine / "real", mine / "link");
    // The parent may be passed through, not listed; the folder below is the
    // unprivileged user's own.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
    // Giving files to another user needs privilege, so this setup stops the test when it is run
    // without it.
    for (const fs::path& path : {mine, mine / "real"}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // lchown changes the link itself; chown would follow it to the folder behind.
    ASSERT_EQ(::lchown((mine / "link").c_str(), 65534, 65534), 0);
    const tarq::EditRecipe recipe = simpleRecipe();
    // The change of user happens in a child so that the remaining tests keep their privileges.
    // Exit status 100 means that the user could not be changed, and 1 that the report could not be
    // written.
    const ChildOutcome outcome = runChild([&](int report) {
        if (!dropToNobody()) return 100;
        std::string lines;
        // An existing folder, one with two levels still to be made, and one behind a link. The
        // first two succeed and add empty lines, which is why the expected report opens with two
        // line ends.
        for (const fs::path& folder : {mine, mine / "new" / "deeper", mine / "link" / "x"}) {
            lines += errorOf([&] { tarq::renderEditRecipe(source.string(), "", recipe, folder.string(), "Take"); });
            lines += "\n";
        }
        return writeReport(report, lines) ? 0 : 1;
    });
    ASSERT_EQ(outcome.exitCode(), 0) << outcome.report;
    EXPECT_EQ(outcome.report, "\n\ncannot pin TARQ render directory: Too many levels of symbolic links\n");
    const std::string name = "Take__tarq_" + tarq::editRecipeDigest(recipe).substr(0, 16) + ".wav";
    EXPECT_TRUE(fs::is_regular_file(mine / name));
    EXPECT_TRUE(fs::is_regular_file(mine / "new" / "deeper" / name));
    // Checks that the refusal came before x was made through the link.
    EXPECT_TRUE(fs::is_empty(mine / "real"));
}

// The caller gets the errno value as well as the text. The source has fewer frames than the
// recipe's region, which does not matter because opening the link fails first.
TEST(RecipeRender, SourceErrorsCarryTheirErrorNumber) {
    TempDir dir;
    makeWav(dir / "src.wav", 44100, 1, 2, 500, "mix");
    fs::create_symlink(dir / "src.wav", dir / "link.wav");
    try {
        tarq::renderEditRecipe((dir / "link.wav").string(), "", simpleRecipe(), dir.str(), "x");
        FAIL() << "rendered through a link";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
    }
}

// A small tmpfs in a mount namespace of a child's own: the reserve refuses
// a render that the volume cannot take, and a render that the figures let
// through but the disk cannot hold fails in its write and removes its
// partial.
TEST(RecipeRender, FullDiskRefusesOrCleansUp) {
    TempDir dir;
    makeWav(dir / "src.wav", 48000, 2, 2, 48000 * 2, "mix");
    fs::create_directories(dir / "disk");
    tarq::EditRecipe recipe = simpleRecipe();
    recipe.endFrame = 48000 * 2; // 2 s of stereo: 768,000 bytes of floats
    // The mount lives in a namespace that goes away with the child. Its exit status names the
    // step: 77 for an environment that does not allow the mount, 1 to 4 for the check that failed.
    const int status = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        // Mounts may be shared between namespaces; making the whole tree private first keeps the
        // tmpfs from appearing outside the child.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount("tmpfs", (dir / "disk").c_str(), "tmpfs", 0, "size=512k") != 0) return 77;
        const std::string out = (dir / "disk/renders").string();
        if (errorOf([&] { tarq::renderEditRecipe((dir / "src.wav").string(), "", recipe, out, "Take"); }) !=
            "TARQ render would violate the destination free-space reserve") {
            return 1;
        }
        // The refusal came after the folder was made, and left only it.
        if (commandOutput("find " + quoted((dir / "disk").string()) + " -mindepth 1") != out + "\n") return 2;
        // Claims 2^30 blocks of 4096 bytes, 4 TiB, with half of it available. The reserve check
        // then passes and the write meets the real limit of 512 KiB.
        struct statvfs plenty {};
        plenty.f_frsize = 4096;
        plenty.f_blocks = 1ULL << 30;
        plenty.f_bavail = 1ULL << 29;
        FiguresEnv figures(plenty);
        tarq::platform::ScopedEnv scoped(figures);
        const std::string error =
            errorOf([&] { tarq::renderEditRecipe((dir / "src.wav").string(), "", recipe, out, "Take"); });
        if (error != "cannot write WAV descriptor: No space left on device") {
            std::fprintf(stderr, "error: %s\n", error.c_str());
            return 3;
        }
        return commandOutput("ls -A " + quoted(out)).empty() ? 0 : 4;
    });
    if (status == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(status, 0);
}

// The reserve is the smaller of 1 GiB and a twentieth of the volume, and it must remain after the
// needed bytes are taken. A twentieth of 100 GiB is 5 GiB, so 1 GiB applies; a twentieth of 10 GiB
// is 536,870,912 bytes, so that applies. The paired rows sit on each limit and one byte below it.
TEST(RenderReserve, TableOfFigures) {
    constexpr std::uint64_t gib = 1073741824ULL;
    // With 20,000 bytes in total the reserve is 1000, so 2000 must be available. With 999
    // available, subtracting before comparing would wrap to a huge remainder and pass.
    const std::uint64_t need = 1000;
    struct Case {
        const char* name;
        std::uint64_t blocks, available, fragment;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"100 GiB keeps 1 GiB: exactly the reserve left", 100 * gib, gib + need, 1, true},
        {"100 GiB keeps 1 GiB: one byte short", 100 * gib, gib + need - 1, 1, false},
        {"10 GiB keeps a twentieth: exactly", 10 * gib, 536870912 + need, 1, true},
        {"10 GiB keeps a twentieth: one byte short", 10 * gib, 536870912 + need - 1, 1, false},
        {"blocks of 4 KiB", 10 * gib / 4096, (536870912 + 4096) / 4096, 4096, true},
        {"more needed than available", 100, 999, 1, false},
        {"a tiny volume: its twentieth", 20000, need + 1000, 1, true},
        {"a tiny volume: short of its twentieth", 20000, need + 999, 1, false},
        {"no fragment size", 1ULL << 40, 1ULL << 40, 0, false},
        // The products saturate: wrapped, 2^62 + 1 blocks of 8 bytes would be 8.
        {"figures beyond 64 bits", (1ULL << 62) + 1, (1ULL << 62) + 1, 8, true},
    };
    for (const Case& c : cases) {
        struct statvfs figures {};
        // Both counts are in units of f_frsize. The 4 KiB row has 131,073 blocks available, the
        // reserve plus one block, which covers the 1000 bytes needed. f_bfree stays 0, so the
        // check has to work from f_bavail.
        figures.f_blocks = c.blocks;
        figures.f_bavail = c.available;
        figures.f_frsize = c.fragment;
        const std::string error = errorOf([&] { tarq::recipe::requireRenderReserve(figures, need); });
        EXPECT_EQ(error, c.passes ? "" : "TARQ render would violate the destination free-space reserve") << c.name;
    }
}

// Fails one call of the file steps.
struct FailingEnv : FakeEnv {
    // The hooks capture plain values and not this, so the object may be copied, as the table and
    // the loop below do. syncError has a second use: -1 makes the capacity query fail with EIO. A
    // fileSyncError of 0 leaves the file sync to the system.
    FailingEnv(bool failSync, int syncError, bool failRename, int renameError, int fileSyncError = 0) {
        onSyncFile = [fileSyncError](Env& system, int fd) {
            return fileSyncError == 0 ? system.syncFile(fd) : fail(fileSyncError);
        };
        onSyncDirectory = [failSync, syncError](Env& system, int fd) {
            if (!failSync) return system.syncDirectory(fd);
            return fail(syncError);
        };
        onRenameNoReplace = [failRename, renameError](Env& system, int a, const char* b, int c, const char* d) {
            if (!failRename) return system.renameNoReplace(a, b, c, d);
            return fail(renameError);
        };
        onFstatvfs = [syncError](Env& system, int fd, struct statvfs* out) {
            if (syncError != -1) return system.fstatvfs(fd, out);
            return fail(EIO);
        };
    }
};

TEST(RecipeRender, FileStepFailuresThroughTheSeam) {
    TempDir dir;
    makeWav(dir / "src.wav", 44100, 2, 2, 2000, "mix");
    const tarq::EditRecipe recipe = simpleRecipe();
    const std::string finalName = "Take__tarq_" + tarq::editRecipeDigest(recipe).substr(0, 16) + ".wav";
    struct Case {
        const char* name;
        FailingEnv env;
        std::string message;
        // Whether the final file is there afterwards, which is separate from whether an error was
        // thrown: the folder is synced after the rename, so an EIO there is reported although the
        // render is already in place.
        bool installed;
    };
    const std::vector<Case> cases = {
        {"a folder that cannot be synced", FailingEnv(true, ENOTSUP, false, 0), "", true},
        {"a folder sync refused as invalid", FailingEnv(true, EINVAL, false, 0), "", true},
        {"a folder sync that fails", FailingEnv(true, EIO, false, 0),
         "cannot sync TARQ render directory: Input/output error", true},
        {"a file system without the no-replace rename", FailingEnv(false, 0, true, EINVAL),
         "cannot install TARQ recipe render: Invalid argument", false},
        {"capacity figures that cannot be read", FailingEnv(false, -1, false, 0),
         "cannot inspect TARQ render capacity: Input/output error", false},
        {"a partial that cannot be synced", FailingEnv(false, 0, false, 0, EIO),
         "cannot sync TARQ render: Input/output error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "out";
        // Each case uses the same recipe and so the same final name. A render left by an earlier
        // case would be found as already there, and the steps under test might not run.
        fs::remove_all(out);
        fs::create_directories(out);
        FailingEnv env = c.env;
        {
            tarq::platform::ScopedEnv scoped(env);
            EXPECT_EQ(
                errorOf([&] { tarq::renderEditRecipe((dir / "src.wav").string(), "", recipe, out.string(), "Take"); }),
                c.message);
        }
        // Never a plain rename in its place, and never a partial left.
        EXPECT_EQ(commandOutput("ls -A " + quoted(out.string())), c.installed ? finalName + "\n" : "");
    }
}

// The render sweeps the folder's abandoned partials before it writes its
// own, and nothing else: the names it keeps are listed by ls.
TEST(RecipeRender, TheSweepBeforeARenderRemovesOnlyAbandonedPartials) {
    TempDir dir;
    makeWav(dir / "src.wav", 44100, 2, 2, 2000, "mix");
    const fs::path out = dir / "out";
    // The last name has the partials' prefix and a number at its end, but no digest between them.
    const PlantedPartials planted = plantPartials(out, ".tarq-render-", ".tarq-render-mynotes-123");
    const tarq::RecipeRender render =
        tarq::renderEditRecipe((dir / "src.wav").string(), "", simpleRecipe(), out.string(), "Take");
    EXPECT_EQ(render.fileDigest, sha256sum(render.path));
    // Expects the planted names that must survive plus the finished render, so both a partial left
    // behind and a file removed wrongly make the listings differ.
    EXPECT_EQ(sortedListing(out), planted.listingWith(fs::path(render.path).filename().string()));
}

TEST(RenderNames, SafeNamesAndPartialNames) {
    // Replacement works byte by byte, so the two bytes of an accented letter become two
    // underscores. Blanks at the ends are trimmed, but a final newline is replaced. In the last
    // row 119 letters, two blanks and a z make 122 characters, and the cut at 120 keeps one blank.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Kick.01", "Kick_01"},
        {"   ", "TARQ Sample"},
        {"", "TARQ Sample"},
        {"  Night Drive - Bass  ", "Night Drive - Bass"},
        {"caf\xc3\xa9", "caf__"},
        {"a/b\\c\td\n", "a_b_c_d_"},
        {std::string(200, 'x'), std::string(120, 'x')},
        // Cut after the trim, so a cut name can end in a blank.
        {std::string(119, 'y') + "  z", std::string(119, 'y') + " "},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(tarq::recipe::safeName(name), expected) << name;
    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The final name shortens the digest to 16 digits, while the partial's name keeps all 64 and
    // ends in the number passed in.
    EXPECT_EQ(tarq::recipe::renderFileName("   ", digest), "TARQ Sample__tarq_0123456789abcdef.wav");
    EXPECT_EQ(tarq::recipe::renderPartialName(digest, 4242), ".tarq-render-" + digest + "-4242");
}

} // namespace

namespace {

// Counts the bytes read by position once the source hash has ended (its
// final probe reads at the file's end).
class ReadCountingEnv : public FakeEnv {
public:
    explicit ReadCountingEnv(std::uint64_t fileSize) {
        // The flag is set after the count, so the read that reaches the file's end belongs to the
        // hash, and counting starts with the next one. The hook captures this, so the object must
        // not be copied.
        onPread = [this, fileSize](Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
            const ssize_t got = system.pread(fd, buffer, size, offset);
            if (hashed_ && got > 0) afterHash_ += static_cast<std::uint64_t>(got);
            if (static_cast<std::uint64_t>(offset) >= fileSize) hashed_ = true;
            return got;
        };
    }
    std::uint64_t afterHash() const { return afterHash_; }

private:
    bool hashed_ = false;
    std::uint64_t afterHash_ = 0;
};

// At 100 Hz a small file lasts long enough to pass the time limit while its output, 200,000 x 4
// bytes, stays far below 1 GiB, so the duration alone causes the refusal.
TEST(RecipeRender, LimitsRefuseBeforeAnyAudioIsDecoded) {
    TempDir dir;
    // 200,000 frames at 100 Hz: 2,000 s, beyond the 30-minute limit.
    makeWav(dir / "slow.wav", 100, 1, 2, 200000, "half");
    const std::uint64_t size = fs::file_size(dir / "slow.wav");
    tarq::EditRecipe recipe = simpleRecipe();
    recipe.startFrame = 0;
    recipe.endFrame = 200000;
    ReadCountingEnv counting(size);
    {
        tarq::platform::ScopedEnv scoped(counting);
        EXPECT_EQ(errorOf([&] {
                      tarq::renderEditRecipe((dir / "slow.wav").string(), "", recipe, (dir / "out").string(), "x");
                  }),
                  "TARQ EditRecipe output exceeds the 30-minute/1-GiB safety limit");
    }
    // The header was read, the 400,000 bytes of audio were not.
    EXPECT_LT(counting.afterHash(), 200000u);
    // The limit is applied before the destination is touched, so not even the folder is made.
    EXPECT_FALSE(fs::exists(dir / "out"));
    // 30 minutes exactly renders.
    recipe.endFrame = 180000;
    EXPECT_EQ(tarq::renderEditRecipe((dir / "slow.wav").string(), "", recipe, (dir / "out").string(), "x").frameCount,
              180000u);
}

// A 64-bit float source holding a value beyond the 32-bit float range has no
// render: it is refused with its name. Found in the first block, before the
// output folder is made; found later, after the partial was begun, which is
// then removed. Either way the output folder holds nothing.
TEST(RecipeRender, ASourceBeyondTheFloatRangeIsRefusedAndLeavesNothing) {
    TempDir dir;
    const SynthSource take{SynthEncoding::Float64, 2, 44100, 200000, "music"};
    // The next double above the largest float. Converted to float it rounds back down to that
    // largest value and looks ordinary, so the range has to be checked while the sample is still a
    // double.
    const double justAbove = std::nextafter(double(std::numeric_limits<float>::max()), HUGE_VAL);
    tarq::EditRecipe recipe = simpleRecipe();
    recipe.startFrame = 0;
    recipe.endFrame = 200000;
    tarq::EditRecipe changed = recipe; // every step of the chain on the way
    changed.gainDb = -6;
    changed.fadeInFrames = 1000;
    changed.rateMode = 0;
    changed.repeatCount = 2;
    int n = 0;
    // The early frame must come first. Renders that fail at frame 150000 leave the output folder
    // behind for the rest of the test, and the check that it does not exist would then fail for
    // frame 50000.
    for (const std::uint64_t frame : {std::uint64_t{50000}, std::uint64_t{150000}}) {
        for (const double value : {1e300, -1e300, justAbove}) {
            for (const tarq::EditRecipe& r : {recipe, changed}) {
                const std::string label =
                    std::to_string(frame) + " " + std::to_string(value) + " #" + std::to_string(n);
                const fs::path source = dir / ("take" + std::to_string(n++) + ".wav");
                writeSynthWav(source, take);
                plantSynthSample(source, take, frame, 0, value);
                const fs::path out = dir / "out";
                EXPECT_EQ(errorOf([&] { tarq::renderEditRecipe(source.string(), "", r, out.string(), "Take"); }),
                          "64-bit float sample beyond the 32-bit float range: " + source.string())
                    << label;
                // The first block holds 65,536 frames, so the value at 50000 is met before the
                // folder is made and the one at 150000 after it.
                if (frame < 65536) EXPECT_FALSE(fs::exists(out)) << label;
                else EXPECT_EQ(tree(out), out.string() + "\n") << label;
            }
        }
    }
}

// The largest floats at +24 dB overflow a float product: the chain clamps
// them to full scale, and no sample of the file (read by Python's struct) is
// anything but a finite value in [-1, 1]. Stored infinities and NaN decode
// as silence.
TEST(RecipeRender, TheLargestFloatsUnderAHugeGainRenderFinite) {
    TempDir dir;
    const SynthSource take{SynthEncoding::Float64, 1, 44100, 30000, "edge"};
    writeSynthWav(dir / "edge.wav", take);
    tarq::EditRecipe recipe = simpleRecipe();
    recipe.startFrame = 0;
    recipe.endFrame = 30000;
    recipe.gainDb = 24;
    // Half a semitone makes the ratio differ from 1, so the extreme values pass through the
    // resampler as well as the gain.
    recipe.transposeSemitones = 0.5;
    const tarq::RecipeRender render =
        tarq::renderEditRecipe((dir / "edge.wav").string(), "", recipe, (dir / "out").string(), "Edge");
    // Skips the 44-byte header and reads the rest as little-endian floats. The source is mono, so
    // the number of values equals the frame count. A maximum of exactly 1.0 and a minimum of -1.0
    // show that the large values were clamped and not turned into silence.
    const std::string check = R"py(
import math, struct, sys
data = open(sys.argv[1], 'rb').read()[44:]
values = struct.unpack('<%df' % (len(data) // 4), data)
print(len(values), all(math.isfinite(v) and -1.0 <= v <= 1.0 for v in values), max(values), min(values))
)py";
    writeFile(dir / "check.py", check);
    EXPECT_EQ(commandOutput(python() + " " + quoted((dir / "check.py").string()) + " " + quoted(render.path)),
              std::to_string(render.frameCount) + " True 1.0 -1.0\n");
}

} // namespace

} // namespace tarq::test
