// What an analysis run stores, checked through the test's own connection and
// outside tools: candidate ids by Python's hashlib, recipe digests by
// sha256sum, feature text by Python's json.
#include "RunTestSupport.h"
#include "analysis/AnalysisStorage.h"

#include <gtest/gtest.h>

#include <regex>

namespace tarq::test {

namespace {

// Runs the foundry's analysis over real WAV files in a temporary store, then reads the tables back
// with SQL and compares them with values worked out elsewhere. The fixture seeds one ten-second
// groove before each test but starts no run, so a test can alter rows or add files before it calls
// runAnalysis. Several queries have no WHERE clause and rely on that groove being the only asset.
// The last test needs no store and formats a hand-filled analysis.
struct Stored : AnalysisStore {
    SeededAsset groove;
    void SetUp() override {
        AnalysisStore::SetUp();
        groove = seedWav("groove drums.wav", drumGroove(10.0, 120.0));
    }
};

} // namespace

TEST_F(Stored, CandidatesFeatureAndRecipesMatchIndependentOracles) {
    const tarq::AnalysisRunSummary summary = foundry->runAnalysis(generous());
    ASSERT_EQ(summary.error, "");
    EXPECT_EQ(summary.attempted, 1u);
    EXPECT_EQ(summary.analyzed, 1u);
    EXPECT_EQ(summary.bytesAnalyzed, groove.size);
    EXPECT_EQ(summary.stopReason, "");
    // The job text reads state, checkpoint, error, bytes done and attempts. A first run that
    // succeeds leaves state 6, an empty error, the whole file size and one attempt.
    EXPECT_EQ(job(groove.id), "6|candidate-review||" + std::to_string(groove.size) + "|1");
    EXPECT_EQ(sql("SELECT status||'|'||analyzer_version||'|'||error_text FROM foundry_assets"), "6|34|");
    EXPECT_EQ(sql("SELECT analyzed_files||'|'||candidate_count||'|'||failures FROM foundry_source_roots"),
              "1|" + sql("SELECT count(*) FROM foundry_candidates") + "|0");

    // The checks below address these columns by position: c[0] is the id, c[1] the type, c[2] and
    // c[3] the frame range, c[7] the context start. A changed SELECT order must be carried into
    // every index.
    const Rows candidates = query(database, "SELECT id,candidate_type,start_frame,end_frame,state,analyzer_version,"
                                            "asset_id,context_start_frame,start_seconds FROM foundry_candidates");
    ASSERT_EQ(summary.candidates, candidates.size());
    ASSERT_GE(candidates.size(), 5u);
    const std::string digest = sha256sum(groove.path);
    // An id is the first 24 hex digits of a SHA-256 over a fixed tag, the source file's digest,
    // type, start, end and analyzer version, joined by newlines with none at the end. The asset id
    // is not part of it, so equal audio in two assets gives equal ids.
    std::string script = "import hashlib\n";
    for (const auto& c : candidates)
        script += "print(hashlib.sha256(('foundry-candidate\\n" + digest + "\\n" + c[1] + "\\n" + c[2] + "\\n" + c[3] +
                  "\\n34').encode()).hexdigest()[:24])\n";
    // The same Python run parses the feature text.
    const std::string json = sql("SELECT feature_json FROM foundry_analysis_features");
    const fs::path jsonFile = dir / "feature.json";
    writeFile(jsonFile, json);
    script +=
        "import json\nd=json.load(open('" + jsonFile.string() + "'))\nprint(','.join(d.keys()), d['active_seconds'])";
    std::string expected;
    // Built in the same row order as the script's print calls, because the two outputs are
    // compared as one string.
    for (const auto& c : candidates) expected += c[0] + "\n";
    EXPECT_EQ(python(script),
              expected + "active_seconds,zero_crossing,high_frequency,transient,tempo,tempo_confidence 10.0\n");
    for (const auto& c : candidates) {
        EXPECT_EQ(c[4], "1"); // new candidates enter Review
        EXPECT_EQ(c[5], "34");
        EXPECT_EQ(c[6], groove.id);
        // Type 0 is exempt: only for the other types must the context start equal the candidate's
        // own start.
        if (c[1] != "0") {
            EXPECT_EQ(c[7], c[2]);
        }
        EXPECT_NEAR(std::stod(c[8]), std::stod(c[2]) / 44100.0, 1e-9);
    }

    // Every generated recipe: fifteen lines whose sha256sum is the stored digest.
    const Rows recipes = query(database, "SELECT r.candidate_id,r.recipe_text,r.recipe_digest,r.loop_enabled,"
                                         "c.candidate_type,r.human_edited,r.snap_mode,r.rate_mode FROM "
                                         "foundry_edit_recipes r JOIN foundry_candidates c ON c.id=r.candidate_id");
    ASSERT_EQ(recipes.size(), candidates.size());
    // One sha256sum over every recipe text, in row order.
    std::string files, digests;
    // Files are passed in row order and sha256sum prints in argument order, so its lines match the
    // stored digests one for one. The text must be written byte for byte, since even an added
    // newline would change the digest.
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        const fs::path file = dir / "recipes" / std::to_string(i);
        writeFile(file, recipes[i][1]);
        files += " " + quoted(file.string());
        digests += recipes[i][2] + "\n";
    }
    EXPECT_EQ(commandOutput("sha256sum" + files + " | cut -c1-64"), digests);
    for (const auto& r : recipes) {
        EXPECT_EQ(std::count(r[1].begin(), r[1].end(), '\n'), 15) << r[1];
        EXPECT_NE(r[1].find(r[0]), std::string::npos);
        // Only type 1 candidates get a recipe with looping enabled.
        EXPECT_EQ(r[3], r[4] == "1" ? "1" : "0");
        // Joined digits: human_edited 0, snap_mode 1, rate_mode 1.
        EXPECT_EQ(r[5] + r[6] + r[7], "011");
    }

