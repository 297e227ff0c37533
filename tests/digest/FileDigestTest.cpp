/*
 * Checks SHA-256 digests of texts, paths and open descriptors against the sha256sum program, and
 * pins how the file is read on the way: slice sizes, offsets, the size ceiling and the errors.
 * Tests that care about single reads write and open their file first, then install a ReadRecorder
 * through ScopedEnv, so that the positioned reads of the hashing code pass through it and can be
 * logged or made to fail. Two helpers keep the error kinds apart: system errors must carry an
 * errno and its text, while a file above the ceiling gives a plain runtime error.
 */
#include "tarq/FileDigest.h"

#include "platform/files/FileIdentity.h"
#include "platform/os/Env.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;
using tarq::platform::FileDescriptor;

namespace {

// The largest size of a single read, as the recorded reads below show; file sizes in the tests are
// chosen around its multiples.
constexpr std::size_t MiB = 1048576;
// With this value the hashing reads on to the end of the file and makes no one-byte probe.
constexpr std::uint64_t noCeiling = std::numeric_limits<std::uint64_t>::max();

// One read as it was asked for: size is the length requested, not the number of bytes delivered.
// The defaulted comparison lets whole logs be compared as vectors.
struct Read {
    std::size_t size;
    off_t offset;
    bool operator==(const Read&) const = default;
};

// Used by the test framework to print a log that does not match.
std::ostream& operator<<(std::ostream& out, const Read& read) {
    return out << "{" << read.size << " @ " << read.offset << "}";
}

// Records every positioned read; a hook may answer in place of the system.
struct ReadRecorder : FakeEnv {
    using Hook = std::function<ssize_t(int, void*, std::size_t, off_t, std::size_t call)>;
    // The stored function captures this, so a recorder has to stay at its address while it is in
    // use. The log is a plain vector without a lock, so the hashing under a recorder must run on
    // one thread.
    explicit ReadRecorder(Hook hook = nullptr) {
        onPread = [this, hook = std::move(hook)](Env& system, int fd, void* buffer, std::size_t size,
                                                 off_t offset) -> ssize_t {
            // Logged before the hook runs, so failed and interrupted reads are in the log too, and
            // reads.size() - 1 is the zero-based number of the current call.
            reads.push_back({size, offset});
            if (hook) return hook(fd, buffer, size, offset, reads.size() - 1);
            return system.pread(fd, buffer, size, offset);
        };
    }
    std::vector<Read> reads;
};

// Throws when the open fails, so that a missing fixture is not mistaken for an error of the
// hashing.
FileDescriptor openForReading(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open fixture " + path.string());
    return fd;
}

// Gives the full text expected from what(): the prefix, a colon and a space, then the system's
// words for the errno value.
std::string systemMessage(const std::string& prefix, int error) { return prefix + ": " + std::strerror(error); }

// Checks the errno value and the full text. An exception of another type is not caught here and
// fails the test by leaving it.
template <typename Call>
void expectSystemError(Call call, const std::string& message, int error) {
    try {
        call();
        ADD_FAILURE() << "no error; expected " << message;
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), error) << failure.what();
        EXPECT_EQ(std::string(failure.what()), systemMessage(message, error));
    }
}

template <typename Call>
void expectExceedsCeiling(Call call) {
    try {
        call();
        ADD_FAILURE() << "a file above the ceiling was accepted";
    } catch (const std::system_error& failure) {
        ADD_FAILURE() << "unexpected system error: " << failure.what();
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "file exceeds the hashing safety limit");
    }
}

} // namespace

