// Reference identity is the four fields joined by newlines: equality and hash
// on the pieces agree with the joined text for a table of pairs, including
// fields that hold newlines and pairs where one join is a prefix of the other;
// the key set agrees with a set of joined texts through its growth.

#include "ReferenceKeys.h"

#include <gtest/gtest.h>

#include <set>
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

TEST(AbletonReferenceKey, TheKeySetAgreesWithASetOfJoinedTexts) {
    // Enough keys to grow the table many times, with repeats near and far,
    // joins that collide through newlines, and one reservation on the way.
    std::vector<tarq::AbletonSampleReference> references;
    ableton::ReferenceKeys keys(references);
    std::set<std::string> oracle;
    std::size_t added = 0;
    for (int i = 0; i < 30000; ++i) {
        const int n = i % 7 == 3 ? i / 5 : i; // every seventh repeats an earlier one
        const std::string a = "/s/" + std::to_string(n % 9973) + ".wav";
        if (i % 5 == 0) references.push_back({a + "\n" + std::to_string(n), "", "", ""});
        else if (i % 5 == 1)
            // joins as the case above does for n - 1
            references.push_back(
                {"/s/" + std::to_string((n - 1) % 9973) + ".wav", std::to_string(n - 1) + "\n", "", ""});
        else references.push_back({a, "r", "Track " + std::to_string(n / 9973), std::to_string(n)});
        if (i == 12345) keys.reserve(40000);
        const bool isNew = oracle.insert(joined(references.back())).second;
        ASSERT_EQ(keys.insert(references.size() - 1), isNew) << i;
        if (!isNew) references.pop_back();
        added += isNew;
    }
    EXPECT_EQ(references.size(), added);
    EXPECT_EQ(oracle.size(), added);
    EXPECT_LT(added, 30000u);
}

} // namespace
} // namespace tarq::test
