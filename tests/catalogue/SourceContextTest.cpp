/*
 * Checks how a sample named in an Ableton set becomes a path, and how one set is chosen to
 * describe a found audio file. The first tests call the name and path functions directly. The
 * fixture writes set, root-link and reference rows into a temporary catalogue, and build() then
 * scores those rows for the requested paths. Rows must be in place before build() runs, and a set
 * counts only through its link to the root. Expected scores are sums of 100 for an ordinary set,
 * 1000 for its folder, 200 for its project and 30 for chosen names.
 */
#include "SourceContext.h"
#include "SessionFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace tarq::test {

namespace {

using tarq::AbletonSampleReference;
using tarq::catalogue::buildSessionContexts;
using tarq::catalogue::isGenericClipName;
using tarq::catalogue::isGenericTrackName;
using tarq::catalogue::resolveAbletonReference;
using tarq::catalogue::SessionContext;
using tarq::catalogue::SessionContextMap;

TEST(GenericNames, LiveDefaultTrackNamesAreGeneric) {
    // A default word matches in either case, with a number before or after it but not both, and at
    // most one separator between: "4-Audio" and "12audio" are generic, "3-Audio-1" and the double
    // blank in "Audio  3" are not. The whole name must match, so a leading blank or trailing
    // newline makes it a chosen name.
    const std::pair<std::string, bool> tracks[] = {
        {"", true},          {"Audio", true},      {"MIDI", true},      {"Audio 3", true}, {"audio_12", true},
        {"4-Audio", true},   {"7 midi", true},     {"AUDIO-1", true},   {"12audio", true}, {"Audio Bus", false},
        {"Audio  3", false}, {"3-Audio-1", false}, {"audio12x", false}, {"Bass", false},   {" Audio", false},
        {"Audio\n", false},  {"Clip", false},
    };
    for (const auto& [name, generic] : tracks) EXPECT_EQ(isGenericTrackName(name), generic) << "track " << name;

    // Clips accept the track defaults too, hence "Audio 2" is generic here. "Clip" counts just
    // bare: a number after it, as in "Clip 1", makes it a chosen name.
    const std::pair<std::string, bool> clips[] = {
        {"", true},        {"Clip", true},    {"CLIP", true},   {"Audio 2", true},
        {"Clip 1", false}, {"Take 3", false}, {"clips", false},
    };
    for (const auto& [name, generic] : clips) EXPECT_EQ(isGenericClipName(name), generic) << "clip " << name;
}

TEST(GenericNames, LongAndNonUtf8NamesAreAnsweredWithoutCrashing) {
    EXPECT_FALSE(isGenericTrackName(std::string(1 << 20, 'a')));
    EXPECT_FALSE(isGenericTrackName("Audio \xFF"));
    // The digits must be matched as text: 100000 of them overflow any integer type, and a matcher
    // that recurses per character could run out of stack.
    EXPECT_TRUE(isGenericClipName("audio" + std::string(100000, '7')));
}

TEST(ReferenceResolution, RelativePathBesideTheSetWinsThenTheAbsolutePathThenTheFirstCandidate) {
    SessionTempDir dir;
    const fs::path project = dir.path / "Song Project";
    writeFile(project / "Samples" / "take.wav", "x");
    writeFile(dir.path / "Elsewhere" / "take.wav", "x");
    writeFile(dir.path / "Elsewhere" / "only.wav", "x");
    fs::create_directories(project / "Samples" / "folder.wav");
    fs::create_symlink(dir.path / "Elsewhere" / "only.wav", project / "Samples" / "link.wav");
    // Song.als itself is never created; the relative path is taken from the set's parent folder,
    // so the path text is enough.
    const std::string set = (project / "Song.als").string();
    const std::string elsewhere = (dir.path / "Elsewhere").string();

    struct Case {
        const char* what;
        AbletonSampleReference reference;
        std::string expected;
    };
    // Expected paths are in normal form: "Samples/./x/../gone.wav" becomes Samples/gone.wav
    // although x does not exist. The link case yields only.wav and not the absolute take.wav,
    // which shows that the relative candidate was taken and then resolved to its target.
    const Case cases[] = {
        {"both exist", {elsewhere + "/take.wav", "Samples/take.wav", "", ""}, (project / "Samples/take.wav").string()},
        {"relative missing", {elsewhere + "/only.wav", "Samples/gone.wav", "", ""}, elsewhere + "/only.wav"},
        {"neither exists",
         {elsewhere + "/gone.wav", "Samples/./x/../gone.wav", "", ""},
         (project / "Samples/gone.wav").string()},
        {"absolute only, missing", {elsewhere + "//a/../gone.wav", "", "", ""}, elsewhere + "/gone.wav"},
        {"a folder is no file", {elsewhere + "/only.wav", "Samples/folder.wav", "", ""}, elsewhere + "/only.wav"},
        {"a link is followed", {elsewhere + "/take.wav", "Samples/link.wav", "", ""}, elsewhere + "/only.wav"},
        {"no candidate", {"", "", "Track", "Clip"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(resolveAbletonReference(set, c.reference), c.expected) << c.what;
}

// Inventory rows written directly, so that the scoring is tested on its own.
class SourceContextTest : public ::testing::Test {
protected:
    const std::string root = "/tarq-none/R";

    // tempo goes into the SQL as typed, so a test picks the exact literal. The other texts are put
    // between quotes without escaping and must hold no apostrophe. The root_path column is the
    // fixture's root even when roots links the set elsewhere.
    void addSet(const std::string& path, const std::string& name, const std::string& tempo, std::int64_t modified,
                int parsed = 1, const std::vector<std::string>& roots = {"/tarq-none/R"}) {
        catalogue.exec("INSERT INTO session_inventory (path, root_path, name, size_bytes, modified, tempo, parsed, "
                       "error_text, parser_version, content_digest) VALUES ('" +
                       path + "', '" + root + "', '" + name + "', 1, " + std::to_string(modified) + ", " + tempo +
                       ", " + std::to_string(parsed) + ", '', 3, '')");
        for (const std::string& linked : roots)
            catalogue.exec("INSERT INTO session_roots (session_path, root_path) VALUES ('" + path + "', '" + linked +
                           "')");
    }
    void addReference(const std::string& set, const std::string& source, const std::string& track,
                      const std::string& clip) {
        catalogue.exec("INSERT INTO session_references (session_path, source_path, relative_path, track_name, "
                       "clip_name) VALUES ('" +
                       set + "', '" + source + "', '', '" + track + "', '" + clip + "')");
    }
    SessionContextMap build(const std::unordered_set<std::string>& audio) {
        return buildSessionContexts(catalogue.db(), root, audio);
    }

    SessionTempDir dir;
    // Declared after dir and so destroyed before it: the catalogue ends before the folder that
    // holds its file.
    Catalogue catalogue{dir.path / "catalogue.db"};
};

TEST_F(SourceContextTest, ASetInTheSourcesProjectBeatsANewerUnrelatedSetAndTheSignatureCoversEveryRow) {
    const std::string source = root + "/Song/Samples/take.wav";
    // This set is newer (9 against -5) and has chosen names, yet reaches 100 + 30 = 130 against
    // 1300.
    addSet(root + "/Other/Mix.als", "Mix", "128", 9);
    addSet(root + "/Song/Song.als", "Song", "99.1234567", -5);
    addReference(root + "/Other/Mix.als", source, "Lead", "Hook");
    addReference(root + "/Song/Song.als", source, "Audio 1", "Clip");

    const SessionContextMap contexts = build({source});
    ASSERT_EQ(contexts.size(), 1u);
    const SessionContext& context = contexts.at(source);
    EXPECT_EQ(context.sessionName, "Song");
    EXPECT_EQ(context.trackName, ""); // generic names are not chosen...
    EXPECT_EQ(context.clipName, "");
    EXPECT_EQ(context.aliases, " Mix Lead Hook Song Audio 1 Clip"); // ...but stay searchable
    EXPECT_DOUBLE_EQ(context.tempo, 99.1234567);
    EXPECT_EQ(context.modified, -5);
    EXPECT_EQ(context.score, 1300); // 100 + 1000 under the set's folder + 200 same project
    // One line per reference row, the losing set's included: path, time, tempo to six decimals,
    // track, clip. 99.1234567 is rounded to 99.123457 here, while context.tempo keeps the stored
    // digits.
    EXPECT_EQ(context.signatureLines,
              root + "/Other/Mix.als:9:128.000000:Lead:Hook\n" + root + "/Song/Song.als:-5:99.123457:Audio 1:Clip\n");
    // FNV-1a (basis 0x14650fb0739d0383) of the versioned text, computed by Python.
    EXPECT_EQ(context.contextSignature, "2cf681cf20322be4");
}

TEST_F(SourceContextTest, EqualScoresGoToTheLaterSetAndAtEqualTimesTheFirstRowStays) {
    // The source lies under no set's folder, so the three rows score 100 + 30 = 130 alike. Time 5
    // loses to 7, and Three, equal to Two in score and time, does not displace it.
    const std::string source = root + "/Loose/x.wav";
    addSet(root + "/A/One.als", "One", "100", 5);
    addSet(root + "/B/Two.als", "Two", "110", 7);
    addSet(root + "/C/Three.als", "Three", "120", 7);
    addReference(root + "/A/One.als", source, "Bass", "Riff");
    addReference(root + "/B/Two.als", source, "Keys", "Pad");
    addReference(root + "/C/Three.als", source, "Vox", "Hook");

    const SessionContext context = build({source}).at(source);
    EXPECT_EQ(context.sessionName, "Two");
    EXPECT_EQ(context.trackName, "Keys");
    EXPECT_EQ(context.clipName, "Pad");
    EXPECT_DOUBLE_EQ(context.tempo, 110.0);
    EXPECT_EQ(context.score, 130);
}

TEST_F(SourceContextTest, BackupAndAutosaveSetsStartAtZeroAndBackupSetsBelongToTheFolderAbove) {
    const std::string shared = root + "/Tune/Audio/take.wav";
    const std::string backupOnly = root + "/Tune/Audio/old take.wav";
    const std::string autosaveOnly = root + "/Tune/Audio/late take.wav";
    const std::string backup = root + "/Tune/Backup/Tune [2024-01-02 101010].als";
    const std::string autosave = root + "/Tune/Tune Autosave.als";
    // The three sets share the name "Tune", so backup and autosave can be told just by their
    // paths.
    addSet(backup, "Tune", "90", 100);
    addSet(root + "/Tune/Tune.als", "Tune", "120", 1);
    addSet(autosave, "Tune", "95", 200);
    addReference(backup, shared, "Lead", "New");
    addReference(root + "/Tune/Tune.als", shared, "Lead", "Old");
    addReference(backup, backupOnly, "Lead", "Take");
    addReference(autosave, autosaveOnly, "Lead", "Late");

    // For the shared file Tune.als scores 100 + 1000 + 200 + 30 = 1330 and the backup 1230, so
    // time 1 beats time 100. A file that just a backup or an autosave refers to still gets a
    // context from it.
    const SessionContextMap contexts = build({shared, backupOnly, autosaveOnly});
    EXPECT_EQ(contexts.at(shared).clipName, "Old");
    EXPECT_EQ(contexts.at(shared).score, 1330);
    EXPECT_EQ(contexts.at(backupOnly).score, 1230); // 0 + 1000 under Tune + 200 + 30
    EXPECT_DOUBLE_EQ(contexts.at(backupOnly).tempo, 90.0);
    EXPECT_EQ(contexts.at(autosaveOnly).score, 1230);
}

TEST_F(SourceContextTest, ProjectNamesAgreeWhenEitherContainsTheOther) {
    const std::string inProject = root + "/My Song Project/Samples/a.wav";
    const std::string elsewhere = root + "/Elsewhere/b.wav";
    // Generic and empty names add nothing, so 1300 is 100 + 1000 + 200: the project points are
    // given although folder and set names are not equal. b.wav lies outside Drums and keeps the
    // bare 100.
    addSet(root + "/My Song Project/My Song Extended.als", "My Song Extended", "120", 1);
    addSet(root + "/Drums/Beat.als", "Beat", "120", 1);
    addReference(root + "/My Song Project/My Song Extended.als", inProject, "Audio", "");
    addReference(root + "/Drums/Beat.als", elsewhere, "Audio", "");
    const SessionContextMap contexts = build({inProject, elsewhere});
    EXPECT_EQ(contexts.at(inProject).score, 1300);
    EXPECT_EQ(contexts.at(elsewhere).score, 100);
}

TEST_F(SourceContextTest, OnlyFoundSourcesAndReadSetsLinkedToTheRootCount) {
    const std::string found = root + "/Song/a.wav";
    const std::string notFound = root + "/Song/b.wav";
    addSet(root + "/Song/Song.als", "Song", "120", 1);
    // parsed is 0, so the row is passed over although this set is newer than Song.als.
    addSet(root + "/Song/Broken.als", "Broken", "0", 2, 0);
    // Its root_path column still names R; the session_roots link to another root is what keeps it
    // out.
    addSet("/tarq-none/Other/Song.als", "Song", "120", 3, 1, {"/tarq-none/Other"});
    addReference(root + "/Song/Song.als", found, "Bass", "Riff");
    addReference(root + "/Song/Song.als", notFound, "Bass", "Riff");
    addReference(root + "/Song/Broken.als", found, "Keys", "Pad");
    addReference("/tarq-none/Other/Song.als", found, "Vox", "Hook");

    // A requested file that no counted row refers to gets no entry, not an empty one.
    const SessionContextMap contexts = build({found, root + "/Song/unreferenced.wav"});
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(contexts.at(found).aliases, " Song Bass Riff");
    EXPECT_TRUE(build({}).empty());
}

TEST_F(SourceContextTest, NamesAreStoredVerbatimInAliasesAndSignatureLines) {
    const std::string source = root + "/Song/a.wav";
    addSet(root + "/Song/Song.als", "Song", "0", 1);
    addReference(root + "/Song/Song.als", source, "Audio 2", "Clip");
    const SessionContext context = build({source}).at(source);
    EXPECT_EQ(context.trackName, "");
    EXPECT_EQ(context.clipName, "");
    EXPECT_EQ(context.aliases, " Song Audio 2 Clip");
    EXPECT_EQ(context.signatureLines, root + "/Song/Song.als:1:0.000000:Audio 2:Clip\n");
    EXPECT_NE(context.contextSignature, "974e27e4a2eb7bec"); // not the header alone
    EXPECT_EQ(context.contextSignature.size(), 16u);
}

} // namespace

} // namespace tarq::test