TEST(Sha256Text, MatchesKnownDigestsAndSha256sum) {
    // Published digests of the empty text and "abc".
    EXPECT_EQ(tarq::sha256Text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(tarq::sha256Text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The explicit length of 10 keeps the bytes after the embedded NUL, which a plain C string
    // would drop. The last text is 3 bytes longer than a mebibyte.
    TempDir dir;
    const std::vector<std::string> texts = {std::string("nul\0inside", 10), "line\n", "tarq-archive-import-1\n",
                                            patternBytes(MiB + 3, 7)};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        fs::path path = dir.path / ("t" + std::to_string(i));
        writeFile(path, texts[i]);
        EXPECT_EQ(tarq::sha256Text(texts[i]), sha256sum(path)) << "text " << i;
    }

    // One context for all the texts, each fed in two pieces (the empty one
    // first): every digest is that text's alone, as sha256sum gives it.
    tarq::TextDigests digests;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string_view text = texts[i];
        // Text i is split after i bytes: nothing and the whole for text 0, "l" and "ine\n" for
        // text 1. The min in the next line keeps the start within the text, as substr throws when
        // it lies beyond the end.
        digests.add(text.substr(0, i));
        digests.add(text.substr(std::min(i, text.size())));
        EXPECT_EQ(std::string(digests.digest()), sha256sum(dir.path / ("t" + std::to_string(i)))) << "text " << i;
    }
    // Nothing was added since the last digest, so this shows that taking a digest also starts the
    // next text afresh.
    EXPECT_EQ(std::string(digests.digest()), tarq::sha256Text(""));
}

TEST(Sha256File, MatchesSha256sumAroundTheReadSlice) {
    TempDir dir;
    // Covers no byte, one byte, one byte on either side of a full slice, whole slices without a
    // rest, and several slices with a rest of 17 bytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, MiB - 1, MiB, MiB + 1, 2 * MiB, 3 * MiB + 17}) {
        SCOPED_TRACE("size " + std::to_string(size));
        fs::path path = dir.path / ("f" + std::to_string(size));
        writeFile(path, patternBytes(size, static_cast<std::uint32_t>(size)));
        const std::string expected = sha256sum(path);
        EXPECT_EQ(tarq::sha256File(path.string()), expected);
        // A ceiling equal to the size must change nothing, even for the empty file, where the
        // ceiling is 0.
        EXPECT_EQ(tarq::sha256File(path.string(), size), expected);
        FileDescriptor fd = openForReading(path);
        EXPECT_EQ(tarq::sha256FileDescriptor(fd.get(), noCeiling), expected);
    }
}

TEST(Sha256File, CeilingIsTheLargestSizeAccepted) {
    struct Case {
        std::size_t fileSize;
        std::uint64_t maximumBytes;
        // True exactly when fileSize <= maximumBytes. A file of 2 MiB is refused at a ceiling of 2
        // MiB - 1 and accepted at 2 MiB.
        bool accepted;
    };
    const Case cases[] = {
        {0, 0, true},
        {1, 0, false},
        {0, 5, true},
        {10, 4, false},
        {MiB, MiB, true},
        {MiB + 1, MiB, false},
        {MiB, MiB + 1, true},
        {2 * MiB, 2 * MiB - 1, false},
        {2 * MiB, 2 * MiB, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.fileSize) + " ceiling " + std::to_string(c.maximumBytes));
        fs::path path = dir.path / "f";
        writeFile(path, patternBytes(c.fileSize, 3));
        if (c.accepted) {
            EXPECT_EQ(tarq::sha256File(path.string(), c.maximumBytes), sha256sum(path));
        } else {
            expectExceedsCeiling([&] { tarq::sha256File(path.string(), c.maximumBytes); });
        }
    }
}

