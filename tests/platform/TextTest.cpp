// Number text and UTF-8: printf in the C locale and Python's strict decoder
// are the oracles, and the number forms hold under a locale with a decimal
// comma.

#include "platform/text/Text.h"
#include "support/TestSupport.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarq::test {
namespace {

using tarq::platform::fixedNumber;
using tarq::platform::generalNumber;

// Picks values where formatting tends to go wrong: signed zero, exact ties such as 0.5 and 0.125,
// the smallest subnormal, the largest magnitudes, and NaN and infinity with both signs. The list
// is built once and keeps its order, so results from two runs can be compared by position.
const std::vector<double>& sampleValues() {
    static const std::vector<double> values = {0.0,
                                               -0.0,
                                               0.5,
                                               1.5,
                                               2.5,
                                               0.125,
                                               0.375,
                                               -1234.5678,
                                               120.0,
                                               1e-7,
                                               5e-324,
                                               123456789.123,
                                               1e15,
                                               1e16,
                                               1e21,
                                               9.999995,
                                               0.1 + 0.2,
                                               std::numeric_limits<double>::max(),
                                               -std::numeric_limits<double>::max(),
                                               std::numeric_limits<double>::quiet_NaN(),
                                               -std::numeric_limits<double>::quiet_NaN(),
                                               std::numeric_limits<double>::infinity(),
                                               -std::numeric_limits<double>::infinity()};
    return values;
}

// Every form the library writes, in the order of sampleValues, with each
// precision it uses.
std::vector<std::string> allForms() {
    // Each value gives eight strings, five fixed and three general, always in the same order.
    std::vector<std::string> forms;
    for (const double value : sampleValues()) {
        for (const int decimals : {0, 2, 6, 17, 30}) forms.push_back(fixedNumber(value, decimals));
        for (const int digits : {1, 6, 17}) forms.push_back(generalNumber(value, digits));
    }
    return forms;
}

std::string printed(const char* format, int precision, double value) {
    // The longest text needed is the negative maximum with 30 decimals: a sign, 309 digits, a
    // point and 30 more make 341 characters, so 512 leaves room for the terminator.
    std::vector<char> text(512);
    std::snprintf(text.data(), text.size(), format, precision, value);
    return text.data();
}

TEST(NumberText, MatchesPrintfInTheCLocale) {
    // This process never leaves the C locale, so printf is the oracle here.
    for (const double value : sampleValues()) {
        for (const int decimals : {0, 2, 6, 17, 30}) {
            EXPECT_EQ(fixedNumber(value, decimals), printed("%.*f", decimals, value)) << value << " " << decimals;
        }
        for (const int digits : {1, 6, 17}) {
            EXPECT_EQ(generalNumber(value, digits), printed("%.*g", digits, value)) << value << " " << digits;
        }
        // Without a digit count the general form uses six, as printf's %g does.
        EXPECT_EQ(generalNumber(value), printed("%.*g", 6, value));
    }
    // Ties go to the even neighbour of the exact binary value.
    EXPECT_EQ(fixedNumber(0.125, 2), "0.12");
    // 2.5 lies exactly halfway between 2 and 3, so the even neighbour 2 is chosen.
    EXPECT_EQ(fixedNumber(2.5, 0), "2");
    EXPECT_EQ(fixedNumber(120.0, 6), "120.000000");
    // The sum is slightly above 0.3 in binary, but six significant digits hide the difference and
    // the general form drops the trailing zeros.
    EXPECT_EQ(generalNumber(0.1 + 0.2), "0.3");

    // These four calls sit just outside the accepted ranges, 0 to 30 decimals and 1 to 17 digits,
    // whose end values are formatted above.
    EXPECT_THROW(fixedNumber(1.0, -1), std::invalid_argument);
    EXPECT_THROW(fixedNumber(1.0, 31), std::invalid_argument);
    EXPECT_THROW(generalNumber(1.0, 0), std::invalid_argument);
    EXPECT_THROW(generalNumber(1.0, 18), std::invalid_argument);
}

TEST(NumberText, TheSameBytesUnderALocaleWithADecimalComma) {
    // Formatted in this process before any locale change, as the reference for the child.
    const std::vector<std::string> expected = allForms();
    ASSERT_EQ(fixedNumber(-1234.5678, 2), "-1234.57");
    TempDir dir("tarq-locale");
    // A locale belongs to the whole process, so it is changed in a child and the other tests keep
    // theirs. The exit status tells the cases apart: 77 for no usable locale, 1 for a changed
    // number form, 2 for a failed parse.
    const int status = inChild([&] {
        if (!useCommaLocale(dir.path, "de_DE.ISO-8859-1")) return 77;
        if (allForms() != expected) return 1;
        if (tarq::platform::parseDecimal("1234") != 1234u) return 2;
        return 0;
    });
    // A missing locale fails the test with its own message, so it cannot be mistaken for a
    // formatting error or pass unnoticed.
    ASSERT_NE(status, 77) << "no locale with a decimal comma could be built (localedef, Debian's locales)";
    EXPECT_EQ(status, 0);
}

TEST(NumberText, ParseDecimalTakesTheWholeTextOfDigitsOnly) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> expected;
    };
    // The largest 64-bit value, 18446744073709551615, is accepted and the next number up is
    // refused instead of wrapping to 0. Leading zeros are allowed, but a sign, a space or a
    // trailing NUL is not; the NUL row passes its length so that the byte is kept.
    const Case cases[] = {
        {"0", 0u},
        {"007", 7u},
        {"1700000000", 1700000000u},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1,0", std::nullopt},
        {"0x1", std::nullopt},
        {"\xD9\xA1", std::nullopt}, // ARABIC-INDIC DIGIT ONE
        {std::string("1\0", 2), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tarq::platform::parseDecimal(c.text), c.expected) << c.text;
}

