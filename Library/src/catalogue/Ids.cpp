#include "Ids.h"

#include "platform/files/Paths.h"

#include <exception>
#include <system_error>

namespace tarq {
namespace {

constexpr std::uint64_t offsetBasis = 0x14650fb0739d0383ULL;
constexpr std::uint64_t prime = 0x100000001b3ULL;

} // namespace

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = offsetBasis;
    for (const char byte : text) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= prime;
    }
    return hash;
}

std::string hexId(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::uint64_t hash = fnv1a(text);
    std::string id(16, '0');
    for (int index = 15; index >= 0; --index) {
        id[static_cast<std::size_t>(index)] = digits[hash & 0xf];
        hash >>= 4;
    }
    return id;
}

std::string normalizedPath(const std::filesystem::path& path) noexcept {
    try {
        try {
            return platform::withoutTrailingSeparator(platform::absoluteNormalPath(path).lexically_normal()).string();
        } catch (const std::exception&) {
            // The file system refused (a folder without search permission, a
            // name too long): keep the text, made absolute and normal.
        }
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(path, error);
        if (error) absolute = path;
        return platform::withoutTrailingSeparator(absolute.lexically_normal()).string();
    } catch (...) {
        // Out of memory: nothing sensible is left to return.
        return std::string();
    }
}

} // namespace tarq
