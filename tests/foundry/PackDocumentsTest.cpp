// The pack documents' bytes: escapes, quoting and number forms, read back
// with Python's json and csv rather than with the writers' own code.

#include "FoundryTestSupport.h"

#include "packs/PackDocuments.h"

#include <functional>
#include <limits>

namespace tarq::test {

namespace {

namespace docs = tarq::foundry;

// Checks the document writers directly, without a store or an export: fixed items and headers go
// in, and the text is compared byte for byte or parsed by Python. item supplies a manifest entry
// whose strings need quoting and whose numbers separate the JSON form from the CSV form; the tests
// vary its id and rationale or spoil one field. Because the expected texts depend on those values,
// a change to item has to be carried into the expectations below.
docs::ManifestItem item(const std::string& id, const std::string& rationale) {
    docs::ManifestItem m;
    m.candidateId = id;
    m.renderedAssetId = "r" + id;
    m.relativePath = "Loops/Drums/a, \"b\".wav";
    m.sourcePath = "/a/b,c \"d\".wav";
    m.sourceSha256 = std::string(64, 'a');
    m.recipeText = "version=1\nstart=0\n";
    m.recipeSha256 = std::string(64, 'b');
    m.fileSha256 = std::string(64, 'c');
    m.rationale = rationale;
    m.candidateType = tarq::CandidateType::Loop;
    m.rightsState = tarq::RightsState::OriginalOwnershipReview;
    m.provenance = tarq::AudioProvenance::Imported;
    m.bars = 4;
    m.bpm = 120.0;
    // Seven decimals, one more than the documents keep, so the rounding to 0.812346 can be seen.
    m.score = 0.8123456;
    m.renderedPeakDbfs = -0.5;
    m.renderedSampleRate = 44100.0;
    // Large enough for the CSV to switch to exponent form, 2.5e+06; the active start below does
    // the same at the small end, 1.23e-05.
    m.renderedDurationSeconds = 2500000.0;
    m.renderedActiveStartSeconds = 0.0000123;
    m.renderedChannels = 2;
    m.renderedDistinctOnsets = 7;
    return m;
}

TEST(PackDocuments, EscapesAndQuotesByteForByte) {
    EXPECT_EQ(docs::jsonEscape("a\"b\\c\td\ne\rf\x01g\x1fh\x7f\xC3\xA9"),
              "a\\\"b\\\\c\\td\\ne\\rf\\u0001g\\u001fh\x7f\xC3\xA9");
    // Inner quotes are doubled and the line break stays raw inside the field. An empty text still
    // gets its pair of quotes.
    EXPECT_EQ(docs::csvQuote("a,\"b\"\nc"), "\"a,\"\"b\"\"\nc\"");
    EXPECT_EQ(docs::csvQuote(""), "\"\"");
}

TEST(PackDocuments, ManifestsParseBackWithTheirValuesAndNumberForms) {
    CanonicalDir dir;
    const docs::PackDocumentHeader header{"pid", "Na\"me\\", "Art\x01ist", "Proj", "Sess", true};
    const std::vector<docs::ManifestItem> one = {item("c1", "line\nbreak")};
    const std::string json = docs::manifestJson(header, one, 0, 0);
    writeFile(dir / "m.json", json);
    // Printing through repr shows the line break and the control byte as visible escapes. len(i)
    // pins the number of keys per item at 28, so adding or dropping a manifest field has to be
    // matched here.
    const std::string parsed = python(
        "import json,sys\nm=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "i=m['items'][0]\nprint(repr((m['name'],m['artist'],m['private_review'],m['shareable'],m['curation_selected'],"
        "len(i),i['rationale'],i['recipe'],i['relative_path'],i['type'],i['rights'],i['provenance'],i['bars'],"
        "i['rendered_channels'])))",
        {(dir / "m.json").string()});
    EXPECT_EQ(parsed, "('Na\"me\\\\', 'Art\\x01ist', True, False, 0, 28, 'line\\nbreak', 'version=1\\nstart=0\\n', "
                      "'Loops/Drums/a, \"b\".wav', 'Loop', 'Original - Ownership Review', 'Imported', 4, 2)\n");
    // JSON numbers have six fixed decimals, so 120 is written 120.000000. Parsing would hide that,
    // hence the search in the raw text.
    EXPECT_NE(json.find("\"bpm\":120.000000,\"score\":0.812346,"), std::string::npos);
    EXPECT_NE(json.find("\"rendered_peak_dbfs\":-0.500000,"), std::string::npos);
    EXPECT_NE(json.find("\"rationale\":\"line\\nbreak\"}\n  ]\n}\n"), std::string::npos) << "no trailing comma";
    EXPECT_EQ(json.find('\r'), std::string::npos);

    const std::string csv = docs::manifestCsv({item("c1", "line\nbreak"), item("c2", "plain")});
    writeFile(dir / "m.csv", csv);
    // Three rows for two items and a header show that the line break inside the first rationale
    // did not start a new row; newline='' leaves such breaks to the csv module. Numbers have up to
    // six significant digits here, so bpm reads 120 and not 120.000000.
    EXPECT_EQ(python("import csv,sys\nr=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
                     "print(len(r),len(r[1]),r[1][1],r[1][4],r[1][5],r[1][8],r[1][19],r[1][20],r[1][21],r[1][25]=='"
                     "line\\nbreak')",
                     {(dir / "m.csv").string()}),
              "3 26 Loops/Drums/a, \"b\".wav 120 0.812346 /a/b,c \"d\".wav 2.5e+06 -0.5 1.23e-05 True\n");
}

TEST(PackDocuments, CurationReviewReadmeAndChecksums) {
    const docs::CurationDocument none = docs::curationCsv({});
    EXPECT_EQ(none.text, "candidate_id,selected,rank_score,type,score,confidence,quality,seam,rhythmic_stability,"
                         "transient_tail,isolation,source_path,reason\n");
    EXPECT_EQ(none.selected + none.rejected, 0u);
    // The values are given by position, in the order of the header columns above, so reordering
    // the struct's fields would shift them without a compile error.
    docs::CurationLine kept{"c1", true,       0.5,           tarq::CandidateType::OneShot, 1, 0.25, 0, 0, 0, 0,
                            0,    "/p,q.wav", "said \"yes\""};
    docs::CurationLine dropped{"c2", false,    0.125, tarq::CandidateType::CompleteRecording, 0, 0, 0, 0, 0, 0,
                               0,    "/r.wav", "no"};
    const docs::CurationDocument two = docs::curationCsv({kept, dropped});
    // Cutting off the length of the empty document skips the header, which leaves the two rows.
    // The selected flag is written as 1 or 0, and both rows are kept, the rejected one too.
    EXPECT_EQ(two.text.substr(none.text.size()),
              "\"c1\",1,0.5,\"One-Shot\",1,0.25,0,0,0,0,0,\"/p,q.wav\",\"said \"\"yes\"\"\"\n"
              "\"c2\",0,0.125,\"Complete Recording\",0,0,0,0,0,0,0,\"/r.wav\",\"no\"\n");
    EXPECT_EQ(two.selected, 1u);
    EXPECT_EQ(two.rejected, 1u);

    // Tab-separated and unquoted, so the comma and quotes of the path stand as they are. The four
    // closing tabs leave the reviewer's four fields empty.
    EXPECT_EQ(docs::reviewTemplate({item("c1", "")}),
              "candidate_id\trelative_path\tkeep_or_reject\tusefulness_1_to_5\tquality_1_to_5\toptional_note\n"
              "c1\tLoops/Drums/a, \"b\".wav\t\t\t\t\n");

    const docs::PackDocumentHeader shareable{"pid", "Na\"me", "A", "P", "S", false};
    // With the private flag false the text says shareable and Owned Original. The name goes in
    // unescaped, and the literal breaks before the 5 because that digit would extend the \x93
    // escape.
    EXPECT_EQ(docs::readme(shareable, 2, 1, 1),
              "# Na\"me\n\nTARQ 0.6A generated this local shareable pack from verified session-associated source "
              "audio.\n\n- Artist: A\n- Project: P\n- Session context: S\n- Items: 2\n- Curation selected: 1\n"
              "- Curation rejected: 1\n- Rights: Owned Original\n\nOriginal source files were not modified. Every "
              "WAV is bound to one deterministic EditRecipe and SHA-256. The manifests include measured "
              "rendered-audio QA fields.\nFor review, audition the WAVs and report Keep/Reject plus 1\xE2\x80\x93"
              "5 usefulness and quality scores. Documentation/REVIEW_TEMPLATE.tsv is a sealed blank template; copy "
              "it before entering ratings.\n");

    // The entries go in unsorted and come out in byte order of their paths, so z (7A) precedes é
    // (C3). Each line has the digest, two spaces and the path, the form sha256sum -c reads.
    const std::string sums = docs::sha256Sums({{"Stems/a.wav", "3"},
                                               {"Documentation/README.md", "2"},
                                               {"Full Recordings/\xC3\xA9.wav", "5"},
                                               {"Full Recordings/z.wav", "4"},
                                               {"Documentation/CURATION.csv", "1"}});
    EXPECT_EQ(sums, "1  Documentation/CURATION.csv\n2  Documentation/README.md\n4  Full Recordings/z.wav\n"
                    "5  Full Recordings/\xC3\xA9.wav\n3  Stems/a.wav\n");
}

TEST(PackDocuments, ANumberThatIsNotFiniteIsRefusedInEveryDocument) {
    // JSON has no form for these, and "inf" or "nan" in a CSV would read as
    // a measurement; each refusal names the field and the candidate.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const docs::PackDocumentHeader header{"pid", "N", "A", "P", "S", false};
    struct Case {
        const char* key;
        std::function<void(docs::ManifestItem&)> spoil;
    };
    const std::vector<Case> cases = {
        {"bpm", [&](docs::ManifestItem& m) { m.bpm = inf; }},
        {"score", [&](docs::ManifestItem& m) { m.score = nan; }},
        {"pitch_change_semitones", [&](docs::ManifestItem& m) { m.pitchChangeSemitones = -inf; }},
        {"rendered_peak_dbfs", [&](docs::ManifestItem& m) { m.renderedPeakDbfs = -inf; }},
        {"rendered_analyzed_seconds", [&](docs::ManifestItem& m) { m.renderedAnalyzedSeconds = nan; }},
    };
    for (const Case& c : cases) {
        // A fresh item for each case, so exactly one field is not finite and the message can only
        // be about that one.
        docs::ManifestItem spoilt = item("c9", "");
        c.spoil(spoilt);
        const std::string error =
            std::string("TARQ pack document value is not a finite number: ") + c.key + " of candidate c9";
        // A sound item c1 stands in front, so the error must name c9, where the bad value is, and
        // not the first item.
        EXPECT_EQ(errorOf([&] { docs::manifestJson(header, {item("c1", ""), spoilt}, 0, 0); }), error);
        EXPECT_EQ(errorOf([&] { docs::manifestCsv({spoilt}); }), error);
    }
    docs::CurationLine line{"c3", true, 0.5, tarq::CandidateType::OneShot, 1, 0.25, 0, 0, 0, 0, 0, "/p.wav", "r"};
    line.seam = inf;
    EXPECT_EQ(errorOf([&] { docs::curationCsv({line}); }),
              "TARQ pack document value is not a finite number: seam of candidate c3");
    // The largest finite values still have their forms.
    docs::ManifestItem large = item("c1", "");
    // In fixed notation this value has 309 digits before the point, so the JSON writer must have
    // room for far more than a usual number. The CSV gives it as 1.79769e+308.
    large.bpm = std::numeric_limits<double>::max();
    large.score = -std::numeric_limits<double>::max();
    EXPECT_EQ(errorOf([&] { docs::manifestJson(header, {large}, 0, 0); }), "");
    EXPECT_NE(docs::manifestCsv({large}).find(",1.79769e+308,-1.79769e+308,"), std::string::npos);
}

} // namespace

} // namespace tarq::test
