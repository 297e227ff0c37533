// Reference identity is the four fields joined by newlines: equality and hash
// on the pieces agree with the joined text for a table of pairs, including
// fields that hold newlines and pairs where one join is a prefix of the other.

#include "LiveSetWalker.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarq::test {
namespace {

std::string joined(const tarq::AbletonSampleReference& r) {
    return r.path + "\n" + r.relativePath + "\n" + r.trackName + "\n" + r.clipName;
}

TEST(AbletonReferenceKey, PiecesAgreeWithTheJoinedText) {
    const std::vector<tarq::AbletonSampleReference> references = {
        {"/s/kick.wav", "kick.wav", "Drums", "Kick"},
        {"/s/kick.wav", "kick.wav", "Drums", "Kick"},
        {"/s/kick.wav", "kick.wav", "Drums", "Kick 2"},
        {"/s/kick.wav", "kick.wav", "Drums", "Kic"},
        {"/s/kick.wav", "", "Drums", "Kick"},
        {"a\nb", "c", "", ""},
        {"a", "b\nc", "", ""},
        {"a", "b", "\nc", ""},
        {"", "", "", ""},
        {"", "", "", "\n"},
        {"", "", "\n", ""},
    };
    const ableton::ReferenceKeyHash hash{&references};
    const ableton::ReferenceKeyEqual equal{&references};
    for (std::size_t i = 0; i < references.size(); ++i) {
        for (std::size_t j = 0; j < references.size(); ++j) {
            const bool same = joined(references[i]) == joined(references[j]);
            EXPECT_EQ(equal(i, j), same) << i << " " << j;
            if (same) {
                EXPECT_EQ(hash(i), hash(j)) << i << " " << j;
            }
        }
    }
}

} // namespace
} // namespace tarq::test
