// The foundry's shared helpers: ids, path prefixes, text tests, statements
// and the bounded reader of evidence files.

#include "FoundryTestSupport.h"

#include "store/FoundryImpl.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::test {

namespace helpers = tarq::foundry;

// Python's hashlib works out the expected id independently, so a mistake in the foundry's own
// digest can't hide here. The hashed bytes are the kind, one line feed and the value; the 24 hex
// digits kept stand for the first 12 bytes of the digest.
TEST(FoundryStableId, FirstTwentyFourHexOfTheKindLineFeedValueDigest) {
    const std::string oracle =
        python("import hashlib;print(hashlib.sha256(b'foundry-asset\\n' + b'/a/b.wav').hexdigest()[:24])");
    // Python's print ends the oracle with a line feed, so the id gets one too before the
    // comparison.
    EXPECT_EQ(helpers::stableId("foundry-asset", "/a/b.wav") + "\n", oracle);
    EXPECT_EQ(helpers::stableId("foundry-asset", "/a/b.wav"), helpers::stableId("foundry-asset", "/a/b.wav"));
    // The kind is hashed with the value, so one path used under two kinds gives two ids.
    EXPECT_NE(helpers::stableId("foundry-pack", "/a/b.wav"), helpers::stableId("foundry-asset", "/a/b.wav"));
}

TEST(FoundryText, LowerOnlyTouchesAsciiCapitals) {
    // The foundry's name tests lower the text, never the words.
    using tarq::platform::containsAny;
    using tarq::platform::lower;
    // Bytes from 0x80 up must pass unchanged: C3 89 is one UTF-8 letter, and altering either byte
    // alone would break it.
    EXPECT_EQ(lower("AbC-Z\x80\xC3\x89\xFF"), "abc-z\x80\xC3\x89\xFF");
    EXPECT_TRUE(containsAny(lower("Vocal TAKE 3"), {"take"}));
    EXPECT_FALSE(containsAny(lower("Vocal take 3"), {"TAKE"})) << "words are not lowered again";
    // An empty word is found in every text, so a blank entry in a word list makes the whole test
    // true.
    EXPECT_TRUE(containsAny(lower("anything"), {""}));
    EXPECT_FALSE(containsAny(lower("kick"), {"snare", "hat"}));
}