TEST(Utf8, AgreesWithPythonsStrictDecoder) {
    // The rows carry no expected answer, because Python decides for each of them. Many sit in
    // pairs on either side of a limit, such as U+10FFFF and U+110000.
    const std::vector<std::string> cases = {
        "",
        "plain ascii",
        "caf\xC3\xA9",                          // é
        "\xE3\x83\xAB\xE3\x83\xBC\xE3\x83\x97", // Japanese
        "\xF0\x9F\xA5\x81 drum",                // U+1F941
        "\xF4\x8F\xBF\xBF",                     // U+10FFFF, the last code point
        "\xEF\xBF\xBF",                         // U+FFFF, a noncharacter but well-formed
        "\xED\x9F\xBF",                         // U+D7FF, just below the surrogates
        "\xEE\x80\x80",                         // U+E000, just above them
        "caf\xE9",                              // Latin-1 é
        "\xFF",
        "\xFE",
        "\x80", // stray continuation byte
        "\xC3", // cut short at the end
        "\xE3\x83",
        "\xF0\x9F\xA5",
        "\xC3\x28", // continuation missing
        "\xE3\x28\xAB",
        "\xF0\x9F\x28\x81",
        "\xC0\x80", // overlong NUL
        "\xC1\xBF",
        "\xE0\x9F\xBF",     // overlong three-byte form
        "\xF0\x8F\xBF\xBF", // overlong four-byte form
        "\xED\xA0\x80",     // U+D800, a surrogate
        "\xED\xBF\xBF",     // U+DFFF
        "\xF4\x90\x80\x80", // U+110000
        "\xF5\x80\x80\x80",
        "\xF8\x88\x80\x80\x80",         // five-byte form
        std::string("nul\0inside", 10), // NUL is a character like any other
    };
    std::string arguments;
    for (const std::string& text : cases) {
        std::string hex;
        // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then
        // index before the digits. 0xE9 gives 14 and 9, written "e9".
        for (const unsigned char c : text) {
            static constexpr char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        // The leading x keeps the empty case as an argument of its own, which the shell would
        // otherwise drop; the script cuts it off with h[1:]. Hex also carries the NUL, which a
        // command argument cannot hold.
        arguments += " x" + hex;
    }
    const std::string script = "import sys\n"
                               "def ok(h):\n"
                               "    try:\n"
                               "        bytes.fromhex(h[1:]).decode('utf-8')\n"
                               "        return '1'\n"
                               "    except UnicodeDecodeError:\n"
                               "        return '0'\n"
                               "print(''.join(ok(a) for a in sys.argv[1:]))";
    const std::string oracle = commandOutput("python3 -c " + quoted(script) + arguments);
    // One digit for each case and a newline. If Python failed or an argument were lost, the sizes
    // would differ, and the indexing below would match answers to the wrong cases.
    ASSERT_EQ(oracle.size(), cases.size() + 1) << oracle;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(tarq::platform::isUtf8(cases[i]), oracle[i] == '1') << "case " << i;
    }
}

} // namespace
} // namespace tarq::test