TEST(Sha256FileDescriptor, ReadsMebibyteSlicesNeverBeyondTheCeilingAndProbesOnce) {
    struct Case {
        const char* name;
        std::size_t fileSize;
        std::uint64_t maximumBytes;
        bool accepted;
        // The exact reads in order. Each asks for the smaller of a mebibyte and what is left below
        // the ceiling. Once the ceiling is reached, a single byte is asked for at that offset: if
        // one arrives, the file is too large. With a ceiling of 1.5 MiB that gives 1 MiB at 0, 0.5
        // MiB at 1 MiB, then the probe at 1.5 MiB. The 100-byte file ends below its ceiling, so an
        // empty read ends it and no probe follows.
        std::vector<Read> reads;
    };
    const off_t m = static_cast<off_t>(MiB);
    const std::vector<Case> cases = {
        {"ceiling equal to the size", 2 * MiB, 2 * MiB, true, {{MiB, 0}, {MiB, m}, {1, 2 * m}}},
        {"no ceiling reads to the end and never probes", 2 * MiB, noCeiling, true, {{MiB, 0}, {MiB, m}, {MiB, 2 * m}}},
        {"ceiling zero probes a single byte", 1, 0, false, {{1, 0}}},
        {"ceiling inside a slice", 3 * MiB, MiB + MiB / 2, false, {{MiB, 0}, {MiB / 2, m}, {1, m + m / 2}}},
        {"file shorter than the ceiling", 100, 5 * MiB, true, {{MiB, 0}, {MiB, 100}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = dir.path / "f";
        writeFile(path, patternBytes(c.fileSize, 9));
        FileDescriptor fd = openForReading(path);
        ReadRecorder recorder;
        // Installed only around the hashing, after the file was written and opened.
        tarq::platform::ScopedEnv installed(recorder);
        if (c.accepted) {
            EXPECT_EQ(tarq::sha256FileDescriptor(fd.get(), c.maximumBytes), sha256sum(path));
        } else {
            expectExceedsCeiling([&] { tarq::sha256FileDescriptor(fd.get(), c.maximumBytes); });
        }
        EXPECT_EQ(recorder.reads, c.reads);
    }
}

TEST(Sha256FileDescriptor, RepeatsInterruptedReadsAndContinuesShortOnes) {
    TempDir dir;
    // At 4,099 bytes a read, 767 reads give 3,143,933 bytes and are still 1,800 short, so the
    // digest depends on hundreds of continued reads that do not fall on slice borders.
    const std::size_t size = 3 * MiB + 5;
    fs::path path = dir.path / "f";
    writeFile(path, patternBytes(size, 11));
    FileDescriptor fd = openForReading(path);
    // Every other call is interrupted; the rest deliver at most 4099 bytes.
    ReadRecorder recorder([](int descriptor, void* buffer, std::size_t length, off_t offset, std::size_t call) {
        // Even call numbers fail, so each request is seen twice: first interrupted, then served.
        if (call % 2 == 0) {
            errno = EINTR;
            return ssize_t{-1};
        }
        return ::pread(descriptor, buffer, std::min<std::size_t>(length, 4099), offset);
    });
    tarq::platform::ScopedEnv installed(recorder);
    EXPECT_EQ(tarq::sha256FileDescriptor(fd.get(), size), sha256sum(path));

    // Guards the accesses below, which take the last two entries of the log.
    ASSERT_GE(recorder.reads.size(), 4u);
    // Walks the log in pairs, 0 with 1, 2 with 3. A retry that had moved the offset or changed the
    // length would break a pair.
    for (std::size_t i = 0; i + 1 < recorder.reads.size(); i += 2) {
        EXPECT_EQ(recorder.reads[i], recorder.reads[i + 1]) << "an interrupted read is repeated as it was";
    }
    // The last two reads are the interrupted probe and its repetition.
    EXPECT_EQ(recorder.reads.back(), (Read{1, static_cast<off_t>(size)}));
    EXPECT_EQ(recorder.reads[recorder.reads.size() - 2], (Read{1, static_cast<off_t>(size)}));
}

TEST(Sha256FileDescriptor, LeavesTheDescriptorOpenAndItsOffsetAlone) {
    TempDir dir;
    fs::path path = dir.path / "f";
    const std::string bytes = patternBytes(MiB + 99, 5);
    writeFile(path, bytes);
    FileDescriptor fd = openForReading(path);
    // A position away from zero, so that both hashing from the current position and moving it
    // would show.
    ASSERT_EQ(::lseek(fd.get(), 12345, SEEK_SET), 12345);
    const int flags = ::fcntl(fd.get(), F_GETFL);

    const std::string expected = sha256sum(path);
    std::string first, second;
    // Both threads hash through the same descriptor at once. That works only with positioned
    // reads, which neither use nor move the shared offset; plain reads would take bytes from each
    // other. The file is longer than a mebibyte, so each thread reads more than once.
    std::thread other([&] { second = tarq::sha256FileDescriptor(fd.get(), noCeiling); });
    first = tarq::sha256FileDescriptor(fd.get(), bytes.size());
    // The join must come before second is read, as the other thread writes it.
    other.join();
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);

    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 12345);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL), flags);
    char next = 0;
    // A real read shows that the descriptor is still open and still stands at byte 12,345.
    ASSERT_EQ(::read(fd.get(), &next, 1), 1);
    EXPECT_EQ(next, bytes[12345]);
}

