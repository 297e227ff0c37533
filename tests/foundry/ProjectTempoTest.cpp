/*
 * Checks how a project's tempo is read, from single property lists up to an ordered list of
 * session files. Lists are written by Python, assembled byte by byte or built as XML text; they go
 * straight to logicTempoFromPropertyList, then into bundles for inspectLogicProjectTempo, and last
 * beside Live sets for projectTempo. Inputs that could crash or hang a parser are read in a child
 * process, which reports its answer as text. No tempo is an empty optional at the two lower levels
 * and 0 at the top. Each test works in its own temporary directory.
 */
#include "import/ProjectTempo.h"
#include "SessionFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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
    // The tempo goes in as text, unchecked, so a caller controls exactly what stands in the
    // element.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>BeatsPerMinute</key><real>" +
           tempo + "</real></dict></plist>\n";
}

TEST(LogicPropertyList, AcceptsOnlyANumberFromTwentyToFourHundredInARootDictionary) {
    // The root is a Python expression, which lets a case hold values such as True or float('nan')
    // that have their own property list types.
    struct Case {
        const char* root;
        std::optional<double> tempo;
    };
    // Both ends of the range are accepted, and 19.99 and 400.01 fall just outside. A string, a
    // boolean or an array is refused even where it could be converted to a number, and the key
    // counts only directly in a root dictionary.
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
            // The file's stem is the index of its case, so 3.xml and 3.bin both lead back to
            // cases[3] when the results are compared.
            files.push_back({dir / (std::to_string(i) + (binary ? ".bin" : ".xml")), cases[i].root, binary});
        }
    }
    writePlists(files);
    for (const PlistFile& file : files) {
        const Case& c = cases[std::stoul(file.path.stem().string())];
        EXPECT_EQ(logicTempoFromPropertyList(readFile(file.path)), c.tempo)
            << c.root << (file.binary ? " (binary)" : " (XML)");
    }
    // A bare binary header has no trailer to locate its objects, and the XML text breaks off
    // inside the number. Neither may yield the 120 that can already be seen.
    for (const char* junk : {"", "bplist00", "<plist><dict><key>BeatsPerMinute</key><real>120", "\x00\x01\x02"}) {
        EXPECT_EQ(logicTempoFromPropertyList(junk), std::nullopt) << junk;
    }
}

