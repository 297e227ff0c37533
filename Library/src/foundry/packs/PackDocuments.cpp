// The bytes of the pack documents. Numbers are written in the forms of the
// C library's %.6f and %g in the "C" locale, whatever locale the calling
// program set.

#include "packs/PackDocuments.h"

#include "packs/PackLayout.h"
#include "review/ReviewSheet.h"

#include "tarq/AudioClassification.h"
#include "tarq/Foundry.h"

#include "platform/text/Text.h"

#include <cmath>
#include <stdexcept>

namespace tarq::foundry {
namespace {

// A NaN or an infinity has no JSON form, and a CSV reader would take "nan"
// or "inf" for a measurement, so such a value (the foundry's own writers
// never store one, another writer of the database file might) stops the
// export before any document is written.
void requireFinite(double value, const char* key, std::string_view candidateId) {
    if (!std::isfinite(value)) {
        std::string message = "TARQ pack document value is not a finite number: ";
        message.append(key).append(" of candidate ").append(candidateId);
        throw std::runtime_error(message);
    }
}

// The form used by the JSON manifest: six digits after the point, so 0.5 becomes 0.500000 and
// 44100 becomes 44100.000000.
std::string fixed6(double value, const char* key, std::string_view candidateId) {
    requireFinite(value, key, candidateId);
    return platform::fixedNumber(value, 6);
}

// The form used by both CSV documents: six significant digits without trailing zeros. A duration
// of 1234.5678 reads 1234.57 here but 1234.567800 through fixed6, so the CSV and JSON values of
// one item can differ in their last digits.
std::string general(double value, const char* key, std::string_view candidateId) {
    requireFinite(value, key, candidateId);
    return platform::generalNumber(value);
}

std::string typeName(CandidateType type) { return candidateTypeName(type); }
std::string rightsName(RightsState rights) { return rightsStateName(rights); }
std::string provenanceName(AudioProvenance provenance) { return audioProvenanceName(provenance); }

// One JSON member of an item line: "key":value.
void member(std::string& line, const char* key, const std::string& value, bool first = false) {
    // The value goes in as it is, so the caller must pass finished JSON: a number, or text that is
    // already quoted. Passing first for a later member would drop the comma and break the object.
    if (!first) line += ',';
    line += '"';
    line += key;
    line += "\":";
    line += value;
}

// Adds quotes but no escapes, so the text must hold no quote, backslash or control byte. The
// manifest uses it for enum names and digests; free text goes through quotedJson.
std::string quotedPlain(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    return out.append(1, '"').append(text).append(1, '"');
}
std::string quotedJson(std::string_view text) { return quotedPlain(jsonEscape(text)); }

} // namespace

void requireUtf8Text(const std::string& text, const char* field, const char* owner, const std::string& id) {
    if (platform::isUtf8(text)) return;
    std::string message = "TARQ pack document text is not valid UTF-8: ";
    message.append(field).append(" of ").append(owner).append(" ").append(id);
    throw std::runtime_error(message);
}

// Checks the header, then the items, then the curation lines, and throws at the first bad text.
// The builders below do not check encoding themselves, and jsonEscape and csvQuote pass bytes from
// 0x80 up unchanged, so this has to run before them to keep the documents valid UTF-8. A new text
// field in a document needs a line here too.
void requireUtf8Texts(const PackDocumentHeader& header, const std::vector<ManifestItem>& items,
                      const std::vector<CurationLine>& lines) {
    // The field labels are the keys used in the documents, so an error points at a column or
    // member rather than at a C++ name.
    const auto pack = [&](const std::string& text, const char* field) {
        requireUtf8Text(text, field, "pack", header.packId);
    };
    pack(header.packId, "pack_id");
    pack(header.name, "name");
    pack(header.artist, "artist");
    pack(header.project, "project");
    pack(header.session, "session");
    for (const ManifestItem& item : items) {
        // Defined inside the loop so that it captures the current item, whose candidate id goes
        // into the message.
        const auto field = [&](const std::string& text, const char* name) {
            requireUtf8Text(text, name, "candidate", item.candidateId);
        };
        field(item.candidateId, "candidate_id");
        field(item.renderedAssetId, "rendered_asset_id");
        field(item.relativePath, "relative_path");
        field(item.sourcePath, "source_path");
        field(item.sourceSha256, "source_sha256");
        field(item.recipeText, "recipe");
        field(item.recipeSha256, "recipe_sha256");
        field(item.fileSha256, "file_sha256");
        field(item.rationale, "rationale");
    }
    for (const CurationLine& line : lines) {
        const auto field = [&](const std::string& text, const char* name) {
            requireUtf8Text(text, name, "candidate", line.candidateId);
        };
        field(line.candidateId, "candidate_id");
        field(line.sourcePath, "source_path");
        field(line.reason, "reason");
    }
}

std::string jsonEscape(std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Plain char may be signed. Without the cast, a UTF-8 byte such as 0xC3 would be negative,
        // pass the test below 0x20 and be escaped as if it were a control character.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case 0x09:
            out += "\\t";
            break;
        case 0x0A:
            out += "\\n";
            break;
        case 0x0D:
            out += "\\r";
            break;
        case 0x22:
            out += "\\\"";
            break;
        case 0x5C:
            out += "\\\\";
            break;
        default:
            // JSON requires an escape for the remaining control bytes too. Byte 0x1F gives the
            // digits hex[1] and hex[15], so the escape ends in 001f. Bytes from 0x20 up, including
            // those of multi-byte characters, are copied.
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            } else {
                out += c;
            }
        }
    }
    return out;
}

