#pragma once
// The review sheet: the tab-separated blank template a sealed pack ships and
// the response a reviewer hands back. Parsing is pure (no files, no store),
// so it can be tested and fuzzed on its own.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarq::foundry {

inline constexpr const char* reviewSheetHeader =
    "candidate_id\trelative_path\tkeep_or_reject\tusefulness_1_to_5\tquality_1_to_5\toptional_note";
// Lines a sheet may hold after its header.
inline constexpr std::size_t reviewSheetRowLimit = 10000;
inline constexpr std::size_t reviewNoteLimit = 2048;

// The six fields of one sheet line, the candidate id already trimmed.
using ReviewSheetFields = std::array<std::string, 6>;
// Candidate id to its line, in byte order of the ids.
using ReviewSheet = std::map<std::string, ReviewSheetFields>;

// Blank, tab, carriage return and line feed stripped from both ends.
std::string trimText(std::string text);
// Every tab splits; empty fields are kept (k tabs give k + 1 fields).
std::vector<std::string> splitTsv(const std::string& line);
// Checks the header, line and field rules; a template must carry no
// decision, rating or note. Throws the sheet's refusal texts.
ReviewSheet parseReviewSheet(const std::string& text, bool isTemplate);
// Exactly one digit 1 to 5 once trimmed.
std::int32_t parseReviewRating(const std::string& field);
// "keep" (true) or "reject" (false), trimmed and without regard to ASCII
// case.
bool parseReviewDecision(const std::string& field);

// One checked response line.
struct ParsedReview {
    std::string candidateId;
    bool keep = false;
    std::int32_t usefulness = 0;
    std::int32_t quality = 0;
    std::string note;
};

// Decision, note and ratings of one response line, in the order the import
// checks them.
ParsedReview parseReviewLine(const std::string& candidateId, const ReviewSheetFields& fields);

} // namespace tarq::foundry