// Hand-made binary property lists, for shapes no writer makes: objects in
// order, references and offsets four bytes wide.
std::string bigEndian(std::uint64_t value, int bytes) {
    // The highest byte goes first: bigEndian(0x1234, 4) gives 00 00 12 34.
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// The layout is header, objects, offset table, trailer. Object numbers are positions in the
// vector, and nothing checks that references or the root are sensible, which is what lets a test
// build cycles.
std::string binaryPlist(const std::vector<std::string>& objects, std::uint64_t root) {
    std::string out = "bplist00";
    std::string offsets;
    for (const std::string& object : objects) {
        // Offsets count from the start of the file, so the first object lies at 8, just after the
        // header. The offset must be taken before the object is appended.
        offsets += bigEndian(out.size(), 4);
        out += object;
    }
    const std::uint64_t table = out.size();
    out += offsets;
    // The trailer is 32 bytes: six zeros, the width of an offset, the width of a reference, then
    // the object count, the root's number and the table's position in eight bytes each. Both
    // widths are 4, matching the calls to bigEndian above and in container.
    out += std::string(6, '\0') + '\x04' + '\x04' + bigEndian(objects.size(), 8) + bigEndian(root, 8) +
           bigEndian(table, 8);
    return out;
}

// The count is passed apart from the references because a dictionary counts pairs but stores two
// references for each.
std::string container(char type, const std::vector<std::uint64_t>& refs, std::size_t count) {
    // Counts below 15 fit in the low half of the type byte, so an array of 2 starts with A2. From
    // 15 on the low half is F and a four-byte integer follows: 20 gives AF 12 00 00 00 14.
    std::string object = count < 15 ? std::string(1, static_cast<char>(type | count))
                                    : std::string(1, static_cast<char>(type | 0x0F)) + '\x12' + bigEndian(count, 4);
    for (const std::uint64_t ref : refs) object += bigEndian(ref, 4);
    return object;
}
std::string array(const std::vector<std::uint64_t>& refs) { return container('\xA0', refs, refs.size()); }
std::string dict(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values) {
    // The format stores all keys first and then all values, in the same order, not as alternating
    // pairs.
    std::vector<std::uint64_t> refs = keys;
    refs.insert(refs.end(), values.begin(), values.end());
    return container('\xD0', refs, keys.size());
}
// The length shares a byte with the type, so text must stay under 15 characters. "BeatsPerMinute"
// has 14 and gives 5E, the longest that fits.
std::string ascii(const std::string& text) { return std::string(1, static_cast<char>(0x50 | text.size())) + text; }
std::string real(double value) {
    std::uint64_t bits = 0;
    // Copying the bytes keeps the exact bit pattern of the double, which bigEndian then puts in
    // file order.
    std::memcpy(&bits, &value, sizeof bits);
    return "\x23" + bigEndian(bits, 8);
}

// {BeatsPerMinute: tempo, Deep: [[[...]]]} with levels arrays, one object
// each.
std::string deepBinaryPlist(std::size_t levels, double tempo) {
    // The root is object 0 with keys 1 and 3 and values 2 and 4. Object 4 is the outermost array,
    // so the arrays have to follow these four entries directly.
    std::vector<std::string> objects = {dict({1, 3}, {2, 4}), ascii("BeatsPerMinute"), real(tempo), ascii("Deep")};
    // The size is read before the push, so it is the new array's own number and adding 1 points to
    // the next. With three levels, object 4 holds 5, 5 holds 6, and 6 is the empty array pushed
    // after the loop.
    for (std::size_t level = 0; level + 1 < levels; ++level) objects.push_back(array({objects.size() + 1}));
    objects.push_back(array({}));
    return binaryPlist(objects, 0);
}

std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    // Reserving once avoids repeated growth, as some lists here repeat a tag 250,000 times.
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// {BeatsPerMinute: tempo, Deep: ...} with levels copies of level, each
// opening one array that a closing tag at the end closes.
std::string deepXmlPlist(const std::string& level, std::size_t levels, const std::string& tempo) {
    // The tempo stands before the nesting, so a reader that stopped at the first match would
    // return it and miss the depth.
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>BeatsPerMinute</key><real>" + tempo +
           "</real><key>Deep</key>" + repeated(level, levels) + repeated("</array>", levels) + "</dict></plist>";
}

// The answer for bytes, taken in a child: a parser that crashes or runs
// without end (ended by the alarm) gives "crashed" instead of failing the
// whole run.
std::string childTempo(const std::string& bytes) {
    // The alarm's default action ends the child by a signal, so a hang and a crash both show as a
    // child that did not exit. A tempo comes back with six decimals, as in "100.000000".
    const ChildOutcome outcome = runChild([&](int report) {
        ::alarm(60);
        const std::optional<double> tempo = logicTempoFromPropertyList(bytes);
        return writeReport(report, tempo ? std::to_string(*tempo) : "none") ? 0 : 1;
    });
    return outcome.exited() && outcome.exitCode() == 0 ? outcome.report : "crashed";
}

// The parser recurses once per level and expands every shared reference:
// what nests too deep or expands too far is no list, refused before the
// parser sees it, and a real list of moderate depth still reads.
TEST(LogicPropertyList, NestingAndExpansionAreBoundedBeforeParsing) {
    TempDir dir("tarq-foundry-plist");
    // The Python expression wraps the number 1 in the given number of lists: two levels give
    // [[1]].
    const auto nested = [](int levels) {
        return "{'BeatsPerMinute': 120.0, 'Deep': functools.reduce(lambda inner, _: [inner], range(" +
               std::to_string(levels) + "), 1)}";
    };
    std::vector<PlistFile> files;
    for (const bool binary : {false, true}) {
        const std::string kind = binary ? ".bin" : ".xml";
        // The file name carries the level count, which the checks below use to find the files
        // again.
        files.push_back({dir / ("200" + kind), nested(200), binary});
        files.push_back({dir / ("1000" + kind), nested(1000), binary});
    }
    // plistlib writes recursively itself: it needs a deeper stack.
    std::string script = "import functools, plistlib, sys\nsys.setrecursionlimit(20000)\n";
    for (const PlistFile& file : files) {
        // One script writes all four files, so the raised recursion limit and the functools import
        // cover each of them.
        script += "with open(" + pythonString(file.path.string()) + ",'wb') as f: plistlib.dump(" + file.root +
                  ", f, fmt=plistlib." + (file.binary ? "FMT_BINARY" : "FMT_XML") + ")\n";
    }
    writeFile(dir / "write.py", script);
    commandOutput("python3 " + quoted((dir / "write.py").string()));
    for (const bool binary : {false, true}) {
        const std::string kind = binary ? ".bin" : ".xml";
        // 200 levels are read in this process because they must succeed. 1000 levels go through a
        // child, so an overflowing stack would fail one check and not end the run.
        EXPECT_EQ(logicTempoFromPropertyList(readFile(dir / ("200" + kind))), 120.0) << kind;
        EXPECT_EQ(childTempo(readFile(dir / ("1000" + kind))), "none") << kind;
    }

    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string doubling = [] {
        // Object k is [k-1, k-1]: 200 bytes that expand into 2^60 nodes.
        std::vector<std::string> objects = {array({})};
        // Each array names the one before it twice. Object 0 is one node, object 1 expands to
        // three and object 2 to seven, so the last, object 59, expands to 2^60 - 1. The nesting is
        // just 60 deep, which means a depth limit alone would let it through.
        for (std::uint64_t k = 1; k < 60; ++k) objects.push_back(array({k - 1, k - 1}));
        return binaryPlist(objects, objects.size() - 1);
    }();
    // In the 5000-level cases a reader that took quoted or commented closing tags at face value
    // would see each level cancel itself and find almost no depth. The short internal subset case
    // nests ten arrays, so depth is not what refuses it. The cycle has two objects and no end.
    const std::vector<Case> cases = {
        {"binary, 100,000 levels", deepBinaryPlist(100000, 100.0)},
        {"binary, 300 levels", deepBinaryPlist(300, 100.0)},
        {"binary, shared objects doubling 60 times", doubling},
        {"binary, a cycle", binaryPlist({array({1}), array({0})}, 0)},
        {"XML, 250,000 levels", deepXmlPlist("<array>", 250000, "100")},
        {"XML, 300 levels", deepXmlPlist("<array>", 300, "100")},
        // Markup another reading may take differently never hides depth.
        {"XML, closing tags inside quotes", deepXmlPlist("<array a=\"></array>\">", 5000, "100")},
        {"XML, closing tags inside comments", deepXmlPlist("<array><!-- </array></array> -->", 5000, "100")},
        {"XML, closing tags inside character data", deepXmlPlist("<array><![CDATA[</array>]]>", 5000, "100")},
        {"XML, single quotes", deepXmlPlist("<array a='></array>'>", 5000, "100")},
        {"XML, an internal subset", "<!DOCTYPE plist [ <!ENTITY x \"y\"> ]>" + deepXmlPlist("<array>", 10, "100")},
        {"XML, nesting between comments", deepXmlPlist("<array><!-- <key>x</key> -->", 5000, "100")},
        {"XML, closing tags that close nothing opened", deepXmlPlist("<array></x>", 5000, "100")},
        // libplist ends an internal subset at "]>" even inside a comment or
        // an instruction, and a literal at the first '>' whatever the quotes.
        {"XML, \"]>\" inside a comment of the internal subset",
         "<!DOCTYPE plist [ <!-- ]>" + repeated("<array>", 250000) + " --> ]>" + deepXmlPlist("<array>", 1, "100")},
        {"XML, \"]>\" inside an instruction of the internal subset",
         "<!DOCTYPE plist [ <?x ]>" + repeated("<array>", 250000) + " ?> ]>" + deepXmlPlist("<array>", 1, "100")},
        {"XML, a literal in single quotes",
         "<!DOCTYPE plist SYSTEM '>" + repeated("<array>", 250000) + "'>" + deepXmlPlist("<array>", 1, "100")},
        {"not XML or binary", "  {\"BeatsPerMinute\": 100}"},
    };
    // "none" is the sole passing answer: "crashed" means the bytes got as far as a parser that
    // could not cope, and a number means they were accepted.
    for (const Case& c : cases) EXPECT_EQ(childTempo(c.bytes), "none") << c.name;
    // A hand-made list within the bounds reads.
    EXPECT_EQ(logicTempoFromPropertyList(deepBinaryPlist(100, 100.0)), 100.0);
    // The same two builders at 100 levels must give a tempo; otherwise the refusals above could
    // come from malformed lists instead of from the bound.
    EXPECT_EQ(logicTempoFromPropertyList(deepXmlPlist("<array>", 100, "100")), 100.0);
}

// Comments, character data, processing instructions and the document type
// declaration may hold markup of their own, which an XML reader skips: so
// does the nesting bound. Python's plistlib (expat) reads every list first,
// so each is a well-formed list with that tempo.
TEST(LogicPropertyList, MarkupInsideCommentsSectionsAndDeclarationsIsNoNesting) {
    const std::string doctype = "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    // The members go before the tempo, so a reader has to get past them to find it. The prolog
    // sits between the XML declaration and the root element.
    const auto list = [](const std::string& prolog, const std::string& members, const std::string& plist = "<plist>") {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog + plist + "<dict>" + members +
               "<key>BeatsPerMinute</key><real>96.5</real></dict></plist>\n";
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Counts are chosen to pass the bound if skipped markup were counted: 300 instructions each
    // hold an unclosed array tag. In the case at the bound, 254 arrays inside plist and dict make
    // 256 open elements, and the commented array tags must add nothing to that.
    const std::vector<Case> cases = {
        {"127 comments holding a key and a string",
         list(doctype, repeated("<!-- <key>Old</key><string>take</string> -->", 127))},
        {"254 strings of character data holding markup",
         list(doctype,
              "<key>Notes</key><array>" + repeated("<string><![CDATA[<b>loud</b> & ]]></string>", 254) + "</array>")},
        {"processing instructions holding markup",
         list("<?app <dict><array> ?>" + doctype, repeated("<?note <array> > ?>", 300))},
        {"an internal subset holding declarations, a comment and an instruction",
         list("<!DOCTYPE plist [\n<!ELEMENT plist (dict)>\n<!ATTLIST plist version CDATA \"1.0\">\n"
              "<!-- <dict><array> -->\n<?app <x> ?>\n]>\n",
              "")},
        {"a nesting at the bound with comments between its levels",
         list(doctype, "<key>Deep</key>" + repeated("<array><!-- <array> -->", 254) + repeated("</array>", 254))},
        {"comments before and after the root", list("<!-- <plist><dict> -->", "") + "<!-- </plist><array> -->"},
        {"attribute values holding '>' and '/', empty elements",
         list(doctype, "<key>Flags</key><array>" + repeated("<true/><false/>", 300) + "</array>",
              "<plist version=\"1.0\" note=\"a > b / c\" >")},
    };
    TempDir dir("tarq-foundry-plist");
    std::string script = "import plistlib\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path file = dir / std::to_string(i);
        writeFile(file, cases[i].bytes);
        // The script prints one tempo per file, in case order, and stops with an error at the
        // first list that Python cannot read.
        script += "print(plistlib.load(open(" + pythonString(file.string()) + ",'rb'))['BeatsPerMinute'])\n";
    }
    writeFile(dir / "read.py", script);
    // This must hold before the next loop means anything: a refusal there can then be blamed on
    // the nesting bound and not on a badly formed case.
    ASSERT_EQ(commandOutput("python3 " + quoted((dir / "read.py").string())), repeated("96.5\n", cases.size()));
    for (const Case& c : cases) EXPECT_EQ(logicTempoFromPropertyList(c.bytes), 96.5) << c.name;

    // Markup that never ends is refused, read to the last byte and no
    // further.
    const std::string whole = list(doctype, "");
    // With no extra members the first key is the tempo's own, so this position lies just inside
    // the dictionary and before the tempo.
    const std::size_t members = whole.find("<key>");
    for (const char* open : {"<!-- ", "<![CDATA[ ", "<? ", "<!DOCTYPE plist [ "}) {
        // The unfinished markup is tried before the tempo and after the closing plist tag. In the
        // second place a complete tempo has already gone by, and the list is still refused.
        for (const std::string& text : {whole.substr(0, members) + open, whole + open}) {
            // The vector holds exactly the text, without the zero that ends a std::string. A read
            // past the last byte then leaves the allocation, where a memory checker can see it.
            const std::vector<char> exact(text.begin(), text.end());
            EXPECT_EQ(logicTempoFromPropertyList(std::string_view(exact.data(), exact.size())), std::nullopt) << text;
        }
    }
}

// The bundle is just a path here; nothing exists at it until a test writes an alternative or
// creates the folder. It is built from dir, so dir has to be declared first.
class LogicBundle : public ::testing::Test {
protected:
    TempDir dir{"tarq-foundry-logic"};
    fs::path bundle = dir / "Song.logicx";
};

TEST_F(LogicBundle, AnAlternativeLaterInPathOrderGivesTheTempoWhenTheFirstHasNone) {
    // 000 holds a number out of range and is passed over, 001 gives 96, and the 140 in 002 shows
    // that the search ends at the first tempo found. The binary list between XML ones shows that
    // formats may be mixed.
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
        // Padding to three digits makes path order equal to number order: 9 becomes 009 and sorts
        // before 010.
        const std::string name = std::string(i < 10 ? "00" : "0") + std::to_string(i);
        files.push_back(
            {alternativePlist(bundle, name), i == 32 ? "{'BeatsPerMinute': 100.0}" : "{'Other': 1}", false});
    }
    writePlists(files);
    // The one tempo is in 032, the thirty-third alternative, so it is not reached. Writing one
    // into 031, the thirty-second, then gives 101.
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), std::nullopt);
    writeFile(alternativePlist(bundle, "031"), xmlTempoPlist("101"));
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), 101.0);
}