    // The feature row: six keys in order, fixed six decimals, valid JSON.
    EXPECT_TRUE(std::regex_match(json, std::regex("\\{\"active_seconds\":-?[0-9]+\\.[0-9]{6},\"zero_crossing\":-?[0-9]+"
                                                  "\\.[0-9]{6},\"high_frequency\":-?[0-9]+\\.[0-9]{6},\"transient\":"
                                                  "-?[0-9]+\\.[0-9]{6},\"tempo\":-?[0-9]+\\.[0-9]{6},"
                                                  "\"tempo_confidence\":-?[0-9]+\\.[0-9]{6}\\}")))
        << json;
    // Ten seconds at 44100 Hz make 441000 frames, all of them active; the key name is empty with
    // confidence 0.0.
    EXPECT_EQ(sql("SELECT channels||'|'||frame_count||'|'||active_start||'|'||active_end||'|'||key_name||'|'||"
                  "key_confidence||'|'||isolation_score||'|'||analyzer_version FROM foundry_analysis_features"),
              "1|441000|0|441000||0.0|0.82|34");
}

TEST_F(Stored, ReanalysisKeepsIdsFramesReviewerStatesAndEditedRecipes) {
    ASSERT_EQ(foundry->runAnalysis(generous()).error, "");
    const std::string before =
        sql("SELECT group_concat(id||':'||start_frame||':'||end_frame||':'||created||':'||bars, ',') FROM "
            "(SELECT * FROM foundry_candidates ORDER BY id)");
    // The id breaks ties in score, so the three picks are distinct and repeatable.
    const Rows ids = query(database, "SELECT id FROM foundry_candidates ORDER BY score DESC, id");
    ASSERT_GE(ids.size(), 3u);
    const std::string rejected = ids[0][0], proposed = ids[1][0], edited = ids[2][0];
    // Three rows are set up to react differently to the second run: one rejected, one Proposed
    // with old values, one with a hand-edited recipe. The created value 7 is a marker that shows
    // whether the upsert keeps the first creation time.
    exec("UPDATE foundry_candidates SET state=3 WHERE id='" + rejected +
         "';"
         "UPDATE foundry_candidates SET state=0, created=7, updated=7, rationale='old' WHERE id='" +
         proposed +
         "';"
         "UPDATE foundry_edit_recipes SET human_edited=1, recipe_text='edited', recipe_digest='d', start_frame=5 "
         "WHERE candidate_id='" +
         edited +
         "';"
         // A re-import queues the job again.
         "UPDATE foundry_jobs SET state=4;");
    const std::uint64_t count = std::stoull(sql("SELECT count(*) FROM foundry_candidates"));

    const tarq::AnalysisRunSummary again = foundry->runAnalysis(generous());
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.analyzed, 1u);
    EXPECT_EQ(again.candidates, count); // every upsert counts as a change
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_candidates"), std::to_string(count));
    // Only the proposed row's created field may differ from the first snapshot, and only because
    // the test set it: "ID:100:900:1234:4" becomes "ID:100:900:7:4". Both snapshots sort by id so
    // that row order cannot cause a mismatch.
    EXPECT_EQ(sql("SELECT group_concat(id||':'||start_frame||':'||end_frame||':'||created||':'||bars, ',') FROM "
                  "(SELECT * FROM foundry_candidates ORDER BY id)"),
              std::regex_replace(before, std::regex(proposed + ":([0-9]+):([0-9]+):[0-9]+:"), proposed + ":$1:$2:7:"));
    EXPECT_EQ(sql("SELECT state FROM foundry_candidates WHERE id='" + rejected + "'"), "3");
    // The Proposed row moves to Review with a fresh rationale and update time, whereas the
    // rejected row above keeps its state.
    EXPECT_EQ(sql("SELECT state||'|'||(rationale<>'old')||'|'||(updated>7) FROM foundry_candidates WHERE id='" +
                  proposed + "'"),
              "1|1|1");
    EXPECT_EQ(sql("SELECT recipe_text||'|'||start_frame||'|'||human_edited FROM foundry_edit_recipes WHERE "
                  "candidate_id='" +
                  edited + "'"),
              "edited|5|1");
    // Attempts reach 2 because requeueing changed only the state and left the earlier count in
    // place.
    EXPECT_EQ(job(groove.id), "6|candidate-review||" + std::to_string(groove.size) + "|2");
}

