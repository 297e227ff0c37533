// Sets that are broken, hostile or not sets at all: each fails with its own
// message, prints nothing, and leaves no descriptor open.

#include "GzipInput.h"
#include "LiveSetFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tarq::test {

namespace {

// One audio track with one clip and a tempo of 128. The cases below cut, relabel or compress this
// text, so it has to load when left alone.
const std::string kValidSet = syntheticSet(
    syntheticTrack("Drums", "1-Audio", syntheticClip("Kick", "/s/kick.wav", "kick.wav")), syntheticMain({"128"}));

// Enough elements that the reader hands out the DOCTYPE node before it has
// parsed what follows; a small document is parsed whole on the first read.
std::string padding() {
    std::string xml;
    // Each element is 25 characters, so the 4096 copies come to 102,400 bytes between the DOCTYPE
    // and the first use of an entity.
    for (int i = 0; i < 4096; ++i) xml += "<Pad Value=\"0123456789\"/>";
    return xml;
}

// Each level repeats the one below ten times: a is 10 characters, b 100, c 1,000, d 10,000, so one
// &e; in the document stands for 100,000 characters.
const std::string kEntityBomb =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE Ableton [\n<!ENTITY a \"aaaaaaaaaa\">\n"
    "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
    "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n]>\n";

// The entity lands in the UserName Value attribute, because syntheticTrack inserts its arguments
// without escaping them. The doctype has to come first, as XML allows it only ahead of the root
// element.
std::string usingEntity(const std::string& doctype, const std::string& entity) {
    return doctype + "<Ableton><LiveSet>" + padding() + "<Tracks>" +
           syntheticTrack(entity, "", syntheticClip("c", "/a.wav", "")) + "</Tracks></LiveSet></Ableton>";
}

// A gzip trailer is 8 bytes, a CRC-32 and then the length, 4 bytes each. Cutting 4 therefore drops
// the length alone and cutting 8 drops both. The count must not exceed the size: the subtraction
// would wrap and substr would return the stream uncut.
std::string cutTrailer(std::string gz, std::size_t bytes) { return gz.substr(0, gz.size() - bytes); }

std::string flipLastCrcByte(std::string gz) {
    // With 8 trailer bytes, this index is the first byte of the stored CRC-32, which gzip writes
    // low byte first. XOR with a nonzero value changes the byte whatever it was, while the
    // compressed data and the length stay intact.
    gz[gz.size() - 8] = static_cast<char>(gz[gz.size() - 8] ^ 0x55);
    return gz;
}

} // namespace

TEST(AbletonHostile, EachBrokenOrHostileSetFailsWithItsMessageAndPrintsNothing) {
    const std::string gz = gzipBytes(kValidSet);
    const std::string invalid = "invalid Ableton session XML: ";
    const std::string notSet = "file is not an Ableton Live Set: ";
    const std::string forbidden = "Ableton session contains forbidden DTD/entity content: ";
    // An empty message marks a case that has to load, which here is only the namespaced root. The
    // binary junk passes its length explicitly because its first byte is NUL, and a plain C string
    // would end there and repeat the empty-file case.
    const struct {
        const char* what;
        std::string bytes;
        std::string message; // the path follows it
    } cases[] = {
        {"entity expansion bomb", usingEntity(kEntityBomb, "&e;"), forbidden},
        {"gzip-wrapped entity bomb", gzipBytes(usingEntity(kEntityBomb, "&e;")), forbidden},
        {"external entity", usingEntity("<!DOCTYPE Ableton [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>", "&x;"),
         forbidden},
        {"entity reference in text", "<!DOCTYPE Ableton [<!ENTITY x \"y\">]><Ableton><LiveSet>&x;</LiveSet></Ableton>",
         forbidden},
        // Fails at the DOCTYPE node, before the root element is looked at.
        {"DOCTYPE on a set", "<!DOCTYPE Project>" + kValidSet.substr(kValidSet.find("<Ableton")), forbidden},
        {"DOCTYPE on another root", "<!DOCTYPE Project><Project/>", forbidden},
        // A small hostile document is parsed whole before the first node, and
        // libxml2's own guard then refuses it first.
        {"small entity bomb", kEntityBomb + "<Ableton><LiveSet><X V=\"&e;\"/></LiveSet></Ableton>", invalid},
        {"undeclared entity", "<Ableton><LiveSet><X Value=\"&x;\"/></LiveSet></Ableton>", invalid},
        // Fails at the root element, before the broken rest is read.
        {"other root", "<?xml version=\"1.0\"?><Project><LiveSet/><broken", notSet},
        {"no LiveSet", "<Ableton MajorVersion=\"5\"><Tracks/></Ableton>", notSet},
        {"LiveSet too deep", "<Ableton><Wrap><LiveSet/></Wrap></Ableton>", notSet},
        {"namespaced root keeps its local name", "<a:Ableton xmlns:a=\"urn:x\"><LiveSet/></a:Ableton>", ""},
        {"unclosed LiveSet", "<Ableton><LiveSet><Tracks></Tracks></Ableton>", invalid},
        {"cut document", kValidSet.substr(0, kValidSet.size() / 2), invalid},
        {"empty file", "", invalid},
        {"bytes invalid in the declared encoding",
         "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><Ableton><LiveSet Value=\"\x81\xff\x80\"/></Ableton>", invalid},
        {"UTF-16 label on UTF-8 bytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Ableton><LiveSet/></Ableton>",
         invalid},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"X-NONE\"?><Ableton><LiveSet/></Ableton>", invalid},
        {"binary junk", std::string("\x00\x01\x02\xff\xfe junk", 11), invalid},
        {"gzip of junk", gzipBytes("not xml at all"), invalid},
        {"gzip trailer cut", cutTrailer(gz, 4), invalid},
        {"gzip trailer gone", cutTrailer(gz, 8), invalid},
        {"gzip stream cut", gz.substr(0, gz.size() / 2), invalid},
        {"gzip checksum wrong", flipLastCrcByte(gz), invalid},
        {"gzip header only", gz.substr(0, 10), invalid},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir.path / "hostile.als").string();
        writeFile(path, c.bytes);
        // The call goes through inspect, which turns an exception into text and also records what
        // reached stderr and how many descriptors were left over.
        const Outcome outcome = inspect(path);
        if (c.message.empty()) {
            EXPECT_TRUE(outcome.result) << outcome.error;
        } else {
            EXPECT_FALSE(outcome.result);
            // The whole text is compared, so a message with a missing path or an added parser
            // detail fails as well.
            EXPECT_EQ(outcome.error, c.message + path);
        }
        // These two checks stand outside the branch, so they hold for the set that loads too.
        EXPECT_EQ(outcome.stderrText, "");
        EXPECT_EQ(outcome.openDescriptorsDelta, 0);
    }
    // The intact set, for contrast.
    writeFile(dir.path / "ok.als", gz);
    // The gzip cases above are cut from these same bytes, so loading them whole shows that the
    // damage, not the compression, caused the refusals.
    EXPECT_TRUE(inspect((dir.path / "ok.als").string()).result);
}