TEST_F(LogicBundle, LinksOutOfTheBundleAndOversizedFilesAreSkipped) {
    const fs::path outside = dir / "outside.plist";
    writePlists({{outside, "{'BeatsPerMinute': 99.0}", false},
                 {bundle / "Resources" / "inner.plist", "{'BeatsPerMinute': 98.0}", false}});
    // Just the parent folder is made, because the link itself must take the list's name.
    fs::create_directories(alternativePlist(bundle, "000").parent_path());
    fs::create_symlink(outside, alternativePlist(bundle, "000"));
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), std::nullopt);

    // A link that stays inside the bundle is read.
    fs::create_directories(alternativePlist(bundle, "001").parent_path());
    fs::create_symlink(bundle / "Resources" / "inner.plist", alternativePlist(bundle, "001"));
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), 98.0);
    // This link has to go, since its 98 would win over the later alternative 002 that the size
    // checks use.
    fs::remove(alternativePlist(bundle, "001"));

    // Exactly 4 MiB is read, one byte more is not.
    const std::string head = xmlTempoPlist("97");
    // Newlines after the closing tag are still valid XML, so the padding changes the size and
    // nothing else. Both size checks use the same list, which leaves the extra byte as the sole
    // reason for the second result.
    std::string bytes = head + std::string(tarq::foundry::maximumLogicPlistBytes - head.size(), '\n');
    writeFile(alternativePlist(bundle, "002"), bytes);
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), 97.0);
    writeFile(alternativePlist(bundle, "002"), bytes + "\n");
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), std::nullopt);
}