TEST(FoundryStatements, ExecuteFallbackAndBindingUpToNul) {
    CanonicalDir dir;
    tarq::platform::Database db((dir / "t.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    tarq::platform::execute(db.get(), "CREATE TABLE t(v TEXT)");
    EXPECT_EQ(errorOf([&] { tarq::platform::execute(db.get(), "SELEC 1"); }), "near \"SELEC\": syntax error");

    helpers::Statement insert(db.get(), "INSERT INTO t(v) VALUES(?1)");
    // The length 5 is passed so that the string holds the NUL and the bytes after it. The binding
    // then stops at the NUL: the text read back and its length of 2 show that "cd" never reached
    // the table.
    helpers::bindText(insert, 1, std::string("ab\0cd", 5));
    insert.run();
    helpers::Statement read(db.get(), "SELECT v, length(v) FROM t");
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.columnText(0), "ab");
    EXPECT_EQ(read.columnInt64(1), 2);

    helpers::Statement row(db.get(), "SELECT 1");
    // run expects a statement that yields no row; this one yields a row, and SQLite's text for
    // that result becomes the error.
    EXPECT_EQ(errorOf([&] { row.run(); }), "another row available");
    EXPECT_EQ(errorOf([&] { helpers::Statement bad(db.get(), "SELECT nope FROM t"); }), "no such column: nope");
    // SQLite refuses a call on no connection without giving a message.
    EXPECT_EQ(errorOf([&] { tarq::platform::execute(nullptr, "SELECT 1"); }), "SQLite operation failed");
}

namespace {

// Grows the file being read after its first positioned read.
struct GrowingRead : FakeEnv {
    GrowingRead(std::string path, bool interrupt) {
        onPread = [this, path = std::move(path), interrupt](Env& system, int fd, void* buffer, std::size_t size,
                                                            off_t offset) -> ssize_t {
            // exchange returns the old value, so one read fails with EINTR and the retry gets
            // through.
            if (interrupt && !interrupted_.exchange(true)) return fail(EINTR);
            const ssize_t got = system.pread(fd, buffer, size, offset);
            // The real read comes first, so the caller already holds bytes of the old file and can
            // learn of the change only by looking at the file again.
            if (!interrupt && !grown_.exchange(true)) writeFile(path, std::string(64, 'x'));
            return got;
        };
    }

private:
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> grown_{false};
};

} // namespace

TEST(FoundryBoundedText, SizesLinksFifosAndChangingFiles) {
    CanonicalDir dir;
    const std::string limitFile = (dir / "limit.txt").string();
    writeFile(dir / "empty.txt", "");
    // 3 bytes plus 13 make 16, exactly the limit used below, while over.txt is one byte past it.
    // The NUL inside shows that content is taken by length.
    writeFile(limitFile, std::string("a\0b", 3) + std::string(13, 'z'));
    writeFile(dir / "over.txt", std::string(17, 'o'));
    fs::create_symlink(limitFile, dir / "link.txt");
    // Opening a FIFO for reading normally blocks until a writer comes, so a reader that waited for
    // one would hang this test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");

    EXPECT_EQ(helpers::readBoundedRegularText((dir / "empty.txt").string(), 16), "");
    EXPECT_EQ(helpers::readBoundedRegularText(limitFile, 16), std::string("a\0b", 3) + std::string(13, 'z'));

    struct Case {
        std::string name;
        std::string message;
    };
    const std::vector<Case> refusals = {
        {"over.txt", "review evidence must be a bounded regular file: "},
        {"link.txt", "cannot open review evidence "},
        {"fifo", "review evidence must be a bounded regular file: "},
        {"folder", "review evidence must be a bounded regular file: "},
        {"missing.txt", "cannot open review evidence "},
    };
    for (const Case& c : refusals) {
        const std::string path = (dir / c.name).string();
        const std::string message = errorOf([&] { helpers::readBoundedRegularText(path, 16); });
        // Only the front of the message is compared, which leaves room for the system's own text
        // after the path.
        EXPECT_EQ(message.substr(0, c.message.size() + path.size()), c.message + path) << c.name;
    }
    // errorOf keeps just the text, so the link is tried again to see the error code; ELOOP means
    // the open itself refused to follow it.
    try {
        helpers::readBoundedRegularText((dir / "link.txt").string(), 16);
        ADD_FAILURE() << "a link is read";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
    }

    {
        // The limit of 1024 leaves room for the 64 bytes the file grows to, so the refusal comes
        // from the change and not from the size.
        GrowingRead growing(limitFile, false);
        tarq::platform::ScopedEnv scoped(growing);
        EXPECT_EQ(errorOf([&] { helpers::readBoundedRegularText(limitFile, 1024); }),
                  "review evidence identity changed while reading: " + limitFile);
    }
    {
        writeFile(limitFile, "0123456789");
        GrowingRead interrupted(limitFile, true);
        tarq::platform::ScopedEnv scoped(interrupted);
        EXPECT_EQ(helpers::readBoundedRegularText(limitFile, 1024), "0123456789") << "EINTR is retried";
    }
    // A file that shrinks below its measured size ends the reads early.
    FakeEnv truncating;
    // A read of 0 means end of file, here while limit.txt still has the 10 bytes written in the
    // case above.
    truncating.onPread = [](FakeEnv::Env&, int, void*, std::size_t, off_t) -> ssize_t { return 0; };
    tarq::platform::ScopedEnv scoped(truncating);
    EXPECT_EQ(errorOf([&] { helpers::readBoundedRegularText(limitFile, 1024); }),
              "review evidence changed while reading: " + limitFile);
}

} // namespace tarq::test