TEST_F(Stored, IdenticalAudioInASecondAssetUpdatesTheFirstAssetsRows) {
    // The name decides which asset is analysed first: after "groove drums" the space sorts before
    // the dot of ".wav".
    const fs::path copy = audio / "groove drums copy.wav";
    fs::copy_file(groove.path, copy);
    const SeededAsset twin = seed(copy);
    const tarq::AnalysisRunSummary summary = foundry->runAnalysis(generous());
    ASSERT_EQ(summary.error, "");
    EXPECT_EQ(summary.analyzed, 2u);
    const std::string rows = sql("SELECT count(*) FROM foundry_candidates");
    // Both assets produce the same ids, so the second analysis updates the first one's rows. Each
    // upsert is counted, which makes the summary twice the number of stored rows.
    EXPECT_EQ(summary.candidates, 2 * std::stoull(rows));
    // The copy's path sorts first, so its asset holds the rows.
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_candidates WHERE asset_id='" + twin.id + "'"), rows);
    // Both jobs reached review, whatever the rows changed.
    EXPECT_EQ(job(groove.id).substr(0, 2), "6|");
    // Feature rows are kept per asset, so there are two even though the candidates are shared.
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_analysis_features"), "2");
}

TEST(FeatureText, FixedLayoutAndFiniteNumbers) {
    tarq::WavAnalysis a;
    a.metadata.sampleRate = 48000.0;
    a.activeStart = 0;
    // 24000 active frames at 48000 Hz give 0.500000 seconds.
    a.activeEnd = 24000;
    // The seventh decimal rounds the text up to 0.123457.
    a.zeroCrossing = 0.1234567;
    // JSON has no literal for NaN or infinity, so both this and the infinite transient score are
    // written as 0.000000.
    a.highFrequency = NAN;
    a.transientScore = INFINITY;
    a.tempo = 128.0;
    a.tempoConfidence = 1.0 / 3.0;
    EXPECT_EQ(tarq::foundry::featureJson(a),
              "{\"active_seconds\":0.500000,\"zero_crossing\":0.123457,\"high_frequency\":0.000000,"
              "\"transient\":0.000000,\"tempo\":128.000000,\"tempo_confidence\":0.333333}");
}

} // namespace tarq::test
