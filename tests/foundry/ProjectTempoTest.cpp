#include "SessionFiles.h"
#include "ProjectTempo.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarq::test {

namespace {

namespace fs = std::filesystem;
using tarq::foundry::inspectLogicProjectTempo;
using tarq::foundry::logicTempoFromPropertyList;
using tarq::foundry::projectTempo;

// A hand-written XML property list, for rewrites inside one test.
std::string xmlTempoPlist(const std::string& tempo) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>BeatsPerMinute</key><real>" + tempo + "</real></dict></plist>\n";
}

TEST(LogicPropertyList, AcceptsOnlyANumberFromTwentyToFourHundredInARootDictionary) {
    struct Case {
        const char* root;
        std::optional<double> tempo;
    };
    const std::vector<Case> cases = {
        {"{'BeatsPerMinute': 96.0}", 96.0},
        {"{'BeatsPerMinute': 120}", 120.0},
        {"{'BeatsPerMinute': 20.0}", 20.0},
        {"{'BeatsPerMinute': 400}", 400.0},
        {"{'BeatsPerMinute': 19.99}", std::nullopt},
        {"{'BeatsPerMinute': 400.01}", std::nullopt},
        {"{'BeatsPerMinute': 0}", std::nullopt},
        {"{'BeatsPerMinute': -120}", std::nullopt},
        {"{'BeatsPerMinute': float('nan')}", std::nullopt},
        {"{'BeatsPerMinute': float('inf')}", std::nullopt},
        {"{'BeatsPerMinute': '120'}", std::nullopt},
        {"{'BeatsPerMinute': True}", std::nullopt},
        {"{'BeatsPerMinute': [120]}", std::nullopt},
        {"{'Tempo': 120}", std::nullopt},
        {"[{'BeatsPerMinute': 120}]", std::nullopt},
        {"{'Other': {'BeatsPerMinute': 120}}", std::nullopt},
    };
    TempDir dir("tarq-foundry-plist");
    std::vector<PlistFile> files;
    for (const bool binary : {false, true}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            files.push_back({dir / (std::to_string(i) + (binary ? ".bin" : ".xml")), cases[i].root, binary});
        }
    }
    writePlists(files);
    for (const PlistFile& file : files) {
        const Case& c = cases[std::stoul(file.path.stem().string())];
        EXPECT_EQ(logicTempoFromPropertyList(readFile(file.path)), c.tempo)
            << c.root << (file.binary ? " (binary)" : " (XML)");
    }
    for (const char* junk : {"", "bplist00", "<plist><dict><key>BeatsPerMinute</key><real>120", "\x00\x01\x02"}) {
        EXPECT_EQ(logicTempoFromPropertyList(junk), std::nullopt) << junk;
    }
}

class LogicBundle : public ::testing::Test {
protected:
    TempDir dir{"tarq-foundry-logic"};
    fs::path bundle = dir / "Song.logicx";
};

TEST_F(LogicBundle, AnAlternativeLaterInPathOrderGivesTheTempoWhenTheFirstHasNone) {
    writePlists({{alternativePlist(bundle, "000"), "{'BeatsPerMinute': 0}", false},
                 {alternativePlist(bundle, "001"), "{'BeatsPerMinute': 96.0}", true},
                 {alternativePlist(bundle, "002"), "{'BeatsPerMinute': 140.0}", false}});
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), 96.0);
    // The primary alternative is taken first whatever the listing order.
    writeFile(alternativePlist(bundle, "000"), xmlTempoPlist("77.5"));
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), 77.5);
}

TEST_F(LogicBundle, OnlyTheFirstThirtyTwoAlternativesInPathOrderAreRead) {
    std::vector<PlistFile> files;
    for (int i = 0; i < 40; ++i) {
        const std::string name = std::string(i < 10 ? "00" : "0") + std::to_string(i);
        files.push_back({alternativePlist(bundle, name), i == 32 ? "{'BeatsPerMinute': 100.0}" : "{'Other': 1}", false});
    }
    writePlists(files);
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), std::nullopt);
    writeFile(alternativePlist(bundle, "031"), xmlTempoPlist("101"));
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), 101.0);
}

