/*
 * Checks the pure text functions for project names, musical keys and tempos, and the folder walk
 * that infers a project from a sample's path. Tables of hand-picked inputs fix the boundary cases,
 * then thousands of generated paths are run through both the C++ functions and a Python script
 * holding equivalent regular expressions, and the answers must agree. The two sides exchange data
 * through files and printed lines, with text encoded as hex so that odd bytes and white space
 * survive. Last come very long inputs, which exercise stack depth and running time. The tests
 * share only the small helpers and none depends on another having run.
 */
#include "PathInfo.h"
#include "Ids.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tarq::test {
namespace {

namespace fs = std::filesystem;

// Used where a function maps text to text. Tables whose answer is a number, or which need a second
// path, declare their own Case inside the test.
struct TextCase {
    std::string input;
    std::string expected;
};

// A suffix goes only when something is left to separate it from the name: "Beat 120" loses its
// number, but "120" and "Copy" stay because no separator precedes them. Tempos count from 40 to
// 240 without a leading zero, so "Beat 240" is cut while "Beat 241" and "Beat 040" are kept. A
// name that ends up empty becomes "Unlabeled project".
TEST(PathInfo, CleanProjectName) {
    // The "\xa0" literals are split before "120" because a hex escape takes in every hex digit
    // that follows; joined, the digits would become part of the escape. The order of steps shows
    // in "Song Project 120": the word step finds "120" at the end and does nothing, the tempo step
    // removes the number, and "Project" then stays because the word step is not run again.
    const std::vector<TextCase> cases = {
        {"My Song [2023-04-05 123456]", "My Song"},
        {"My Song  [2023-04-05\t 123456]  ", "My Song"},
        {"My Song [2023-04-05 1234]", "My Song [2023-04-05 1234]"},
        {"My Song Project", "My Song"},
        {"My Song AUTOSAVE", "My Song"},
        {"My Song session", "My Song"},
        {"Beat_v2", "Beat"},
        {"Beat V12", "Beat"},
        {"Beat-v3", "Beat"},
        {"Beat 120 BPM", "Beat"},
        {"Beat_bpm128", "Beat"},
        {"Beat - 90", "Beat"},
        {"Beat.120", "Beat"},
        {"Beat 240", "Beat"},
        {"Beat 241", "Beat 241"},
        {"Beat 39", "Beat 39"},
        {"Beat 040", "Beat 040"},
        {"Beat 300", "Beat 300"},
        {"Beat\v120", "Beat"}, // vertical tab is white space
        {"Beat\xa0"
         "120",
         "Beat\xa0"
         "120"}, // a non-ASCII byte is not
        {"Copy", "Copy"},
        {"120", "120"},
        {"", "Unlabeled project"},
        {" Project", "Unlabeled project"},
        // each step once, in order: time stamp, project word or version, tempo
        {"Song 120 BPM Project", "Song"},
        {"Song Project 120", "Song Project"},
        {"Beat v2 120", "Beat v2"},
        {"Song [2023-04-05 123456] Project", "Song [2023-04-05 123456]"},
        {"Song Project [2023-04-05 123456]", "Song"},
        {"  Song  ", "  Song  "}, // no other trimming
    };
    // EXPECT_EQ does not stop the loop, so one run reports every failing row, and the trace tells
    // which input it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(cleanProjectName(c.input), c.expected);
    }
}