// A set of many inflation blocks: gzip and plain give the same references,
// and a stream cut anywhere (in a block, at a block's end, in the trailer)
// is refused, never read as a shorter complete set.
TEST(AbletonHostile, ALargeSetCutAnywhereIsRefused) {
    std::string clips;
    // Every clip gets its own path, so no two references are equal and none can be merged as a
    // repeat.
    for (int i = 0; i < 4000; ++i) {
        clips += syntheticClip("Take " + std::to_string(i), "/s/take-" + std::to_string(i) + ".wav",
                               "take-" + std::to_string(i) + ".wav");
    }
    const std::string xml = syntheticSet(syntheticTrack("Vox", "1-Audio", clips));
    // This keeps the test meaningful if the fixture shrinks: the text must exceed 524,288 bytes,
    // eight times 64 KiB, and the plain cut further down relies on that size too.
    ASSERT_GT(xml.size(), 8u * 64 * 1024);
    const std::string gz = gzipBytes(xml);
    TempDir dir;
    const std::string plainPath = (dir.path / "plain.als").string();
    const std::string gzPath = (dir.path / "packed.als").string();
    writeFile(plainPath, xml);
    writeFile(gzPath, gz);
    const Outcome plain = inspect(plainPath);
    const Outcome packed = inspect(gzPath);
    // The results are dereferenced below, so a failed read has to end the test here.
    ASSERT_TRUE(plain.result) << plain.error;
    ASSERT_TRUE(packed.result) << packed.error;
    EXPECT_EQ(plain.result->references.size(), 4000u);
    // The flattened text covers path, relative path, track name and clip name in list order, so a
    // changed order fails like a changed value.
    EXPECT_EQ(describe(packed.result->references), describe(plain.result->references));

    const std::string cutPath = (dir.path / "cut.als").string();
    // The first two lengths end inside the compressed data. Dropping 9 bytes removes the trailer
    // and the last compressed byte, dropping 4 leaves the checksum without the length, and
    // dropping 1 leaves an incomplete length.
    for (const std::size_t keep : {gz.size() / 7, gz.size() / 2, gz.size() - 9, gz.size() - 4, gz.size() - 1}) {
        SCOPED_TRACE(keep);
        writeFile(cutPath, gz.substr(0, keep));
        const Outcome outcome = inspect(cutPath);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.error, "invalid Ableton session XML: " + cutPath);
        EXPECT_EQ(outcome.openDescriptorsDelta, 0);
    }
    // Plain text cut at a block's end reads as a cut document too.
    writeFile(cutPath, xml.substr(0, 64 * 1024 * 3));
    EXPECT_EQ(inspect(cutPath).error, "invalid Ableton session XML: " + cutPath);
}