TEST(Sha256FileDescriptor, FailuresCarryTheirTextAndErrno) {
    TempDir dir;
    fs::path path = dir.path / "f";
    writeFile(path, patternBytes(2 * MiB, 13));
    FileDescriptor fd = openForReading(path);

    {
        ReadRecorder recorder;
        tarq::platform::ScopedEnv installed(recorder);
        try {
            tarq::sha256FileDescriptor(-1, noCeiling);
            ADD_FAILURE() << "an invalid descriptor was hashed";
        } catch (const std::system_error& failure) {
            ADD_FAILURE() << failure.what();
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "cannot hash an invalid file descriptor");
        }
        // The invalid descriptor is refused before a read is tried, and with a plain runtime error
        // that carries no errno.
        EXPECT_TRUE(recorder.reads.empty());
    }

    struct Case {
        const char* name;
        std::uint64_t maximumBytes;
        // Picks the read to fail from its size and offset. An offset above 0 lets the first slice
        // through. A size of 1 marks the probe, since the 2 MiB file with a ceiling of 2 MiB is
        // read as two full slices and then one byte; a failed probe has its own message.
        std::function<bool(std::size_t size, off_t offset)> fails;
        std::string message;
        // The later data read uses ENXIO where the others use EIO, so a fixed error number in the
        // hashing would not pass.
        int error;
    };
    const std::vector<Case> cases = {
        {"first data read", noCeiling, [](std::size_t, off_t) { return true; }, "cannot read file while hashing", EIO},
        {"a later data read", noCeiling, [](std::size_t, off_t offset) { return offset > 0; },
         "cannot read file while hashing", ENXIO},
        {"the probe at the ceiling", 2 * MiB, [](std::size_t size, off_t) { return size == 1; },
         "cannot finish hashing file", EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadRecorder recorder([&](int descriptor, void* buffer, std::size_t size, off_t offset, std::size_t) {
            if (c.fails(size, offset)) {
                errno = c.error;
                return ssize_t{-1};
            }
            return ::pread(descriptor, buffer, size, offset);
        });
        tarq::platform::ScopedEnv installed(recorder);
        expectSystemError([&] { tarq::sha256FileDescriptor(fd.get(), c.maximumBytes); }, c.message, c.error);
    }

    // Descriptors that positioned reads cannot serve, with the real system.
    int pipeEnds[2];
    // A pipe has no offsets, so pread fails on it with ESPIPE.
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    FileDescriptor readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    expectSystemError([&] { tarq::sha256FileDescriptor(readEnd.get(), noCeiling); }, "cannot read file while hashing",
                      ESPIPE);
    // Duplicating and closing yields a number that was just valid and is now free, while fd itself
    // stays open.
    const int closed = ::dup(fd.get());
    ::close(closed);
    expectSystemError([&] { tarq::sha256FileDescriptor(closed, noCeiling); }, "cannot read file while hashing", EBADF);
}

