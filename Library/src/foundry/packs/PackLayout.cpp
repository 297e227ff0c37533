// Where an item lands in a sealed pack, and how free text becomes one safe
// file-name component. Pure functions of text: no file, no database.

#include "store/FoundryImpl.h"

#include <array>
#include <filesystem>
#include <span>
#include <string_view>

namespace tarq {
namespace {

struct CategoryRow {
    std::span<const std::string_view> words;
    const char* category;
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

// Rows of one type are tried in order; the first with a matching word wins.
const std::array<CategoryRow, 4> loopRows{
    {{loopDrums, "Loops/Drums"}, {loopBass, "Loops/Bass"}, {loopVocals, "Loops/Vocals"}, {loopFx, "Loops/FX"}}};
const std::array<CategoryRow, 6> oneShotRows{{{shotKick, "One-Shots/Kicks"},
                                              {shotSnare, "One-Shots/Snares"},
                                              {shotClap, "One-Shots/Claps"},
                                              {shotHat, "One-Shots/Hats"},
                                              {shotBass, "One-Shots/Bass"},
                                              {shotPercussion, "One-Shots/Percussion"}}};

std::string firstMatch(std::span<const CategoryRow> rows, const std::string& name, const char* fallback) {
    for (const CategoryRow& row : rows) {
        if (platform::containsAny(name, row.words)) return row.category;
    }
    return fallback;
}

bool keptByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_' || c == '(' || c == ')';
}

} // namespace

std::string packCategory(CandidateType type, const std::string& sourcePath) {
    // Only the file name counts: a folder called Drums says nothing about a pad.
    const std::string name = platform::lower(std::filesystem::path(sourcePath).filename().string());
    switch (type) {
    case CandidateType::Loop:
        return firstMatch(loopRows, name, "Loops/Melodic");
    case CandidateType::OneShot:
        return firstMatch(oneShotRows, name, "One-Shots/Other");
    case CandidateType::Stem:
        return "Stems";
    case CandidateType::CompleteRecording:
        break;
    }
    return "Full Recordings";
}

std::string safeComponent(std::string value) {
    for (char& c : value) {
        if (!keptByte(static_cast<unsigned char>(c))) c = '_';
    }
    const auto first = value.find_first_not_of(' ');
    if (first == std::string::npos) return "Untitled";
    const auto last = value.find_last_not_of(' ');
    value = value.substr(first, last - first + 1);
    // The cut comes last, so a cut name may end in a blank.
    if (value.size() > 120) value.resize(120);
    return value;
}

} // namespace tarq