TEST(PathInfo, ParseKey) {
    // A key needs the start of the text or a separator before its letter, and the end or a
    // separator after the mode. That is why "Cmin" alone matches but "pad Ebmin.wav" does not. The
    // letter may be in either case and comes out as a capital, while "#" or "b" is kept as
    // written. No key gives an empty string.
    const std::vector<TextCase> cases = {
        {"/x/Riff - C#min - 01.wav", "C# minor"},
        {"/x/loop_Fmaj_2.wav", "F major"},
        {"/x/pad_bbmajor_.wav", "Bb major"},
        {"/x/Pad (A min).wav", "A minor"},
        {"/x/[g minor] pad.wav", "G minor"},
        {"x_E\vminor_", "E minor"},
        {"Cmin", "C minor"},
        {"/x/a_c#major_d minor.wav", "C# major"}, // the first key wins
        {"/x/Pad C Major .wav", ""},              // mode word must be lower case
        {"/x/pad_Am_.wav", ""},
        {"/x/pad Ebmin.wav", ""}, // "." after the mode
        {"/x/Cmin/pad.wav", ""},  // "/" before the letter
        {"/x/pad_Hmin_.wav", ""},
        {"/x/pad_C#minority_.wav", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parseKey(c.input), c.expected);
    }
}

TEST(PathInfo, ParseBpm) {
    // An expected value of 0 means that no tempo was found; it cannot be mistaken for a real one
    // because accepted tempos start at 40.
    struct Case {
        std::string path;
        double expected;
    };
    // Three readings are tried in turn over the path: number then "bpm", "bpm" then number, and
    // last a number ending a folder name, nearest folder first. In "1280bpm" the digits "80" are
    // in range and touch "bpm", but the digit before them rules them out. In "/t
    // 120/a/b/c/d/e/f/g/x.wav" the folder "t 120" is the eighth one up, the last that is looked
    // at.
    const std::vector<Case> cases = {
        {"/x/Loop 128bpm.wav", 128},
        {"/x/Loop 128 BPM.wav", 128},
        {"/x/Loop_90-bpm.wav", 90},
        {"/x/BPM_90 loop.wav", 90},
        {"/x/Loop 1280bpm.wav", 0},
        {"/x/Loop 39bpm.wav", 0},
        {"/x/Loop 241bpm.wav", 0},
        {"/x/Loop 40bpm.wav", 40},
        {"/x/Loop 240bpm.wav", 240},
        {"/x/Loop 128bpms.wav", 0},
        {"/x/Loop 128BPMS.wav", 0}, // a capital after "bpm" is a letter too
        {"/x/ABPM120.wav", 0},      // "bpm" inside a word
        {"/x/Beats 140/loop.wav", 140},
        {"/x/Beats_140_/loop.wav", 140},
        {"/x/Beats 140 (2)/loop.wav", 0},
        {"/x/Beats 1140/loop.wav", 0},
        {"/x/120bpm/y/90bpm.wav", 120}, // leftmost
        {"/x/bpm 100/y/95bpm.wav", 95}, // trailing form first
        {"/x/Loop 120.wav", 0},         // the file name is no folder
        {"/t 120/a/b/c/d/e/f/g/x.wav", 120},
        {"/t 120/a/b/c/d/e/f/g/h/x.wav", 0}, // nine levels up is out of reach
        {"relative 100/x.wav", 100},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parseBpm(c.path), c.expected);
    }
}

// With an empty folder map the name comes from the nearest folder that is not generic, going up
// from the file and ending at the root. "/Lib/Song A/Bounces/Stems/mix.wav" passes over "Stems"
// and "Bounces" and gives "Song A". The name found is also cleaned, so "Beat 120 BPM" gives
// "Beat". The generic test ignores case: "STEMS" is passed over, while "MIXES" is accepted as a
// name.
TEST(PathInfo, InferProjectWithoutProjectFolders) {
    struct Case {
        std::string source;
        std::string root;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/Lib/Audio/take.wav", "/Lib", "Lib"},
        {"/Lib/Song A/Bounces/Stems/mix.wav", "/Lib", "Song A"},
        {"/Lib/Song A/take.wav", "/Lib", "Song A"},
        {"/Lib/take.wav", "/Lib", "Lib"},
        {"/Lib/Song/Stems/Take 1/file.wav", "/Lib", "Song"},
        {"/Lib/Beat 120 BPM/Audio Files/take.wav", "/Lib", "Beat"},
        {"/Lib/MIXES/STEMS/take.wav", "/Lib", "MIXES"},
        {"/Audio/Stems/x.wav", "/Audio", "Audio"}, // the root's name is not tested for being generic
        {"/Lib/Audio/take.wav", "/Lib/", "Lib"},
        {"/Vol/Lib/Audio/Stems/x.wav", "/Vol/Lib", "Lib"},
        {"/Vol/Lib/Stems/x.wav", "/Vol/Lib/Stems", "Stems"},
        // outside the root, or a root of "/": the walks still end
        {"/Other/Audio/x.wav", "/Lib", "Other"},
        {"/Audio/x.wav", "/", "Unlabeled project"},
        {"x.wav", "", "Unlabeled project"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " under " + c.root);
        EXPECT_EQ(inferProject(c.source, c.root, {}), c.expected);
    }
}