TEST(AbletonHostile, OnlyRegularFilesAreRead) {
    TempDir dir;
    const fs::path set = dir.path / "set.als";
    writeGzipFile(set, kValidSet);
    fs::create_directory(dir.path / "folder.als");
    // Nothing ever opens this pipe for writing, so a reader that opened it in blocking mode would
    // hang the test.
    ASSERT_EQ(::mkfifo((dir.path / "pipe.als").c_str(), 0600), 0);
    fs::create_symlink(set, dir.path / "link.als");
    fs::create_symlink(dir.path / "missing.als", dir.path / "dangling.als");
    fs::create_symlink(dir.path / "folder.als", dir.path / "folder-link.als");

    const Outcome linked = inspect((dir.path / "link.als").string());
    ASSERT_TRUE(linked.result) << linked.error;
    // A link to a regular file is followed, but the set takes its name from the link and not from
    // the target, which is called set.als.
    EXPECT_EQ(linked.result->name, "link");
    EXPECT_EQ(linked.result->references.size(), 1u);

    for (const char* name : {"folder.als", "pipe.als", "missing.als", "dangling.als", "folder-link.als", ""}) {
        SCOPED_TRACE(name);
        // The empty name is passed on as an empty path. Joined to the directory it would name the
        // directory itself, and the empty path would go untested.
        const std::string path = *name ? (dir.path / name).string() : std::string();
        const Outcome outcome = inspect(path);
        EXPECT_EQ(outcome.error, "Ableton session is not a regular file: " + path);
        EXPECT_EQ(outcome.openDescriptorsDelta, 0);
    }
}

TEST(AbletonHostile, ASetSwappedForAPipeAfterTheStatusCheckDoesNotBlock) {
    // The open itself sees the pipe: with no writer, a blocking open would
    // never return.
    TempDir dir;
    const std::string pipe = (dir.path / "swapped.als").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The constructor is called directly, without inspectAbletonSession, so it has to refuse the
    // pipe by itself. If it blocks, the child is killed after 10 seconds and the comparison sees
    // "timed out" instead of hanging the suite.
    EXPECT_EQ(inChild(
                  [&] {
                      try {
                          tarq::ableton::GzipInput input(pipe);
                          return std::string("opened");
                      } catch (const std::exception& error) {
                          return std::string(error.what());
                      }
                  },
                  10),
              "Ableton session is not a regular file: " + pipe);
}

