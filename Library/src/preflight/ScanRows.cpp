#include "ScanRows.h"

#include "Fingerprint.h"
#include "tarq/FileDigest.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tarq::preflight {
namespace {

constexpr std::size_t blockSize = std::size_t{1} << 20;

// The field as the stored integer reads back as text, then NUL.
void appendField(std::string& text, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
    text += '\0';
}

std::uint32_t size32(std::size_t size) { return static_cast<std::uint32_t>(size); }

} // namespace

char* ScanRows::reserve(std::size_t size) {
    if (size > left_) {
        const std::size_t bytes = std::max(size, blockSize);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
        free_ = blocks_.back().get();
        left_ = bytes;
    }
    char* room = free_;
    free_ += size;
    left_ -= size;
    return room;
}

void ScanRows::entry(std::string_view path, std::int64_t device, std::int64_t inode, int kind,
                     std::int64_t logicalBytes, std::int64_t allocatedBytes, std::int64_t modifiedNs,
                     std::string_view packagePath) {
    scratch_.assign(path);
    scratch_ += '\0';
    for (const std::int64_t value : {device, inode, static_cast<std::int64_t>(kind), logicalBytes, allocatedBytes,
                                     modifiedNs})
        appendField(scratch_, value);
    scratch_ += packagePath;
    scratch_ += '\n';
    char* text = reserve(scratch_.size());
    std::memcpy(text, scratch_.data(), scratch_.size());
    entries_.push_back({text, size32(path.size()), size32(scratch_.size()), device, inode, logicalBytes, kind});
}

const char* ScanRows::copy(std::string_view text) {
    char* room = reserve(text.size());
    std::memcpy(room, text.data(), text.size());
    return room;
}

void ScanRows::link(std::string_view path, std::string_view rootPath, std::string_view relativePath) {
    Link added;
    // The walk stores a link right after its entry; a path stored earlier
    // (an entry met again through another root) is copied.
    added.pathText = !entries_.empty() && entries_.back().path() == path ? entries_.back().text : copy(path);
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
    links_.push_back(added);
}

void ScanRows::sort() {
    sortedEntries_.clear();
    sortedEntries_.reserve(entries_.size());
    for (const Entry& entry : entries_) sortedEntries_.push_back(&entry);
    sortedLinks_.clear();
    sortedLinks_.reserve(links_.size());
    for (const Link& link : links_) sortedLinks_.push_back(&link);
    // std::string_view compares bytes as unsigned values and a prefix first,
    // as BINARY does.
    std::sort(sortedEntries_.begin(), sortedEntries_.end(),
              [](const Entry* a, const Entry* b) { return a->path() < b->path(); });
    std::sort(sortedLinks_.begin(), sortedLinks_.end(), [this](const Link* a, const Link* b) {
        if (const int order = a->path().compare(b->path()); order != 0) return order < 0;
        return root(*a) < root(*b);
    });
}

std::string ScanRows::fingerprint() const {
    std::string chain = sha256Text(fingerprintSeed);
    std::string text;
    for (const Entry* entry : sortedEntries_) {
        text = chain;
        text.append(entry->text, entry->size);
        chain = sha256Text(text);
    }
    for (const Link* link : sortedLinks_) {
        text = chain;
        text += link->path();
        text += '\0';
        text += root(*link);
        text += '\0';
        text += link->relativePath();
        text += '\n';
        chain = sha256Text(text);
    }
    return chain;
}

} // namespace tarq::preflight
