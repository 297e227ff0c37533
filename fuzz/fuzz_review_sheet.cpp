// The review sheet parser over random bytes and over valid sheets whose
// fields, line ends and separators the fuzzer mutates. Nothing may crash;
// every accepted sheet must satisfy the rules it was checked against.

#include "FuzzBounds.h"
#include "InputBound.h"
#include "review/ReviewSheet.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Fields 0 to 5 are the id, a text that may not be empty, the decision, two ratings and the note.
// The id must equal its key and be trimmed already, or two spellings could stand for one row.
void checkAccepted(const tarq::foundry::ReviewSheet& sheet, bool isTemplate) {
    check(sheet.size() <= tarq::foundry::reviewSheetRowLimit);
    for (const auto& [id, fields] : sheet) {
        check(!id.empty() && id == fields[0] && tarq::foundry::trimText(id) == id);
        check(!fields[1].empty());
        for (const std::string& field : fields) check(field.find('\t') == std::string::npos);
        for (const std::string& field : fields) check(field.find('\0') == std::string::npos);
        if (isTemplate) {
            // A template still waits for its answers, so fields 2 to 5 may hold nothing but blanks
            // and there is no review to parse.
            for (std::size_t i = 2; i < 6; ++i) check(tarq::foundry::trimText(fields[i]).empty());
            continue;
        }
        // A row of an accepted sheet may still be refused here, for instance for a rating of 6;
        // only a review that is returned must be in range.
        try {
            const tarq::foundry::ParsedReview review = tarq::foundry::parseReviewLine(id, fields);
            check(review.usefulness >= 1 && review.usefulness <= 5);
            check(review.quality >= 1 && review.quality <= 5);
            check(review.note.size() <= tarq::foundry::reviewNoteLimit);
        } catch (const std::exception&) {
        }
    }
}

void parse(const std::string& text, bool isTemplate) {
    try {
        checkAccepted(tarq::foundry::parseReviewSheet(text, isTemplate), isTemplate);
    } catch (const std::exception&) {
    }
}

// A header and a few lines built from fuzzer-chosen fields and separators.
std::string mutatedSheet(FuzzedDataProvider& data) {
    // The draws below use fixed upper indexes, 4 and 5: a new entry in either table is reached
    // only when its range grows too.
    static const char* const decisions[] = {"keep", "Reject", " KEEP ", "", "maybe"};
    static const char* const ratings[] = {"1", " 5 ", "0", "6", "04", ""};
    std::string text = tarq::foundry::reviewSheetHeader;
    text += data.ConsumeBool() ? "\r\n" : "\n";
    const int lines = data.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < lines; ++i) {
        if (data.ConsumeBool()) text += data.ConsumeBool() ? "\n" : "\r\n";
        // Five numbered ids over up to eight lines make duplicates frequent. The free strings may
        // hold tabs or line ends themselves and so shift the columns.
        text += data.ConsumeBool() ? "cand-" + std::to_string(data.ConsumeIntegralInRange(0, 4))
                                   : data.ConsumeRandomLengthString(12);
        text += '\t';
        text += data.ConsumeRandomLengthString(16);
        text += '\t';
        text += decisions[data.ConsumeIntegralInRange(0, 4)];
        text += '\t';
        text += ratings[data.ConsumeIntegralInRange(0, 5)];
        text += '\t';
        text += ratings[data.ConsumeIntegralInRange(0, 5)];
        text += '\t';
        text += data.ConsumeRandomLengthString(32);
        // One tab more than the six fields need, which opens a seventh, empty column.
        if (data.ConsumeBool()) text += '\t';
        text += data.ConsumeBool() ? "\r\n" : "\n";
    }
    // The leftover bytes follow as they are, so the text can end in a line without its line end.
    text += data.ConsumeRemainingBytesAsString();
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // A sheet as large as the import reads, and the byte of the target's
    // first choice.
    tarq::fuzz::boundInputs(argc, argv, tarq::fuzz::sheetLimit + 1, "the review sheet read bound");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    // The choice takes the input's last byte and is true when that is odd: a sheet followed by the
    // character 1 is parsed unchanged, in both modes.
    if (data.ConsumeBool()) {
        const std::string text = data.ConsumeRemainingBytesAsString();
        parse(text, false);
        parse(text, true);
    } else {
        // Drawn in a statement of its own, as the order in which call arguments are evaluated is
        // unspecified and mutatedSheet uses up the input.
        const bool isTemplate = data.ConsumeBool();
        parse(mutatedSheet(data), isTemplate);
    }
    return 0;
}