// A list too deep for the parser is skipped like any unreadable one, and the
// next alternative gives the tempo.
TEST_F(LogicBundle, ATooDeepAlternativeIsSkipped) {
    writeFile(alternativePlist(bundle, "000"), deepBinaryPlist(100000, 100.0));
    writeFile(alternativePlist(bundle, "001"), deepXmlPlist("<array>", 250000, "110"));
    writePlist(alternativePlist(bundle, "002"), "{'BeatsPerMinute': 96.0}", true);
    // The child reads the whole bundle under one alarm, so skipping both deep lists and reading
    // the third must together end within 60 seconds.
    const ChildOutcome outcome = runChild([&](int report) {
        ::alarm(60);
        const std::optional<double> tempo = inspectLogicProjectTempo(bundle.string());
        return writeReport(report, tempo ? std::to_string(*tempo) : "none") ? 0 : 1;
    });
    // A child ended by a signal may have reported nothing, so the way it ended is checked before
    // its text.
    ASSERT_TRUE(outcome.exited()) << "the bundle's tempo crashed or hung the reader";
    EXPECT_EQ(outcome.report, std::to_string(96.0));
}

TEST_F(LogicBundle, WhatIsNoBundleGivesNoTempo) {
    fs::create_directories(bundle);
    EXPECT_EQ(inspectLogicProjectTempo(bundle.string()), std::nullopt); // no Alternatives folder
    writeFile(dir / "File.logicx", "not a folder");
    EXPECT_EQ(inspectLogicProjectTempo((dir / "File.logicx").string()), std::nullopt);
    EXPECT_EQ(inspectLogicProjectTempo((dir / "Missing.logicx").string()), std::nullopt);
    const fs::path wrongName = dir / "Song.band";
    const fs::path capitals = dir / "Loud.LOGICX";
    // Both folders hold the same valid list, so the name's extension alone decides between them.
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
    // A tempo of 10 is readable but below the accepted range, so this set must be passed over like
    // a broken one.
    writeLiveSet(dir / "slow.als", "10");
    writePlists({{alternativePlist(dir / "z.logicx", "000"), "{'BeatsPerMinute': 111.0}", true},
                 {alternativePlist(dir / "empty.logicx", "000"), "{'BeatsPerMinute': 0}", true}});
    writeFile(dir / "other.ptx", "");
    const auto at = [&](const char* name) { return (dir / name).string(); };

    struct Case {
        std::vector<std::string> sessions;
        double tempo;
    };
    // In the fourth case the missing file, the set at 10 and the unsupported type each give
    // nothing, and the bundle's 111 is taken. With no usable session, or none at all, the result
    // is 0.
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