// Quotes each field whether it needs it or not and doubles inner quotes, so a"b becomes "a""b" and
// empty text becomes "". Commas and line breaks stay as they are inside the quotes, which means
// one record can span several lines of text.
std::string csvQuote(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Builds the text and counts the selected and rejected lines in the same pass, so the two counts
// add up to the number of records. A number that is not finite throws out of the loop, and no
// partial document is returned.
CurationDocument curationCsv(const std::vector<CurationLine>& lines) {
    CurationDocument document;
    document.text = "candidate_id,selected,rank_score,type,score,confidence,quality,seam,rhythmic_stability,"
                    "transient_tail,isolation,source_path,reason\n";
    for (const CurationLine& line : lines) {
        (line.selected ? document.selected : document.rejected) += 1;
        const auto number = [&](double value, const char* key) { return general(value, key, line.candidateId); };
        // The order of these fields must follow the header line above; nothing else ties a value
        // to its column. The key given to number serves only the error message.
        document.text += csvQuote(line.candidateId) + "," + (line.selected ? "1" : "0") + "," +
                         number(line.rankScore, "rank_score") + "," + csvQuote(typeName(line.candidateType)) + "," +
                         number(line.score, "score") + "," + number(line.confidence, "confidence") + "," +
                         number(line.quality, "quality") + "," + number(line.seam, "seam") + "," +
                         number(line.rhythmicStability, "rhythmic_stability") + "," +
                         number(line.transientTail, "transient_tail") + "," + number(line.isolation, "isolation") +
                         "," + csvQuote(line.sourcePath) + "," + csvQuote(line.reason) + "\n";
    }
    return document;
}

// Writes keys in a fixed order with one item per line, so equal input gives equal bytes. The
// curation counts are taken as given and are not compared with the items.
std::string manifestJson(const PackDocumentHeader& header, const std::vector<ManifestItem>& items,
                         std::uint64_t curationSelected, std::uint64_t curationRejected) {
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    std::string out = "{\n";
    out += "  \"schema\": \"tarq-pack-2\",\n";
    out += "  \"pack_id\": " + quotedJson(header.packId) + ",\n";
    out += "  \"name\": " + quotedJson(header.name) + ",\n";
    out += "  \"artist\": " + quotedJson(header.artist) + ",\n";
    out += "  \"project\": " + quotedJson(header.project) + ",\n";
    out += "  \"session\": " + quotedJson(header.session) + ",\n";
    out += "  \"private_review\": " + flag(header.privateReview) + ",\n";
    // Derived from the same flag as private_review, so the two members are always opposites.
    out += "  \"shareable\": " + flag(!header.privateReview) + ",\n";
    // Document paths hold no byte that JSON escapes.
    out += "  \"curation_file\": \"" + documentPath(curationName) + "\",\n";
    out += "  \"review_template\": \"" + documentPath(reviewTemplateName) + "\",\n";
    out += "  \"curation_selected\": " + std::to_string(curationSelected) + ",\n";
    out += "  \"curation_rejected\": " + std::to_string(curationRejected) + ",\n";
    out += "  \"items\": [\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ManifestItem& item = items[i];
        std::string line = "    {";
        // Takes the key first, unlike the CSV helpers, and uses it both as the member name and in
        // the error for a value that is not finite.
        const auto number = [&](const char* key, double value) {
            member(line, key, fixed6(value, key, item.candidateId));
        };
        member(line, "candidate_id", quotedJson(item.candidateId), true);
        member(line, "rendered_asset_id", quotedJson(item.renderedAssetId));
        member(line, "relative_path", quotedJson(item.relativePath));
        member(line, "type", quotedPlain(typeName(item.candidateType)));
        member(line, "bars", std::to_string(static_cast<std::uint32_t>(item.bars)));
        number("bpm", item.bpm);
        number("score", item.score);
        member(line, "rights", quotedPlain(rightsName(item.rightsState)));
        member(line, "provenance", quotedPlain(provenanceName(item.provenance)));
        member(line, "source_path", quotedJson(item.sourcePath));
        member(line, "source_sha256", quotedPlain(item.sourceSha256));
        // Frame positions are written as integers, which keeps them exact; the floating-point
        // forms would round or add decimals.
        member(line, "start_frame", std::to_string(item.startFrame));
        member(line, "end_frame", std::to_string(item.endFrame));
        member(line, "context_start_frame", std::to_string(item.contextStartFrame));
        number("gesture_confidence", item.gestureConfidence);
        number("pitch_change_semitones", item.pitchChangeSemitones);
        member(line, "recipe", quotedJson(item.recipeText));
        member(line, "recipe_sha256", quotedPlain(item.recipeSha256));
        member(line, "file_sha256", quotedPlain(item.fileSha256));
        number("rendered_sample_rate", item.renderedSampleRate);
        member(line, "rendered_channels", std::to_string(item.renderedChannels));
        number("rendered_duration_seconds", item.renderedDurationSeconds);
        // Zero amplitude is minus infinity in dBFS, and requireFinite would stop the export on it,
        // so the stored peak has to be a finite number even for a silent render.
        number("rendered_peak_dbfs", item.renderedPeakDbfs);
        number("rendered_active_start_seconds", item.renderedActiveStartSeconds);
        number("rendered_active_end_seconds", item.renderedActiveEndSeconds);
        number("rendered_analyzed_seconds", item.renderedAnalyzedSeconds);
        member(line, "rendered_distinct_onsets", std::to_string(item.renderedDistinctOnsets));
        member(line, "rationale", quotedJson(item.rationale));
        line += '}';
        // JSON allows no comma after the last element: of three items, those at 0 and 1 get one
        // and the item at 2 does not. Adding to i instead of subtracting from size() avoids
        // unsigned wrap-around. An empty list skips the loop and leaves a valid empty array.
        if (i + 1 < items.size()) line += ',';
        out += line + "\n";
    }
    out += "  ]\n}\n";
    return out;
}