TEST(PathInfo, InferProjectPrefersProjectFolders) {
    // Keys go through normalizedPath so that they have the same form as the folders being looked
    // up; values are raw project names, and "Real Name v3" still loses its version on the way out.
    const ProjectFolderMap folders = {
        {normalizedPath("/Lib/Proj"), "Real Name v3"},
        {normalizedPath("/Lib"), "Root Set"},
        {normalizedPath("/"), "Above The Root"},
    };
    // "Bass" is not a generic name and lies nearer to the file, yet the mapped folder wins: the
    // map is searched over the whole walk before plain folder names are considered.
    EXPECT_EQ(inferProject("/Lib/Proj/Stems/Bass/x.wav", "/Lib", folders), "Real Name");
    // Both "/Lib" and "/" are in the map. The root itself is included in the search, and the
    // search goes no higher.
    EXPECT_EQ(inferProject("/Lib/Other/Audio/x.wav", "/Lib", folders), "Root Set");
    // a project folder above the root is never consulted
    EXPECT_EQ(inferProject("/Lib/Song/Audio/x.wav", "/Lib/Song", ProjectFolderMap{{normalizedPath("/Lib"), "No"}}),
              "Song");
}

TEST(PathInfo, InferProjectLooksUpResolvedFolders) {
    const TempDir dir("tarq-pathinfo");
    const fs::path base = dir.path;
    fs::create_directories(base / "real" / "Song" / "Audio");
    // The first argument is the existing target and the second the new link, so "link/Song" and
    // "real/Song" are two spellings of one folder.
    fs::create_directory_symlink(base / "real", base / "link");
    const ProjectFolderMap folders = {{normalizedPath(base / "real" / "Song"), "Song Project"}};
    // the walk reaches the folder through the link; the key is the resolved folder
    EXPECT_EQ(inferProject(base / "link" / "Song" / "Audio" / "x.wav", base / "link", folders), "Song");
}

// Python's backtracking engine, given the patterns exactly as written (with
// "\Z" for the end of the text: Python's "$" also matches before a final line
// feed), is an independent reader of what each pattern should find.
constexpr const char* pythonOracle = R"PY(
import re, sys
ts = re.compile(rb'\s*\[[0-9]{4}-[0-9]{2}-[0-9]{2}\s+[0-9]{6}\]\s*\Z')
suffix = re.compile(rb'(\s+(project|session|copy|backup|autosave)|[\s_-]+v[0-9]+)\Z', re.I)
tempo = re.compile(rb'[\s._-]+(?:(?:bpm[\s_-]*)?([4-9][0-9]|1[0-9][0-9]|2[0-3][0-9]|240)(?:[\s_-]*bpm)?)[\s._-]*\Z', re.I)
key = re.compile(rb'(?:^|[\s_\-\[(])([A-Ga-g])([#b]?)[\s_\-]*(maj(?:or)?|min(?:or)?)(?:\Z|[\s_\-\])])')
trailing = re.compile(rb'(?:^|[^0-9])([4-9][0-9]|1[0-9][0-9]|2[0-3][0-9]|240)[\s_-]*bpm(?:\Z|[^a-z])', re.I)
leading = re.compile(rb'(?:^|[^a-z])bpm[\s_-]*([4-9][0-9]|1[0-9][0-9]|2[0-3][0-9]|240)(?:\Z|[^0-9])', re.I)
folder = re.compile(rb'(?:^|[^0-9])([4-9][0-9]|1[0-9][0-9]|2[0-3][0-9]|240)[\s._-]*\Z')

