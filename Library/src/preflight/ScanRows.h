#pragma once
// The entry and entry-root rows one scan stored, kept as the walk stores
// them, so that the fingerprint and the matches need not read them back.
// Each row is kept as the bytes it adds to the fingerprint chain, in blocks
// that never move, so that the records can point into them. All of it is
// held until the scan ends, in huge pages: fresh memory is dear here.

#include "platform/os/Memory.h"
#include "tarq/Preflight.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarq::preflight {

class ScanRows {
public:
    // An entry row the store took (not one it ignored as already there).
    void entry(std::string_view path, std::int64_t device, std::int64_t inode, PreflightEntryKind kind,
               std::int64_t logicalBytes, std::int64_t allocatedBytes, std::int64_t modifiedNs,
               std::string_view packagePath);
    // An entry-root row the store took.
    void link(std::string_view path, std::string_view rootPath, std::string_view relativePath);

    // Puts both lists in the order the fingerprint reads the stored rows:
    // entries by path, links by path and then root, bytes compared as
    // SQLite's BINARY collation compares them.
    void sort();

    // The metadata fingerprint of the rows; after sort.
    std::string fingerprint() const;

    struct Entry {
        const char* text = nullptr; // the row's chain bytes, the path first
        std::uint32_t pathSize = 0;
        std::uint32_t size = 0;
        std::int64_t device = 0;
        std::int64_t inode = 0;
        std::int64_t logicalBytes = 0;
        PreflightEntryKind kind = PreflightEntryKind::Other;
        std::uint32_t rank = 0; // place in path order, after sort
        std::string_view path() const { return {text, pathSize}; }
    };
    // A link shares the bytes of its entry's path (and of its relative path,
    // a tail of that path) instead of keeping a copy.
    struct Link {
        const char* pathText = nullptr;
        const char* relativeText = nullptr;
        std::uint32_t pathSize = 0;
        std::uint32_t relativeSize = 0;
        std::uint32_t root = 0; // index in roots
        // The link's entry: its index in the order the walk stored entries
        // until sort, its place in path order after.
        std::uint32_t entry = 0;
        std::string_view path() const { return {pathText, pathSize}; }
        std::string_view relativePath() const { return {relativeText, relativeSize}; }
    };
    std::string_view root(const Link& link) const { return roots_[link.root]; }
    // After sort.
    const Entry& entryOf(const Link& link) const { return *sortedEntries_[link.entry]; }

    template <typename T>
    using List = std::vector<T, platform::HugePageAllocator<T>>;

    // In the order of sort.
    const List<const Entry*>& entries() const { return sortedEntries_; }
    const List<const Link*>& links() const { return sortedLinks_; }

private:
    // Room for size more bytes, in the current block or a new one.
    char* reserve(std::size_t size);
    const char* copy(std::string_view text);
    static constexpr std::uint32_t unknownEntry = ~std::uint32_t{0};

    std::vector<std::unique_ptr<std::byte[], platform::HugePageFree>> blocks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
    std::vector<std::string> roots_;
    List<Entry> entries_;
    List<Link> links_;
    List<const Entry*> sortedEntries_;
    List<const Link*> sortedLinks_;
};

} // namespace tarq::preflight
