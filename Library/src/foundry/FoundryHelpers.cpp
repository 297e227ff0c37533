// The helpers every foundry operation shares: statements, ids, time, paths,
// text tests and the bounded reader of small evidence files.

#include "FoundryImpl.h"

#include "platform/Text.h"
#include "platform/Env.h"
#include "platform/Paths.h"
#include "tarq/FileDigest.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace tarq::foundry {

void Statement::done() {
    if (sqlite3_step(get()) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(get())));
}

void bindText(Statement& statement, int index, const std::string& text) {
    statement.bind(index, std::string_view(text.c_str()));
}

std::string stableId(std::string_view kind, std::string_view value) {
    std::string material;
    material.reserve(kind.size() + 1 + value.size());
    material.append(kind).append(1, '\n').append(value);
    return sha256Text(material).substr(0, 24);
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool hasPathPrefix(const std::string& path, const std::string& prefix) {
    // A trailing separator on either side is the same folder, as the
    // platform's path rules have it everywhere else.
    return platform::sameOrDescendantPath(std::filesystem::path(prefix).lexically_normal(),
                                          std::filesystem::path(path).lexically_normal());
}

std::string lower(std::string text) { return platform::lower(std::move(text)); }

bool containsAny(std::string_view text, std::span<const std::string_view> words) {
    return platform::containsAny(platform::lower(std::string(text)), words);
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
    return containsAny(text, std::span<const std::string_view>(words.begin(), words.size()));
}

std::string readBoundedRegularText(const std::string& path, std::uint64_t maximumBytes) {
    // O_NONBLOCK: a FIFO planted at the path must fail the regular-file test
    // below, not block the open while the handle's mutex is held.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        throw std::system_error(errno, std::generic_category(), "cannot open review evidence " + path);
    }
    struct stat before {};
    if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 0 ||
        static_cast<std::uint64_t>(before.st_size) > maximumBytes) {
        throw std::runtime_error("review evidence must be a bounded regular file: " + path);
    }
    std::string content(static_cast<std::size_t>(before.st_size), '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t got = platform::env().pread(file.get(), content.data() + filled, content.size() - filled,
                                                  static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("review evidence changed while reading: " + path);
        filled += static_cast<std::size_t>(got);
    }
    struct stat after {};
    if (::fstat(file.get(), &after) != 0 || !sameIdentity(before, after)) {
        throw std::runtime_error("review evidence identity changed while reading: " + path);
    }
    return content;
}

} // namespace tarq::foundry
