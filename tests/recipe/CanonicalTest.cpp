// The canonical recipe text and its digest, against Python's own %.17g and
// sha256sum, and under a process locale with a decimal comma.

#include "RecipeTestSupport.h"
#include "tarq/EditRecipe.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <locale>
#include <set>
#include <sstream>
#include <vector>

namespace tarq::test {

namespace {

// Pins down the text form of an edit recipe and the digest taken of it. The helpers turn doubles
// into bit patterns and back, ask Python for reference number texts and run sha256sum for
// reference digests, so those expectations come from outside the library. The tests then go
// through the default recipe, the number format, the place of each field, how the digest reacts to
// a change in one field, and a process locale with a decimal comma.
const std::string defaultText =
    "version=1\nsource_id=\ncandidate_id=\nstart_frame=0\nend_frame=0\nfade_in_frames=64\nfade_out_frames=64\n"
    "gain_db=0\nsource_bpm=0\ntarget_bpm=0\ntranspose_semitones=0\nrate_mode=1\nsnap_mode=1\nloop_enabled=0\n"
    "repeat_count=1\n";

// Copying the bytes keeps apart what == does not: 0.0 and -0.0 compare equal but differ in the
// sign bit, and a NaN keeps its payload. 0.1 gives 0x3fb999999999999a.
std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double fromBits(std::uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof bits);
    return value;
}

// The doubles of the table, each also with its last bit flipped where that
// is still a finite number.
std::vector<double> tableDoubles() {
    // The order matters: DoublesAreWrittenAsPercentSeventeenG picks entries of the result by
    // index, such as 7 for 1e16 and 19 for the negated NaN, so a new value belongs at the end.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.1,
                                  12.5,
                                  -12.0,
                                  -6.0,
                                  120.0,
                                  1e16,
                                  1e17,
                                  1e-5,
                                  1e-4,
                                  123456789012345678.0,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::lowest(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN(),
                                  fromBits(0x7ff0000000000001ULL), // a signalling NaN
                                  fromBits(0xfff8000000000123ULL)};
    // The neighbour of 0.1, ending in 9b instead of 9a. Seventeen significant digits must tell the
    // two apart: 0.10000000000000002 against 0.10000000000000001.
    values.push_back(fromBits(bitsOf(0.1) ^ 1));
    return values;
}

// What Python's '%.17g' gives for each double (NaN of any sign as "nan").
std::vector<std::string> pythonTexts(const std::vector<double>& values) {
    // Each double travels as the decimal integer of its bits, so no float is parsed from text on
    // the way in and NaN payloads arrive whole. One argument yields one output line, in the same
    // order.
    std::string bits;
    for (double value : values) bits += " " + std::to_string(bitsOf(value));
    const std::string output = commandOutput(python() +
                                             " -c 'import math,struct,sys\n"
                                             "for a in sys.argv[1:]:\n"
                                             "    x = struct.unpack(\"<d\", struct.pack(\"<Q\", int(a)))[0]\n"
                                             "    print(\"nan\" if math.isnan(x) else \"%.17g\" % x)'" +
                                             bits);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The leading newline makes the key match at the start of a line only, so "bpm" is not found
// inside "source_bpm". It also means that version, on the very first line, comes back as
// "<missing>". The 2 skips the newline and the equals sign.
std::string lineOf(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "<missing>";
    const auto start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

std::string sha256sumOfText(const std::string& text) {
    TempDir dir;
    writeFile(dir / "recipe.txt", text);
    return sha256sum(dir / "recipe.txt");
}

TEST(CanonicalRecipe, DefaultRecipeIsTheFixedTwoHundredTenBytes) {
    const tarq::EditRecipe recipe;
    const std::string text = tarq::canonicalEditRecipe(recipe);
    EXPECT_EQ(text, defaultText);
    // A check on the literal itself: changing defaultText and the library together would still
    // trip the byte count.
    EXPECT_EQ(text.size(), 210u);
    EXPECT_EQ(tarq::editRecipeDigest(recipe), sha256sumOfText(defaultText));
}

TEST(CanonicalRecipe, DoublesAreWrittenAsPercentSeventeenG) {
    const std::vector<double> values = tableDoubles();
    const std::vector<std::string> expected = pythonTexts(values);
    // The loop below indexes expected by i, so a failed or short run of Python has to stop the
    // test here.
    ASSERT_EQ(expected.size(), values.size());
    TempDir dir;
    std::vector<std::string> digests;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // One value goes into all four double fields, which shows a field that is formatted
        // differently from the others.
        tarq::EditRecipe recipe;
        recipe.gainDb = values[i];
        recipe.sourceBpm = values[i];
        recipe.targetBpm = values[i];
        recipe.transposeSemitones = values[i];
        const std::string text = tarq::canonicalEditRecipe(recipe);
        for (const char* key : {"gain_db", "source_bpm", "target_bpm", "transpose_semitones"}) {
            EXPECT_EQ(lineOf(text, key), expected[i]) << key << " bits " << bitsOf(values[i]);
        }
        // Adding 100 keeps the numbers at three digits, so the shell's sorted recipe* follows the
        // order of digests. Without it recipe10 would come before recipe2.
        writeFile(dir / ("recipe" + std::to_string(100 + i)), text);
        digests.push_back(tarq::editRecipeDigest(recipe));
    }
    // One sha256sum over every text, in name order.
    std::istringstream sums(commandOutput("cd " + quoted(dir.str()) + " && sha256sum recipe*"));
    std::size_t i = 0;
    for (std::string line; std::getline(sums, line); ++i) {
        ASSERT_LT(i, digests.size());
        // sha256sum prints 64 hex digits, then the file name; the cut leaves the digest.
        EXPECT_EQ(line.substr(0, 64), digests[i]) << expected[i];
    }
    // Catches too few lines, including none at all when the command fails.
    EXPECT_EQ(i, digests.size());
    // A few spelled out, so that the oracle itself is pinned down.
    EXPECT_EQ(expected[1], "-0");
    EXPECT_EQ(expected[2], "0.10000000000000001");
    // %g turns to an exponent once the decimal exponent reaches the precision of 17. 1e16 still
    // fits as seventeen plain digits; 1e17 would need eighteen.
    EXPECT_EQ(expected[7], "10000000000000000");
    EXPECT_EQ(expected[8], "1e+17");
    EXPECT_EQ(expected[9], "1.0000000000000001e-05");
    EXPECT_EQ(expected[16], "inf");
    EXPECT_EQ(expected[17], "-inf");
    EXPECT_EQ(expected[19], "nan");
}

TEST(CanonicalRecipe, EveryFieldIsWrittenInItsPlace) {
    tarq::EditRecipe recipe;
    recipe.version = 4294967295u;
    // An id is written raw: its equals sign and newline appear unescaped in the expected text.
    recipe.sourceId = "asset=1\nx";
    recipe.candidateId = "cand";
    // The largest 64-bit value, which would lose digits if it passed through a double.
    recipe.startFrame = 18446744073709551615ULL;
    recipe.endFrame = 1000;
    recipe.fadeInFrames = 0;
    recipe.fadeOutFrames = 7;
    recipe.gainDb = 0.1;
    recipe.sourceBpm = 120;
    recipe.targetBpm = 90.5;
    recipe.transposeSemitones = -12;
    recipe.rateMode = 7;
    recipe.snapMode = tarq::RecipeSnapMode::Bar;
    recipe.loopEnabled = true;
    recipe.repeatCount = 128;
    EXPECT_EQ(tarq::canonicalEditRecipe(recipe),
              "version=4294967295\nsource_id=asset=1\nx\ncandidate_id=cand\nstart_frame=18446744073709551615\n"
              "end_frame=1000\nfade_in_frames=0\nfade_out_frames=7\ngain_db=0.10000000000000001\nsource_bpm=120\n"
              "target_bpm=90.5\ntranspose_semitones=-12\nrate_mode=7\nsnap_mode=4\nloop_enabled=1\n"
              "repeat_count=128\n");
}

TEST(CanonicalRecipe, ChangingAnySingleFieldChangesTheDigest) {
    const tarq::EditRecipe base;
    const std::string baseDigest = tarq::editRecipeDigest(base);
    // One change per field. The gain moves to the smallest subnormal, and the source tempo to
    // -0.0, which compares equal to the default but is written as "-0".
    std::vector<std::function<void(tarq::EditRecipe&)>> changes = {
        [](auto& r) { r.version = 2; },
        [](auto& r) { r.sourceId = "a"; },
        [](auto& r) { r.candidateId = "a"; },
        [](auto& r) { r.startFrame = 1; },
        [](auto& r) { r.endFrame = 1; },
        [](auto& r) { r.fadeInFrames = 65; },
        [](auto& r) { r.fadeOutFrames = 63; },
        [](auto& r) { r.gainDb = fromBits(bitsOf(0.0) | 1); },
        [](auto& r) { r.sourceBpm = -0.0; },
        [](auto& r) { r.targetBpm = 1; },
        [](auto& r) { r.transposeSemitones = 1; },
        [](auto& r) { r.rateMode = 0; },
        [](auto& r) { r.snapMode = tarq::RecipeSnapMode::None; },
        [](auto& r) { r.loopEnabled = true; },
        [](auto& r) { r.repeatCount = 2; },
    };
    // Starting from the base digest makes each insert fail on a match with the base or with an
    // earlier change, not just with the base.
    std::set<std::string> digests = {baseDigest};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        tarq::EditRecipe changed = base;
        changes[i](changed);
        EXPECT_TRUE(digests.insert(tarq::editRecipeDigest(changed)).second) << "change " << i;
    }
    // The ids are not interchangeable.
    tarq::EditRecipe a, b;
    a.sourceId = "x";
    b.candidateId = "x";
    EXPECT_NE(tarq::editRecipeDigest(a), tarq::editRecipeDigest(b));
}

TEST(CanonicalRecipe, TextIgnoresTheProcessLocale) {
    tarq::EditRecipe recipe;
    recipe.sourceId = "src";
    // Seven and eight digits, long enough for a locale's thousands separators to show if grouping
    // were applied.
    recipe.startFrame = 1234567;
    recipe.endFrame = 98765432;
    recipe.gainDb = -3.25;
    recipe.sourceBpm = 127.5;
    recipe.targetBpm = 1e-5;
    recipe.transposeSemitones = 1e17;
    const std::string expected = tarq::canonicalEditRecipe(recipe);
    const std::string expectedDigest = tarq::editRecipeDigest(recipe);
    // Taken before the locale changes. Without this check a reference that already held a comma
    // could match the child's text.
    ASSERT_EQ(lineOf(expected, "gain_db"), "-3.25");

    TempDir dir("tarq-locale");
    // In a child of its own: the locale stays out of the other tests.
    // A one-byte character set builds in a fraction of the time UTF-8 takes.
    const int status = inChild([&] {
        if (!useCommaLocale(dir.path, "de_DE.ISO-8859-1")) return 77;
        if (tarq::canonicalEditRecipe(recipe) != expected) return 3;
        if (tarq::editRecipeDigest(recipe) != expectedDigest) return 4;
        return 0;
    });
    ASSERT_NE(status, 77) << "no locale with a decimal comma could be built (localedef, Debian's locales)";
    EXPECT_EQ(status, 0);
}

} // namespace

} // namespace tarq::test