TEST(Sha256File, OpenAndReadFailuresNameThePathAndLeakNothing) {
    TempDir dir;
    fs::path target = dir.path / "target.wav";
    writeFile(target, "RIFF");
    fs::path link = dir.path / "link.wav";
    fs::create_symlink(target, link);
    fs::path folderLink = dir.path / "folder-link";
    fs::create_directory_symlink(dir.path, folderLink);
    fs::path fifo = dir.path / "fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Counted after the fixtures are made and before the first hashing call, so a descriptor left
    // open by any failing case below shows in the second count.
    const std::size_t before = openDescriptorCount();

    struct Case {
        fs::path path;
        std::string message;
        int error;
    };
    // The first four cases fail at the open and name the path; ELOOP shows that a symbolic link as
    // the last component is not followed. The last two fail at the first read, whose message has
    // no path.
    const std::vector<Case> cases = {
        {dir.path / "missing.wav", "cannot hash file: " + (dir.path / "missing.wav").string(), ENOENT},
        {link, "cannot hash file: " + link.string(), ELOOP},
        {folderLink, "cannot hash file: " + folderLink.string(), ELOOP},
        {dir.path / "target.wav" / "below", "cannot hash file: " + (dir.path / "target.wav" / "below").string(),
         ENOTDIR},
        // Opened, then refused by the first read: a folder, and a FIFO that
        // must not block the open while no writer exists.
        {dir.path, "cannot read file while hashing", EISDIR},
        {fifo, "cannot read file while hashing", ESPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        expectSystemError([&] { tarq::sha256File(c.path.string()); }, c.message, c.error);
        // The ceiling of 10 must not change which error comes out.
        expectSystemError([&] { tarq::sha256File(c.path.string(), 10); }, c.message, c.error);
    }
    {
        // A read that fails by path is that error, not the digest of less.
        ReadRecorder failing([](int, void*, std::size_t, off_t, std::size_t) {
            errno = EIO;
            return ssize_t{-1};
        });
        tarq::platform::ScopedEnv installed(failing);
        expectSystemError([&] { tarq::sha256File(target.string()); }, "cannot read file while hashing", EIO);
    }
    EXPECT_EQ(openDescriptorCount(), before);
    // The link target itself is fine.
    EXPECT_EQ(tarq::sha256File(target.string()), sha256sum(target));
}

TEST(Sha256File, UnreadableFileFailsForAnUnprivilegedUser) {
    TempDir dir;
    // Folder and file go to user 65534, so that it is the mode that stops the read and not the way
    // to the file. Changing the owner needs privileges, so the test fails here without them.
    ASSERT_EQ(::chown(dir.path.c_str(), 65534, 65534), 0);
    fs::path path = dir.path / "locked.wav";
    writeFile(path, "data");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // Mode 0 takes the right to read from the owner too. A privileged process passes over mode
    // bits, hence the child.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const std::string expected = systemMessage("cannot hash file: " + path.string(), EACCES);
    // The child answers with its status: 0 for the expected error and text, 1 when the file was
    // hashed, 2 for another system error.
    int status = asNobody([&] {
        try {
            tarq::sha256File(path.string());
            return 1;
        } catch (const std::system_error& failure) {
            return failure.code().value() == EACCES && failure.what() == expected ? 0 : 2;
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(Sha256FileSlow, SparseFileBeyondFourGibibytes) {
    // Offsets above 32 bits must survive every conversion on the way to pread.
    TempDir dir;
    fs::path path = dir.path / "sparse.wav";
    // This is 4,298,113,031 bytes. Cut to 32 bits it would be 3,145,735, so a narrowed size or
    // offset would end early or read the start again.
    const std::uint64_t size = (std::uint64_t{4} << 30) + 3 * MiB + 7;
    {
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        // Different patterns at both ends; the tail is written so that it ends exactly at size,
        // which leaves a hole between them that reads as zeros.
        const std::string head = patternBytes(4096, 1), tail = patternBytes(4096, 2);
        ASSERT_EQ(::pwrite(fd.get(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
                  static_cast<ssize_t>(tail.size()));
    }
    const std::string expected = sha256sum(path);
    EXPECT_EQ(tarq::sha256File(path.string()), expected);
    EXPECT_EQ(tarq::sha256File(path.string(), size), expected);
    expectExceedsCeiling([&] { tarq::sha256File(path.string(), size - 1); });
}

} // namespace tarq::test