def clean(name):
    for pattern in (ts, suffix, tempo):
        name = pattern.sub(b'', name)
    return name or b'Unlabeled project'

def parse_key(text):
    m = key.search(text)
    if not m:
        return b''
    return m.group(1).upper() + m.group(2) + (b' major' if m.group(3).startswith(b'maj') else b' minor')

def parse_bpm(path):
    for pattern in (trailing, leading):
        m = pattern.search(path)
        if m:
            return int(m.group(1))
    folders = path.split(b'/')[:-1]  # inputs are "/" + non-empty segments
    for name in list(reversed(folders))[:8]:
        m = folder.search(name)
        if m:
            return int(m.group(1))
    return 0

for line in open(sys.argv[1]):
    path = bytes.fromhex(line.strip())
    name = path.rsplit(b'/', 1)[-1]
    print(clean(name).hex(), parse_key(path).hex() or '-', parse_bpm(path))
)PY";

// Gives two lower-case digits for each byte, the form that Python's bytes.hex() prints, so both
// sides can be compared as plain strings.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Reading each byte as unsigned matters: where char is signed, 0xa0 would be negative and its
    // shifted value would index before the digit table. As unsigned it gives 10 and 0, hence "a0".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TEST(PathInfo, PatternsAgreeWithPythonRe) {
    // Fragments chosen so that random joins land on the edges of the patterns, such as "120" next
    // to "bpm" or "241" after a space. None is empty and none holds a slash, which keeps each
    // segment a single non-empty path component, as the script's folder split assumes.
    const std::vector<std::string> pieces = {"a",
                                             "B",
                                             "c",
                                             "C",
                                             "E",
                                             "g",
                                             "h",
                                             "#",
                                             "b",
                                             "maj",
                                             "major",
                                             "min",
                                             "minor",
                                             "Maj",
                                             "bpm",
                                             "BPM",
                                             "Bpm",
                                             "bpms",
                                             " ",
                                             "  ",
                                             "\t",
                                             "\v",
                                             "\f",
                                             "_",
                                             "-",
                                             ".",
                                             "[",
                                             "]",
                                             "(",
                                             ")",
                                             "0",
                                             "1",
                                             "4",
                                             "9",
                                             "12",
                                             "40",
                                             "120",
                                             "128",
                                             "240",
                                             "241",
                                             "39",
                                             "300",
                                             " Project",
                                             " copy",
                                             " session",
                                             " BACKUP",
                                             "_autosave",
                                             "v",
                                             "V",
                                             "v2",
                                             "2023-04-05",
                                             "123456",
                                             " [2023-04-05 123456]",
                                             "\xa0",
                                             "\xc3\xa9",
                                             "s",
                                             "x",
                                             "Loop",
                                             "Song"};
    // The fixed seed and the plain remainders below give the same paths on every run and platform;
    // the standard fixes this engine's output, but not that of its distributions.
    std::mt19937 random(20261216);
    auto segment = [&] {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 7);
        for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
        return text;
    };
    std::vector<std::string> paths;
    for (int i = 0; i < 4000; ++i) {
        std::string path;
        // One to four segments, the last being the file name, so at most three folders. The limit
        // of eight levels is therefore covered by the ParseBpm table and not here.
        const int depth = 1 + static_cast<int>(random() % 4);
        for (int level = 0; level < depth; ++level) path += "/" + segment();
        // About half the paths get no extension. With ".wav" at the end, none of the name-cleaning
        // patterns can match, so the bare names are the ones that exercise them.
        paths.push_back(path + (random() % 2 ? ".wav" : ""));
    }

    const TempDir base("tarq-patterns");
    std::string inputs;
    for (const auto& path : paths) inputs += hex(path) + "\n";
    writeFile(base / "oracle.py", pythonOracle);
    writeFile(base / "inputs.txt", inputs);
    const CommandResult oracle =
        runShell("python3 " + quoted((base / "oracle.py").string()) + " " + quoted((base / "inputs.txt").string()));
    // Stops at once if the script could not run to its end, as there would be nothing complete to
    // compare with.
    ASSERT_EQ(oracle.status, 0);
    const std::string& output = oracle.output;

    std::istringstream lines(output);
    std::size_t checked = 0;
    for (const auto& path : paths) {
        std::string cleanHex, keyHex;
        double bpm = -1;
        // Extraction splits on white space, so no field may be empty: a cleaned name never is, and
        // the script prints "-" for a missing key. Lines pair with paths by order alone, so a
        // missing one must end the test.
        ASSERT_TRUE(lines >> cleanHex >> keyHex >> bpm);
        SCOPED_TRACE(hex(path));
        // Only the last component is cleaned, as in the script, while the key and tempo searches
        // get the whole path.
        EXPECT_EQ(hex(cleanProjectName(fs::path(path).filename().string())), cleanHex);
        EXPECT_EQ(hex(parseKey(path)), keyHex == "-" ? "" : keyHex);
        // Exact comparison is fine for doubles here because tempos are small whole numbers.
        EXPECT_EQ(parseBpm(path), bpm);
        ++checked;
    }
    EXPECT_EQ(checked, paths.size());
}

