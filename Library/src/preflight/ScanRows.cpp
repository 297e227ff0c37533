#include "ScanRows.h"

#include "Fingerprint.h"
#include "platform/store/StoredEnum.h"
#include "tarq/FileDigest.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace tarq::preflight {
namespace {

constexpr std::size_t blockSize = platform::hugePageBytes;

// The field as the stored integer reads back as text, then NUL; returns the
// end of what it wrote.
char* writeField(char* out, std::int64_t value) {
    out = std::to_chars(out, out + 20, value).ptr;
    *out++ = '\0';
    return out;
}

// The longest text of a signed 64-bit integer.
constexpr std::size_t fieldRoom = 20 + 1;

std::uint32_t size32(std::size_t size) { return static_cast<std::uint32_t>(size); }

} // namespace

char* ScanRows::reserve(std::size_t size) {
    if (size > left_) {
        const std::size_t bytes = std::max(size, blockSize);
        blocks_.push_back(platform::allocateHugePages(bytes));
        free_ = reinterpret_cast<char*>(blocks_.back().get());
        left_ = bytes;
    }
    char* room = free_;
    free_ += size;
    left_ -= size;
    return room;
}

void ScanRows::entry(std::string_view path, std::int64_t device, std::int64_t inode, PreflightEntryKind kind,
                     std::int64_t logicalBytes, std::int64_t allocatedBytes, std::int64_t modifiedNs,
                     std::string_view packagePath) {
    // Written in place in room for the longest numbers; what they leave
    // unused goes back to the block.
    const std::size_t room = path.size() + 1 + 6 * fieldRoom + packagePath.size() + 1;
    char* const text = reserve(room);
    char* out = std::copy(path.begin(), path.end(), text);
    *out++ = '\0';
    for (const std::int64_t value :
         {device, inode, platform::storedNumber(kind), logicalBytes, allocatedBytes, modifiedNs})
        out = writeField(out, value);
    out = std::copy(packagePath.begin(), packagePath.end(), out);
    *out++ = '\n';
    const auto size = static_cast<std::size_t>(out - text);
    free_ -= room - size;
    left_ += room - size;
    // The records start with a huge page of room rather than growing through
    // the small sizes.
    if (entries_.empty()) entries_.reserve(platform::hugePageBytes / sizeof(Entry));
    entries_.push_back({text, size32(path.size()), size32(size), device, inode, logicalBytes, kind});
}

const char* ScanRows::copy(std::string_view text) {
    char* room = reserve(text.size());
    std::memcpy(room, text.data(), text.size());
    return room;
}

void ScanRows::link(std::string_view path, std::string_view rootPath, std::string_view relativePath) {
    Link added;
    // The walk stores a link right after its entry; a path stored earlier
    // (an entry met again through another root) is copied, and its entry is
    // found by path once the entries are sorted.
    if (!entries_.empty() && entries_.back().path() == path) {
        added.pathText = entries_.back().text;
        added.entry = static_cast<std::uint32_t>(entries_.size() - 1);
    } else {
        added.pathText = copy(path);
        added.entry = unknownEntry;
    }
    added.pathSize = size32(path.size());
    if (relativePath.size() < path.size() && path.ends_with(relativePath)) {
        added.relativeText = added.pathText + (path.size() - relativePath.size());
    } else {
        added.relativeText = copy(relativePath);
    }
    added.relativeSize = size32(relativePath.size());
    // A scan has few roots.
    auto found = std::find(roots_.begin(), roots_.end(), rootPath);
    if (found == roots_.end()) found = roots_.insert(roots_.end(), std::string(rootPath));
    added.root = static_cast<std::uint32_t>(found - roots_.begin());
    if (links_.empty()) links_.reserve(platform::hugePageBytes / sizeof(Link));
    links_.push_back(added);
}

void ScanRows::sort() {
    sortedEntries_.clear();
    sortedEntries_.reserve(entries_.size());
    for (const Entry& entry : entries_) sortedEntries_.push_back(&entry);
    // std::string_view compares bytes as unsigned values and a prefix first,
    // as BINARY does. Stored paths are unique, as the table's key makes them.
    std::sort(sortedEntries_.begin(), sortedEntries_.end(),
              [](const Entry* a, const Entry* b) { return a->path() < b->path(); });
    for (std::size_t place = 0; place < sortedEntries_.size(); ++place) {
        const_cast<Entry*>(sortedEntries_[place])->rank = static_cast<std::uint32_t>(place);
    }
    // A link's place in path order is its entry's: links then sort by that
    // number and their root, without comparing paths again.
    for (Link& link : links_) {
        if (link.entry != unknownEntry) {
            link.entry = entries_[link.entry].rank;
            continue;
        }
        const auto found =
            std::lower_bound(sortedEntries_.begin(), sortedEntries_.end(), link.path(),
                             [](const Entry* entry, std::string_view path) { return entry->path() < path; });
        // The store refuses a link without its entry row.
        if (found == sortedEntries_.end() || (*found)->path() != link.path()) {
            throw std::logic_error("preflight link without its entry: " + std::string(link.path()));
        }
        link.entry = static_cast<std::uint32_t>(found - sortedEntries_.begin());
    }
    sortedLinks_.clear();
    sortedLinks_.reserve(links_.size());
    for (const Link& link : links_) sortedLinks_.push_back(&link);
    std::sort(sortedLinks_.begin(), sortedLinks_.end(), [this](const Link* a, const Link* b) {
        if (a->entry != b->entry) return a->entry < b->entry;
        return root(*a) < root(*b);
    });
}

std::string ScanRows::fingerprint() const {
    // Each step digests the previous digest's text followed by the row, both
    // laid out in one buffer: one update of the digest per step costs less
    // than one per field.
    TextDigests digests;
    digests.add(fingerprintSeed);
    std::string step(digests.digest());
    const std::size_t chainSize = step.size();
    for (const Entry* entry : sortedEntries_) {
        step.resize(chainSize);
        step.append(entry->text, entry->size);
        digests.add(step);
        step.replace(0, chainSize, digests.digest());
    }
    for (const Link* link : sortedLinks_) {
        step.resize(chainSize);
        step += link->path();
        step += '\0';
        step += root(*link);
        step += '\0';
        step += link->relativePath();
        step += '\n';
        digests.add(step);
        step.replace(0, chainSize, digests.digest());
    }
    step.resize(chainSize);
    return step;
}

} // namespace tarq::preflight