TEST(AbletonHostile, PermissionErrors) {
    TempDir dir;
    const fs::path own = dir.path / "nobody";
    fs::create_directory(own);
    const fs::path unreadable = own / "locked.als";
    const fs::path hidden = own / "closed" / "inside.als";
    fs::create_directory(own / "closed");
    writeGzipFile(unreadable, kValidSet);
    writeGzipFile(hidden, kValidSet);
    // Giving files to another user needs privileges, so without them the test stops here. The
    // files are written beforehand, while the directories are still open to the test.
    for (const auto& p : {dir.path, own, own / "closed", unreadable, hidden})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    // Other users may pass through the temporary directory but not list it, which is enough to
    // reach the paths below it.
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(unreadable, fs::perms::none);
    // A status query needs search permission on the directories, not read permission on the file.
    // Closing this directory thus makes the query itself fail, whereas the locked file above can
    // still be queried.
    fs::permissions(own / "closed", fs::perms::none);

    // Unreadable file: the status query succeeds, the open does not.
    EXPECT_EQ(asNobody([&] {
                  try {
                      tarq::inspectAbletonSession(unreadable.string());
                      return std::string("read");
                  } catch (const std::exception& error) {
                      return std::string(error.what());
                  }
              }),
              "cannot open Ableton session: " + unreadable.string());

    // A status query that fails for another reason than a missing file
    // propagates as a system error with its errno.
    EXPECT_EQ(asNobody([&] {
                  try {
                      tarq::inspectAbletonSession(hidden.string());
                      return std::string("read");
                  } catch (const std::system_error& error) {
                      return "errno " + std::to_string(error.code().value());
                  } catch (const std::exception& error) {
                      return std::string(error.what());
                  }
              }),
              "errno " + std::to_string(EACCES));
}

namespace {
int callerErrors = 0;
// Matches libxml2's generic error callback and only counts, so a diagnostic that reaches it shows
// up as a number instead of text on stderr.
void countCallerError(void*, const char*, ...) { ++callerErrors; }
} // namespace

TEST(AbletonHostile, TheCallersXmlErrorHandlersStayInPlace) {
    TempDir dir;
    const std::string path = (dir.path / "bad.als").string();
    writeFile(path,
              "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><Ableton><LiveSet Value=\"\x81\xff\x80\"/></Ableton>");
    // The handler is installed before the read, as a calling program would do it, and the input is
    // one that makes the parser fail.
    xmlSetGenericErrorFunc(nullptr, countCallerError);
    const Outcome outcome = inspect(path);
    // The current handler has to be read before the next line, which puts libxml2's default back
    // for the tests that follow.
    const xmlGenericErrorFunc after = xmlGenericError;
    xmlSetGenericErrorFunc(nullptr, nullptr);
    EXPECT_EQ(outcome.error, "invalid Ableton session XML: " + path);
    EXPECT_EQ(after, &countCallerError);
    EXPECT_EQ(callerErrors, 0) << "the reader's own diagnostics must not reach the caller's handler";
}

TEST(AbletonHostile, CallsOnDifferentFilesMayRunAtOnce) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        paths.push_back((dir.path / ("set" + std::to_string(i) + ".als")).string());
        // Track name and tempo both depend on the index, from T0 at 100 to T3 at 103, so data that
        // strays from one read into another is noticed.
        writeGzipFile(paths.back(),
                      syntheticSet(syntheticTrack("T" + std::to_string(i), "", syntheticClip("c", "/a.wav", "")),
                                   syntheticMain({std::to_string(100 + i)})));
    }
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // The index is captured by value because the loop changes it while threads are starting. The
    // paths are complete by now and only read, so they need no lock.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 25; ++round) {
                // The reader is called directly because inspect redirects stderr and counts
                // descriptors for the whole process, which parallel calls would disturb.
                const auto set = tarq::inspectAbletonSession(paths[i]);
                if (set.tempo != 100 + i || set.references.size() != 1 ||
                    set.references[0].trackName != "T" + std::to_string(i))
                    ++wrong;
            }
        });
    // The threads use paths and wrong by reference, so they must end before the count is read and
    // those variables go away.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace tarq::test
