/*
 * Checks how a tab-separated review sheet becomes a map of six-field rows keyed by candidate id,
 * and how one of those rows becomes a typed decision. parseReviewSheet judges the shape of the
 * text: header, field count, identity, repeats and row limit, plus empty decision fields in
 * template mode. parseReviewLine then judges the decision word, the ratings and the note of a
 * single row. Refusals are compared by exact message, so rewording one in the parser fails here.
 */
#include "review/ReviewSheet.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarq::test {

namespace {

using tarq::foundry::parseReviewLine;
using tarq::foundry::parseReviewSheet;
using tarq::foundry::ReviewSheet;

// Ends without a line break, so each case chooses its own: LF, CRLF or none.
const std::string header =
    "candidate_id\trelative_path\tkeep_or_reject\tusefulness_1_to_5\tquality_1_to_5\toptional_note";

// The qualified call reaches the shared helper; an unqualified one would find this function first,
// and its parameters do not fit a lambda.
std::string errorOf(const std::string& text, bool isTemplate) {
    return tarq::test::errorOf([&] { parseReviewSheet(text, isTemplate); });
}

TEST(ReviewSheet, RefusalsOfTheSheetRules) {
    struct Case {
        const char* name;
        std::string text;
        bool isTemplate;
        const char* message;
    };
    // "Candidate_id" has 12 characters, so header.substr(12) resumes at the first tab and only the
    // capital differs. The NUL is built with std::string(1, '\0') because a literal would end
    // there. The repeated candidate is written " a " the second time, so ids are compared after
    // trimming. A line of three blanks counts as a row with one field, while a truly empty line is
    // skipped.
    const std::vector<Case> cases = {
        {"empty file", "", false, "pack review TSV is empty"},
        {"newline only", "\n", false, "pack review TSV header is invalid"},
        {"header with a trailing blank", header + " \n", false, "pack review TSV header is invalid"},
        {"header in other case", "Candidate_id" + header.substr(12) + "\n", false, "pack review TSV header is invalid"},
        {"five fields", header + "\na\tp\tkeep\t1\t2\n", false, "pack review TSV row must contain six fields"},
        {"seventh empty field", header + "\na\tp\tkeep\t1\t2\tnote\t\n", false,
         "pack review TSV row must contain six fields"},
        {"tab inside the note", header + "\na\tp\tkeep\t1\t2\tgood\tloop\n", false,
         "pack review TSV row must contain six fields"},
        {"line of blanks", header + "\n   \n", false, "pack review TSV row must contain six fields"},
        {"NUL in a note", header + "\na\tp\tkeep\t1\t2\tno" + std::string(1, '\0') + "te\n", false,
         "pack review TSV contains a null byte"},
        {"blank candidate id", header + "\n  \tp\tkeep\t1\t2\t\n", false,
         "pack review TSV row lacks candidate identity"},
        {"empty relative path", header + "\na\t\tkeep\t1\t2\t\n", false,
         "pack review TSV row lacks candidate identity"},
        {"template with a note", header + "\na\tp\t\t\t\tnote\n", true, "sealed review template contains a decision"},
        {"template with a decision", header + "\na\tp\tkeep\t\t\t\n", true,
         "sealed review template contains a decision"},
        {"repeated candidate", header + "\na\tp\tkeep\t1\t2\t\n a \tq\treject\t3\t4\t\n", false,
         "pack review TSV repeats a candidate"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.text, c.isTemplate), c.message) << c.name;
}

TEST(ReviewSheet, LineEndsBlankLinesAndFieldTreatment) {
    // Holds empty lines, padded fields and a last row without a line end, all of which must parse.
    const std::string lf =
        header + "\n\n c1 \tLoops/a b.wav\t KEEP \t 4 \t5\t  fine  \n\nc2\tLoops/c.wav\treject\t1\t2\t";
    std::string crlf;
    // In this variant an empty line still carries a CR and must be skipped all the same.
    for (char ch : lf) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    for (const std::string& text : {lf, crlf}) {
        const ReviewSheet sheet = parseReviewSheet(text, false);
        ASSERT_EQ(sheet.size(), 2u);
        const auto& first = sheet.begin()->second;
        EXPECT_EQ(sheet.begin()->first, "c1");
        EXPECT_EQ(first[1], "Loops/a b.wav"); // the path is used as written
        const tarq::foundry::ParsedReview review = parseReviewLine("c1", first);
        EXPECT_TRUE(review.keep);
        EXPECT_EQ(review.usefulness, 4);
        EXPECT_EQ(review.quality, 5);
        EXPECT_EQ(review.note, "fine");
        EXPECT_FALSE(parseReviewLine("c2", sheet.at("c2")).keep);
        EXPECT_EQ(parseReviewLine("c2", sheet.at("c2")).note, "");
    }
    // A path with a trailing blank stays as it is, for the template match.
    EXPECT_EQ(parseReviewSheet(header + "\nc\tp \t\t\t\t\n", true).at("c")[1], "p ");
    // A header alone is a valid sheet with no rows, unlike an empty text, which is refused.
    EXPECT_TRUE(parseReviewSheet(header, false).empty());
    EXPECT_TRUE(parseReviewSheet(header + "\r\n", false).empty());
}

TEST(ReviewSheet, DecisionWordsRatingsAndNotes) {
    // Quality stays at "3", so a rating refusal can only come from the usefulness under test.
    auto line = [](const std::string& decision, const std::string& usefulness, const std::string& note = "") {
        return tarq::foundry::ReviewSheetFields{"c", "p", decision, usefulness, "3", note};
    };
    for (const char* word : {"keep", "KEEP", "Keep", "  kEeP\t", "reject", " REJECT "}) {
        EXPECT_NO_THROW(parseReviewLine("c", line(word, "3"))) << word;
    }
    for (const char* word : {"", "yes", "1", "kept", "keep!", "re ject"}) {
        EXPECT_EQ(tarq::test::errorOf([&] { parseReviewLine("c", line(word, "3")); }),
                  "pack review decision must be Keep or Reject")
            << word;
    }
    EXPECT_EQ(parseReviewLine("c", line("keep", " 4 ")).usefulness, 4);
    // Exactly one ASCII digit is accepted after trimming: "04" and "+4" are refused although they
    // equal 4, and so is the non-ASCII digit at the end.
    for (const char* rating : {"0", "6", "04", "4.0", "", " ", "+4", "٤"}) {
        EXPECT_EQ(tarq::test::errorOf([&] { parseReviewLine("c", line("keep", rating)); }),
                  "pack review ratings must be integers from 1 to 5")
            << rating;
    }
    // The limit applies to the trimmed note: 2050 bytes come in and 2048 remain.
    EXPECT_EQ(parseReviewLine("c", line("keep", "1", " " + std::string(2048, 'n') + " ")).note.size(), 2048u);
    EXPECT_EQ(tarq::test::errorOf([&] { parseReviewLine("c", line("keep", "1", std::string(2049, 'n'))); }),
              "pack review note exceeds 2048 bytes");
}

TEST(ReviewSheet, RowLimit) {
    std::string text = header + "\n";
    // Distinct ids keep the repeat check out of the way, so row 10001 meets the limit alone.
    for (int i = 0; i < 10000; ++i) text += "c" + std::to_string(i) + "\tp\t\t\t\t\n";
    EXPECT_EQ(parseReviewSheet(text, true).size(), 10000u);
    EXPECT_EQ(errorOf(text + "c-extra\tp\t\t\t\t\n", true), "pack review TSV exceeds the row limit");
}

TEST(ReviewSheet, SplitAndTrim) {
    // The number of fields is the number of tabs plus one, so an empty line still gives one field.
    EXPECT_EQ(tarq::foundry::splitTsv("").size(), 1u);
    EXPECT_EQ(tarq::foundry::splitTsv("\t\t").size(), 3u);
    EXPECT_EQ(tarq::foundry::trimText(" \t\r\n"), "");
    EXPECT_EQ(tarq::foundry::trimText("\r a b \n"), "a b");
}

} // namespace

} // namespace tarq::test
