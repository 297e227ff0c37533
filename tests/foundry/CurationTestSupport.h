#pragma once
// A foundry with an archive root, a Derived Output root and assets whose
// audio is real, plus candidates, features and recipes seeded by SQL, so that
// curation can be checked without an analysis run.

#include "RunTestSupport.h"

#include <cstdint>
#include <string>

namespace tarq::test {

struct SeededCandidate {
    std::string id;
    std::string assetId;
    int type = 1;
    int state = 1;
    double score = 0.5;
    std::uint64_t start = 0;
    std::uint64_t end = 44100;
    int bars = 0;
};

struct Curation : AnalysisStore {
    fs::path out = dir / "out";
    std::string outRootId;

    void SetUp() override {
        AnalysisStore::SetUp();
        fs::create_directories(out);
        outRootId = foundry
                        ->registerSourceRoot("Out", out.string(), tarq::observedVolumeUuid(out.string()),
                                             tarq::SourceRootRole::DerivedOutput, false, "", {})
                        .id;
    }

    // An asset whose file holds a few plain bytes (enough for listings).
    SeededAsset seedBytes(const std::string& name, const AssetOptions& options = {}) {
        writeFile(audio / name, "bytes of " + name);
        return seed(audio / name, options);
    }

    // The feature row saveRecipe bounds a correction by.
    void seedFeature(const std::string& assetId, std::uint64_t frames) const {
        exec("INSERT INTO foundry_analysis_features(asset_id,duration,sample_rate,channels,frame_count,active_start,"
             "active_end,peak_dbfs,rms_dbfs,dynamic_range,zero_crossing,high_frequency,transient_score,tempo,"
             "tempo_confidence,key_name,key_confidence,clipping_score,noise_score,isolation_score,feature_json,"
             "analyzer_version,updated) VALUES('" +
             assetId + "',1,44100,1," + std::to_string(frames) + ",0," + std::to_string(frames) +
             ",0,0,0,0,0,0,120,0,'',0,0,0,0,'{}',34,1)");
    }

    void seedCandidate(const SeededCandidate& c) const {
        exec("INSERT INTO foundry_candidates(id,asset_id,candidate_type,state,start_frame,end_frame,start_seconds,"
             "end_seconds,bars,bpm,bpm_confidence,musical_key,key_confidence,score,confidence,provenance_score,"
             "ownership_score,session_evidence_score,rhythmic_stability_score,downbeat_score,completeness_score,"
             "seam_score,transient_tail_score,isolation_score,quality_score,duplicate_penalty,type_confidence,"
             "usefulness_score,rationale,analyzer_version,created,updated,context_start_frame,gesture_confidence,"
             "pitch_change_semitones) VALUES('" +
             c.id + "','" + c.assetId + "'," + std::to_string(c.type) + "," + std::to_string(c.state) + "," +
             std::to_string(c.start) + "," + std::to_string(c.end) + ",0,1," + std::to_string(c.bars) +
             ",120,0.5,'',0," + std::to_string(c.score) +
             ",0.5,0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8,0.9,0.95,0,0.25,0.35,'seeded " + c.id + "',34,1,1," +
             std::to_string(c.start) + ",0.45,-2)");
    }

    // One Loop candidate of a real 4-second file with features and a saved
    // recipe covering [start, end).
    struct Subject {
        SeededAsset asset;
        std::string candidateId;
    };
    Subject subject(const std::string& file, int state, std::uint64_t start = 22050, std::uint64_t end = 110250,
                    int bars = 4, const AssetOptions& options = {}) {
        Subject s{seedWav(file, drumGroove(4.0, 120.0), options), "cand-" + std::to_string(assets)};
        seedFeature(s.asset.id, 4 * 44100);
        seedCandidate({s.candidateId, s.asset.id, 1, state, 0.5, start, end, bars});
        tarq::EditRecipe recipe;
        recipe.startFrame = start;
        recipe.endFrame = end;
        recipe.snapMode = tarq::RecipeSnapMode::None;
        foundry->saveRecipe(s.candidateId, recipe);
        return s;
    }

    // A record id as sha256sum computes it over kind, line feed and value.
    std::string stableIdOracle(const std::string& kind, const std::string& value) const {
        writeFile(dir / "id-material", kind + "\n" + value);
        return sha256sum(dir / "id-material").substr(0, 24);
    }

    // Every entry below a folder, one per line, sorted (find as the oracle).
    static std::string tree(const fs::path& folder) {
        return commandOutput("cd " + quoted(folder.string()) + " && find . | sort");
    }
};

} // namespace tarq::test