// Carries the fields of the JSON items except the rendered asset id and the recipe text, and
// places the recipe and file digests right after the source digest. Header and row must be changed
// together, since the order alone links them.
std::string manifestCsv(const std::vector<ManifestItem>& items) {
    std::string out = "candidate_id,relative_path,type,bars,bpm,score,rights,provenance,source_path,source_sha256,"
                      "recipe_sha256,file_sha256,start_frame,end_frame,context_start_frame,gesture_confidence,"
                      "pitch_change_semitones,rendered_sample_rate,rendered_channels,rendered_duration_seconds,"
                      "rendered_peak_dbfs,rendered_active_start_seconds,rendered_active_end_seconds,"
                      "rendered_analyzed_seconds,rendered_distinct_onsets,rationale\n";
    for (const ManifestItem& item : items) {
        const auto number = [&](double value, const char* key) { return general(value, key, item.candidateId); };
        // The three digests are written without quotes, so they must hold no comma, quote or line
        // break; the other texts go through csvQuote. Operands of + have no fixed evaluation
        // order, so when a row has two values that are not finite, either may be the one named in
        // the error.
        out += csvQuote(item.candidateId) + "," + csvQuote(item.relativePath) + "," +
               csvQuote(typeName(item.candidateType)) + "," + std::to_string(static_cast<std::uint32_t>(item.bars)) +
               "," + number(item.bpm, "bpm") + "," + number(item.score, "score") + "," +
               csvQuote(rightsName(item.rightsState)) + "," + csvQuote(provenanceName(item.provenance)) + "," +
               csvQuote(item.sourcePath) + "," + item.sourceSha256 + "," + item.recipeSha256 + "," + item.fileSha256 +
               "," + std::to_string(item.startFrame) + "," + std::to_string(item.endFrame) + "," +
               std::to_string(item.contextStartFrame) + "," + number(item.gestureConfidence, "gesture_confidence") +
               "," + number(item.pitchChangeSemitones, "pitch_change_semitones") + "," +
               number(item.renderedSampleRate, "rendered_sample_rate") + "," + std::to_string(item.renderedChannels) +
               "," + number(item.renderedDurationSeconds, "rendered_duration_seconds") + "," +
               number(item.renderedPeakDbfs, "rendered_peak_dbfs") + "," +
               number(item.renderedActiveStartSeconds, "rendered_active_start_seconds") + "," +
               number(item.renderedActiveEndSeconds, "rendered_active_end_seconds") + "," +
               number(item.renderedAnalyzedSeconds, "rendered_analyzed_seconds") + "," +
               std::to_string(item.renderedDistinctOnsets) + "," + csvQuote(item.rationale) + "\n";
    }
    return out;
}

