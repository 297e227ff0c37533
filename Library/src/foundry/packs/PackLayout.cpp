// Where an item lands in a sealed pack, and how free text becomes one safe
// file-name component. Pure functions of text: no file, no database.

#include "packs/PackLayout.h"

#include "platform/text/Text.h"
#include "store/FoundryImpl.h"

#include <array>
#include <filesystem>
#include <span>
#include <string_view>

namespace tarq {
namespace {

struct CategoryRow {
    std::span<const std::string_view> words;
    std::string_view category;
};

// The categories of one candidate type: its rows are tried in order and the
// first with a matching word wins; with none, the fallback.
struct TypeCategories {
    std::span<const CategoryRow> rows;
    std::string_view fallback;
};

constexpr std::array<std::string_view, 5> loopDrums{"drum", "kick", "snare", "hat", "perc"};
constexpr std::array<std::string_view, 2> loopBass{"bass", "sub"};
constexpr std::array<std::string_view, 2> loopVocals{"vocal", "vox"};
constexpr std::array<std::string_view, 2> loopFx{"fx", "effect"};
constexpr std::array<std::string_view, 1> shotKick{"kick"};
constexpr std::array<std::string_view, 1> shotSnare{"snare"};
constexpr std::array<std::string_view, 1> shotClap{"clap"};
constexpr std::array<std::string_view, 2> shotHat{"hat", "hihat"};
constexpr std::array<std::string_view, 2> shotBass{"bass", "sub"};
constexpr std::array<std::string_view, 4> shotPercussion{"perc", "tom", "cymbal", "rim"};

constexpr std::array<CategoryRow, 4> loopRows{
    {{loopDrums, "Loops/Drums"}, {loopBass, "Loops/Bass"}, {loopVocals, "Loops/Vocals"}, {loopFx, "Loops/FX"}}};
constexpr std::array<CategoryRow, 6> oneShotRows{{{shotKick, "One-Shots/Kicks"},
                                                  {shotSnare, "One-Shots/Snares"},
                                                  {shotClap, "One-Shots/Claps"},
                                                  {shotHat, "One-Shots/Hats"},
                                                  {shotBass, "One-Shots/Bass"},
                                                  {shotPercussion, "One-Shots/Percussion"}}};

constexpr TypeCategories loopCategories{loopRows, "Loops/Melodic"};
constexpr TypeCategories oneShotCategories{oneShotRows, "One-Shots/Other"};
// Stems and recordings are not sorted by words.
constexpr TypeCategories stemCategories{{}, "Stems"};
constexpr TypeCategories recordingCategories{{}, "Full Recordings"};
constexpr std::array<const TypeCategories*, 4> everyType{&loopCategories, &oneShotCategories, &stemCategories,
                                                         &recordingCategories};

const TypeCategories& categoriesOf(CandidateType type) {
    switch (type) {
    case CandidateType::Loop:
        return loopCategories;
    case CandidateType::OneShot:
        return oneShotCategories;
    case CandidateType::Stem:
        return stemCategories;
    case CandidateType::CompleteRecording:
        break;
    }
    return recordingCategories;
}

// What the name of every staging folder begins with, whatever its pack.
constexpr std::string_view stagingFamily = ".tarq-pack-";

// What the name of every staging folder of the pack begins with.
std::string stagingNamePrefix(const std::string& packId) { return std::string(stagingFamily) + packId + "-"; }

bool allDigits(std::string_view text) {
    return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

std::string packCategory(CandidateType type, const std::string& sourcePath) {
    const TypeCategories& categories = categoriesOf(type);
    // Only the file name counts: a folder called Drums says nothing about a pad.
    const std::string name = platform::lower(std::filesystem::path(sourcePath).filename().string());
    for (const CategoryRow& row : categories.rows) {
        if (platform::containsAny(name, row.words)) return std::string(row.category);
    }
    return std::string(categories.fallback);
}

std::string safeComponent(std::string value) {
    for (char& c : value) {
        if (!foundry::safeNameByte(static_cast<unsigned char>(c))) c = '_';
    }
    const auto first = value.find_first_not_of(' ');
    if (first == std::string::npos) return "Untitled";
    const auto last = value.find_last_not_of(' ');
    value = value.substr(first, last - first + 1);
    // The cut comes last, so a cut name may end in a blank.
    if (value.size() > foundry::safeComponentLimit) value.resize(foundry::safeComponentLimit);
    return value;
}

namespace foundry {

std::vector<std::string_view> packCategories() {
    std::vector<std::string_view> all;
    for (const TypeCategories* type : everyType) {
        for (const CategoryRow& row : type->rows) all.push_back(row.category);
        all.push_back(type->fallback);
    }
    return all;
}

bool safeNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_' || c == '(' || c == ')';
}

std::string itemRelativePath(CandidateType type, const std::string& sourcePath, const std::string& renderPath) {
    return packCategory(type, sourcePath) + "/" + safeComponent(std::filesystem::path(renderPath).stem().string()) +
           std::string(itemExtension);
}

std::string stagingName(const std::string& packId, std::uint64_t processId, std::int64_t now) {
    return stagingNamePrefix(packId) + std::to_string(processId) + "-" + std::to_string(now);
}

std::optional<std::int64_t> stagingNameTime(std::string_view name, const std::string& packId) {
    const std::string prefix = stagingNamePrefix(packId);
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !allDigits(rest.substr(0, dash))) return std::nullopt;
    const std::string_view seconds = rest.substr(dash + 1);
    if (!allDigits(seconds) || seconds.size() > 18) return std::nullopt;
    return static_cast<std::int64_t>(*platform::parseDecimal(seconds));
}

bool stagingFamilyName(std::string_view component) {
    return component.substr(0, stagingFamily.size()) == stagingFamily;
}

} // namespace foundry
} // namespace tarq
