/*
 * Turns review sheet text into checked values and refuses bad input by throwing. parseReviewSheet
 * handles the sheet's shape: it cuts the text into lines, splits each with splitTsv and keys the
 * rows by trimmed candidate id. It leaves decisions and ratings in a response as raw text.
 * parseReviewLine reads those from one stored row, so the import can match the row to the sealed
 * pack first.
 */
#include "review/ReviewSheet.h"

#include "store/FoundryImpl.h"

#include <stdexcept>

namespace tarq::foundry {

std::string trimText(std::string text) {
    constexpr const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    // For a text of blanks only, first is npos and substr would throw.
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::vector<std::string> splitTsv(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // The rest after the last tab is a field even when empty, so a row ending in a tab for its
        // blank note still has six.
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

ReviewSheet parseReviewSheet(const std::string& text, bool isTemplate) {
    // An empty text has no first line; a missing newline after the last
    // line is accepted.
    if (text.empty()) throw std::runtime_error("pack review TSV is empty");
    ReviewSheet sheet;
    std::size_t position = 0;
    bool first = true;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        // For a last line without a newline, position then becomes size + 1, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(position, end - position);
        position = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            if (line != reviewSheetHeader) throw std::runtime_error("pack review TSV header is invalid");
            first = false;
            continue;
        }
        // Holds only after the header; an empty first line has already failed the header
        // comparison.
        if (line.empty()) continue;
        std::vector<std::string> fields = splitTsv(line);
        // A tab typed inside a note makes a seventh field and is refused here.
        if (fields.size() != 6) throw std::runtime_error("pack review TSV row must contain six fields");
        for (const std::string& field : fields) {
            if (field.find('\0') != std::string::npos) throw std::runtime_error("pack review TSV contains a null byte");
        }
        fields[0] = trimText(fields[0]);
        // The path is not trimmed, because the import compares it exactly with the template's.
        if (fields[0].empty() || fields[1].empty()) {
            throw std::runtime_error("pack review TSV row lacks candidate identity");
        }
        if (isTemplate) {
            for (std::size_t i = 2; i < 6; ++i) {
                if (!trimText(fields[i]).empty())
                    throw std::runtime_error("sealed review template contains a decision");
            }
        }
        ReviewSheetFields line6;
        for (std::size_t i = 0; i < 6; ++i) line6[i] = std::move(fields[i]);
        const std::string id = line6[0];
        // Ids are trimmed by now, so "a" and " a" count as the same candidate.
        if (!sheet.emplace(id, std::move(line6)).second)
            throw std::runtime_error("pack review TSV repeats a candidate");
        // Tested after the insert: row 10000 passes and row 10001 throws.
        if (sheet.size() > reviewSheetRowLimit) throw std::runtime_error("pack review TSV exceeds the row limit");
    }
    return sheet;
}

std::int32_t parseReviewRating(const std::string& field) {
    const std::string value = trimText(field);
    // The length test refuses "10", "+3" and "4.0"; the digit '4' then gives 4.
    if (value.size() != 1 || value[0] < '1' || value[0] > '5') {
        throw std::runtime_error("pack review ratings must be integers from 1 to 5");
    }
    return value[0] - '0';
}

bool parseReviewDecision(const std::string& field) {
    const std::string word = platform::lower(trimText(field));
    if (word == "keep") return true;
    if (word == "reject") return false;
    // An empty decision ends here too, so a response must leave out rows that are not decided yet.
    throw std::runtime_error("pack review decision must be Keep or Reject");
}

ParsedReview parseReviewLine(const std::string& candidateId, const ReviewSheetFields& fields) {
    ParsedReview review;
    review.candidateId = candidateId;
    review.keep = parseReviewDecision(fields[2]);
    review.note = trimText(fields[5]);
    // Measured after trimming and in bytes, so non-ASCII characters in UTF-8 use up more than one
    // each.
    if (review.note.size() > reviewNoteLimit) throw std::runtime_error("pack review note exceeds 2048 bytes");
    review.usefulness = parseReviewRating(fields[3]);
    review.quality = parseReviewRating(fields[4]);
    return review;
}

} // namespace tarq::foundry