std::string reviewTemplate(const std::vector<ManifestItem>& items) {
    std::string out = std::string(reviewSheetHeader) + "\n";
    // Each row has six tab-separated cells: the id, the path and four left blank for the reviewer,
    // which must agree with the columns of reviewSheetHeader. Nothing is escaped, so a tab or line
    // break in an id or path would shift the cells.
    for (const ManifestItem& item : items) out += item.candidateId + "\t" + item.relativePath + "\t\t\t\t\n";
    return out;
}

std::string readme(const PackDocumentHeader& header, std::uint64_t itemCount, std::uint64_t curationSelected,
                   std::uint64_t curationRejected) {
    // The header texts enter the Markdown unescaped, so markup characters in a name or artist take
    // effect when the page is rendered.
    std::string out = "# " + header.name + "\n\n";
    // The std::string makes the first + a string concatenation; two character pointers cannot be
    // added.
    out += std::string("TARQ 0.6A generated this local ") + (header.privateReview ? "private review" : "shareable") +
           " pack from verified session-associated source audio.\n\n";
    out += "- Artist: " + header.artist + "\n";
    out += "- Project: " + header.project + "\n";
    out += "- Session context: " + header.session + "\n";
    out += "- Items: " + std::to_string(itemCount) + "\n";
    out += "- Curation selected: " + std::to_string(curationSelected) + "\n";
    out += "- Curation rejected: " + std::to_string(curationRejected) + "\n";
    // Uses the same flag as the opening sentence and the manifest, so the rights line agrees with
    // both.
    out += std::string("- Rights: ") +
           (header.privateReview ? "ownership review remains required before sharing" : "Owned Original") + "\n\n";
    out += "Original source files were not modified. Every WAV is bound to one deterministic EditRecipe and SHA-256. "
           "The manifests include measured rendered-audio QA fields.\n";
    // The three escaped bytes are the UTF-8 form of an en dash. The literal is split after them
    // because a hex escape takes in every hex digit that follows, and the 5 would otherwise become
    // part of the last escape.
    out += "For review, audition the WAVs and report Keep/Reject plus 1\xE2\x80\x93"
           "5 usefulness and quality scores. " +
           documentPath(reviewTemplateName) + " is a sealed blank template; copy it before entering ratings.\n";
    return out;
}

std::string sha256Sums(const std::map<std::string, std::string>& files) {
    // std::string orders by unsigned bytes, which is the order wanted.
    std::string out;
    // Digest, two spaces and path is the line form that sha256sum reads when checking. The map
    // holds each path once and gives a fixed order, with Z.wav before a.wav, so the same files
    // yield the same bytes. Paths are written as they are and must hold no line break.
    for (const auto& [path, digest] : files) out += digest + "  " + path + "\n";
    return out;
}

} // namespace tarq::foundry