TEST_F(LogicBundle, LinksOutOfTheBundleAndOversizedFilesAreSkipped) {
    const fs::path outside = dir / "outside.plist";
    writePlists({{outside, "{'BeatsPerMinute': 99.0}", false},
                 {bundle / "Resources" / "inner.plist", "{'BeatsPerMinute': 98.0}", false}});
    fs::create_directories(alternativePlist(bundle, "000").parent_path());
    fs::create_symlink(outside, alternativePlist(bundle, "000"));
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), std::nullopt);

    // A link that stays inside the bundle is read.
    fs::create_directories(alternativePlist(bundle, "001").parent_path());
    fs::create_symlink(bundle / "Resources" / "inner.plist", alternativePlist(bundle, "001"));
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), 98.0);
    fs::remove(alternativePlist(bundle, "001"));

    // Exactly 4 MiB is read, one byte more is not.
    const std::string head = xmlTempoPlist("97");
    std::string bytes = head + std::string(tarq::foundry::maximumLogicPlistBytes - head.size(), '\n');
    writeFile(alternativePlist(bundle, "002"), bytes);
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), 97.0);
    writeFile(alternativePlist(bundle, "002"), bytes + "\n");
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), std::nullopt);
}

TEST_F(LogicBundle, WhatIsNoBundleGivesNoTempo) {
    fs::create_directories(bundle);
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), std::nullopt); // no Alternatives folder
    writeFile(dir / "File.logicx", "not a folder");
    EXPECT_EQ(inspectLogicProjectTempo((dir / "File.logicx").string()), std::nullopt);
    EXPECT_EQ(inspectLogicProjectTempo((dir / "Missing.logicx").string()), std::nullopt);
    const fs::path wrongName = dir / "Song.band";
    const fs::path capitals = dir / "Loud.LOGICX";
    writePlists({{alternativePlist(wrongName, "000"), "{'BeatsPerMinute': 96.0}", false},
                 {alternativePlist(capitals, "000"), "{'BeatsPerMinute': 96.0}", false}});
    EXPECT_EQ(inspectLogicProjectTempo(wrongName.string()), std::nullopt);
    // The extension's case does not matter.
    EXPECT_EQ(inspectLogicProjectTempo(capitals.string()), 96.0);
}

TEST(ProjectTempo, TheFirstSessionInOrderThatYieldsATempoWins) {
    TempDir dir("tarq-foundry-sessions");
    writeLiveSet(dir / "a.als", "128");
    writeLiveSet(dir / "b.ALS", "90");
    writeFile(dir / "broken.als", "not a set");
    writeLiveSet(dir / "slow.als", "10");
    writePlists({{alternativePlist(dir / "z.logicx", "000"), "{'BeatsPerMinute': 111.0}", true},
                 {alternativePlist(dir / "empty.logicx", "000"), "{'BeatsPerMinute': 0}", true}});
    writeFile(dir / "other.ptx", "");
    const auto at = [&](const char* name) { return (dir / name).string(); };

    struct Case {
        std::vector<std::string> sessions;
        double tempo;
    };
    const std::vector<Case> cases = {
        {{at("a.als"), at("z.logicx")}, 128},
        {{at("b.ALS")}, 90},
        {{at("broken.als"), at("b.ALS")}, 90},
        {{at("missing.als"), at("slow.als"), at("other.ptx"), at("z.logicx")}, 111},
        {{at("empty.logicx"), at("a.als")}, 128},
        {{at("other.ptx"), at("slow.als"), at("empty.logicx")}, 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(projectTempo(c.sessions), c.tempo) << ::testing::PrintToString(c.sessions);
    }
}

} // namespace

} // namespace tarq::test
