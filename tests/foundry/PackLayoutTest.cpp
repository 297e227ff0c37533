// Pack layout: the category of each kind of item and the safe file-name
// component.

#include "tarq/Foundry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tarq::test {

namespace {

using tarq::CandidateType;

// Words are matched as substrings and without regard to case, so "chat" counts as a hat,
// "submarine" as bass and "tomato" as percussion. Where two words occur, a fixed order decides:
// "bass and hat" is Drums and "snare and kick" is Kicks. Directories do not count, as the rows
// under /archive/Drums and /kick show.
TEST(PackLayout, CategoriesComeFromTheSourceFileNameAlone) {
    struct Case {
        CandidateType type;
        const char* path;
        const char* category;
    };
    // A Stem keeps one category whatever its name says. The values 9 and -1 belong to no kind and
    // fall back to Full Recordings, so a type read from outside still gets a folder.
    const Case cases[] = {
        {CandidateType::Loop, "/a/Big_KICK_loop.wav", "Loops/Drums"},
        {CandidateType::Loop, "/a/deep sub 120.wav", "Loops/Bass"},
        {CandidateType::Loop, "/a/Vox chop.wav", "Loops/Vocals"},
        {CandidateType::Loop, "/a/riser fx.wav", "Loops/FX"},
        {CandidateType::Loop, "/a/pad.wav", "Loops/Melodic"},
        {CandidateType::Loop, "/archive/Drums/pad.wav", "Loops/Melodic"},
        {CandidateType::Loop, "/a/bass and hat.wav", "Loops/Drums"},
        {CandidateType::Loop, "/a/sound effect.wav", "Loops/FX"},
        {CandidateType::OneShot, "/a/snare and kick.wav", "One-Shots/Kicks"},
        {CandidateType::OneShot, "/a/SNARE.wav", "One-Shots/Snares"},
        {CandidateType::OneShot, "/a/clap 2.wav", "One-Shots/Claps"},
        {CandidateType::OneShot, "/a/chat.wav", "One-Shots/Hats"},
        {CandidateType::OneShot, "/a/submarine.wav", "One-Shots/Bass"},
        {CandidateType::OneShot, "/a/tomato.wav", "One-Shots/Percussion"},
        {CandidateType::OneShot, "/a/rimshot.wav", "One-Shots/Percussion"},
        {CandidateType::OneShot, "/kick/bell.wav", "One-Shots/Other"},
        {CandidateType::Stem, "/a/kick stem.wav", "Stems"},
        {CandidateType::CompleteRecording, "/a/drums.wav", "Full Recordings"},
        {static_cast<CandidateType>(9), "/a/kick.wav", "Full Recordings"},
        {static_cast<CandidateType>(-1), "/a/kick.wav", "Full Recordings"},
    };
    for (const Case& c : cases) EXPECT_EQ(tarq::packCategory(c.type, c.path), c.category) << c.path;
}

TEST(PackLayout, SafeComponentKeepsOnlyPlainBytes) {
    struct Case {
        // A std::string rather than a char pointer, because one input holds a zero byte. That row
        // passes the length 8 (3 + 1 + 4), without which the text would end after "nul".
        std::string in;
        std::string out;
    };
    // Replacement works on bytes, not characters: the two bytes of the accented letter give two
    // underscores. Dots are replaced too, so ".." cannot remain a parent-directory component. In
    // the last row 119 letters, two blanks and a "z" make 122 bytes, and the cut to 120 leaves one
    // blank.
    const Case cases[] = {
        {"", "Untitled"},
        {"   ", "Untitled"},
        {"a/b.c", "a_b_c"},
        {"  Take (2) - final  ", "Take (2) - final"},
        {"Caf\xc3\xa9", "Caf__"},
        {"..", "__"},
        {"tab\there", "tab_here"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"under_score-dash", "under_score-dash"},
        {std::string(130, 'x'), std::string(120, 'x')},
        // The cut comes after the trim, so a cut name may end in a blank.
        {std::string(119, 'y') + "  z", std::string(119, 'y') + " "},
    };
    for (const Case& c : cases) EXPECT_EQ(tarq::safeComponent(c.in), c.out) << c.in;
}

TEST(PackLayout, ItemNamesAreTheSafeStemOfTheRender) {
    auto item = [](const std::string& path) {
        return tarq::safeComponent(std::filesystem::path(path).stem().string()) + ".wav";
    };
    EXPECT_EQ(item("/x/Night.Drive.wav"), "Night_Drive.wav");
    // A name that is only a leading dot and letters has no extension for std::filesystem, so the
    // stem is ".wav". Its dot becomes an underscore and the real extension is added after it.
    EXPECT_EQ(item("/x/.wav"), "_wav.wav");
}

TEST(PackLayout, DisplayNamesOfTheCurationEnumerations) {
    EXPECT_EQ(tarq::candidateStateName(tarq::CandidateState::Rejected), "Rejected");
    // A value outside the enumeration gets a text instead of failing. For rights the same word is
    // also the name of a real enumerator, so "Unknown" alone does not tell a bad value from a
    // stored one.
    EXPECT_EQ(tarq::candidateStateName(static_cast<tarq::CandidateState>(4)), "Unknown");
    EXPECT_EQ(tarq::rightsStateName(tarq::RightsState::OriginalOwnershipReview), "Original - Ownership Review");
    EXPECT_EQ(tarq::rightsStateName(tarq::RightsState::ThirdPartyImported), "Third-Party/Imported");
    EXPECT_EQ(tarq::rightsStateName(tarq::RightsState::Unknown), "Unknown");
    EXPECT_EQ(tarq::packStateName(tarq::PackState::Archived), "Archived");
    EXPECT_EQ(tarq::packStateName(static_cast<tarq::PackState>(5)), "Unknown");
    EXPECT_EQ(tarq::candidateTypeName(tarq::CandidateType::OneShot), "One-Shot");
}

} // namespace

} // namespace tarq::test