// 100,000-byte inputs are matched without deep recursion; a matcher that were
// not linear in time would hold the run past its time-out.
TEST(PathInfo, LongInputs) {
    // Builds 100,000 bytes of separators. A matcher that retries the rest of the run from each
    // position would take quadratic time on them.
    std::string dashes;
    for (int i = 0; i < 50000; ++i) dashes += " -";
    // The closing "v" has no digits, so the version pattern fails only after the whole run and
    // nothing is removed. With "120" in its place the run and the number together form one tempo
    // suffix.
    EXPECT_EQ(cleanProjectName("Song" + dashes + "v"), "Song" + dashes + "v");
    EXPECT_EQ(cleanProjectName("Song" + dashes + "120"), "Song");
    EXPECT_EQ(cleanProjectName(std::string(100000, ' ') + "[2023-04-05"), std::string(100000, ' ') + "[2023-04-05");
    // Each "_c" could begin a key, but no mode word follows. Adding "min" completes only the very
    // last one.
    std::string keys;
    for (int i = 0; i < 50000; ++i) keys += "_c";
    EXPECT_EQ(parseKey(keys), "");
    EXPECT_EQ(parseKey(keys + "min"), "C minor");
    // The last two or three digits before "bpm" would be in range, but another digit stands before
    // them, so there is no tempo.
    EXPECT_EQ(parseBpm("/x/" + std::string(100000, '1') + "bpm.wav"), 0);
    // The number-first reading finds nothing before "bpm", and the search must then start again
    // for the other form.
    EXPECT_EQ(parseBpm("/x/" + std::string(100000, '-') + "bpm 120"), 120);
    const std::string longFolder(100000, 'S');
    EXPECT_EQ(inferProject("/Lib/" + longFolder + "/Audio/x.wav", "/Lib", {}), longFolder);
    EXPECT_EQ(inferProject("/Lib/" + longFolder + " 120/x.wav", "/Lib", {}), longFolder);
    // All 2,000 nested "Audio" folders are generic, so the walk has to climb the full depth before
    // it falls back to the root's name.
    std::string deep = "/Lib";
    for (int i = 0; i < 2000; ++i) deep += "/Audio";
    EXPECT_EQ(inferProject(deep + "/x.wav", "/Lib", {}), "Lib");
}

} // namespace
} // namespace tarq::test
