// tarq_bench foundry-review-setup DATABASE ARCHIVE OUTPUT COUNT: a foundry of
//   COUNT short sources under ARCHIVE (one Stem candidate each, seeded by
//   SQL), each rendered durably beneath OUTPUT, gathered into one approved
//   pack and exported sealed; prints the pack id and the export folder.
// tarq_bench foundry-review-import DATABASE PACK RESPONSE: imports the
//   response once and prints the seconds it took and the rows it applied.

#include "Bench.h"

#include "platform/store/Sqlite.h"
#include "tarq/AudioFile.h"
#include "tarq/FileDigest.h"
#include "tarq/Foundry.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The SQL in seedSources repeats this length as the literal 0.1 seconds at 44100 Hz, so a new
// value here needs those literals changed with it.
constexpr std::uint64_t framesPerSource = 4410; // 0.1 s at 44.1 kHz

// Writes one short tone per source and inserts its asset, job, feature and candidate rows. The
// caller must have created the schema, the folder and the root first, and it relies on the
// "cand-N" ids made here.
void seedSources(const std::string& database, const fs::path& folder, const std::string& rootId, int count) {
    tarq::platform::Database db(database, SQLITE_OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once. The caller's foundry still has the same database
    // open, so a lock conflict shows up here and not after files have been written.
    db.exec("BEGIN IMMEDIATE");
    tarq::platform::Statement asset(
        db, "INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,"
            "project_path,project_name,project_tempo,session_context,priority,provenance,provenance_confidence,"
            "provenance_reason,rights_state,rights_confidence,rights_reason,status,created,updated) "
            "VALUES(?1,?2,?3,?4,?5,1,1,1,?6,'Bench',120,'Bench.als',0,0,0.9,'bench',0,0.9,'bench',6,1,1)");
    tarq::platform::Statement job(db, "INSERT INTO foundry_jobs(asset_id,state,checkpoint,priority,updated) "
                                      "VALUES(?1,6,'bench',0,1)");
    // Parameter 2 fills both the frame count and the end of the active range, so the whole source
    // counts as active.
    tarq::platform::Statement feature(
        db, "INSERT INTO foundry_analysis_features(asset_id,duration,sample_rate,channels,frame_count,active_start,"
            "active_end,peak_dbfs,rms_dbfs,dynamic_range,zero_crossing,high_frequency,transient_score,tempo,"
            "tempo_confidence,key_name,key_confidence,clipping_score,noise_score,isolation_score,feature_json,"
            "analyzer_version,updated) VALUES(?1,0.1,44100,1,?2,0,?2,-6,-9,3,0,0,0,120,0,'',0,0,0,0,'{}',34,1)");
    tarq::platform::Statement candidate(
        db, "INSERT INTO foundry_candidates(id,asset_id,candidate_type,state,start_frame,end_frame,start_seconds,"
            "end_seconds,bars,bpm,bpm_confidence,musical_key,key_confidence,score,confidence,provenance_score,"
            "ownership_score,session_evidence_score,rhythmic_stability_score,downbeat_score,completeness_score,"
            "seam_score,transient_tail_score,isolation_score,quality_score,duplicate_penalty,type_confidence,"
            "usefulness_score,rationale,analyzer_version,created,updated,context_start_frame,gesture_confidence,"
            "pitch_change_semitones) VALUES(?1,?2,2,2,0,?3,0,0.1,0,120,0.5,'',0,?4,0.5,0.5,0.5,0.5,0.5,0.5,0.5,"
            "0.5,0.5,0.5,0.5,0,0.5,0.5,'bench',34,1,1,0,0,0)");
    for (int i = 0; i < count; ++i) {
        // A fresh clip per pass starts with no samples, which the push_back loop depends on.
        tarq::AudioClip clip;
        clip.sampleRate = 44100.0;
        clip.channels = 1;
        // Take i is a sine of 220 + i Hz, so neighbouring takes differ in content and digest. Its
        // amplitude of 0.5 gives a peak near -6 dBFS and an RMS near -9 dBFS, the levels written
        // into the feature row.
        for (std::uint64_t f = 0; f < framesPerSource; ++f)
            clip.samples.push_back(static_cast<float>(0.5 * std::sin(6.283185307 * (220.0 + i) * f / 44100.0)));
        const fs::path path = folder / ("take " + std::to_string(i) + ".wav");
        tarq::writeFloatWavFile(path.string(), clip);
        const std::string id = "asset-" + std::to_string(i);
        // The file is complete by now, so its digest and size can be read back from disk.
        asset.bind(1, id).bind(2, rootId).bind(3, path.string()).bind(4, tarq::sha256File(path.string()));
        // The parent of ARCHIVE/Bench/Stems is ARCHIVE/Bench, which is recorded as the project
        // path.
        asset.bind(5, static_cast<std::int64_t>(fs::file_size(path))).bind(6, folder.parent_path().string());
        asset.run();
        // Resetting straight after the run leaves the statement ready for the next pass to bind.
        asset.reset();
        job.bind(1, id);
        job.run();
        job.reset();
        feature.bind(1, id).bind(2, static_cast<std::int64_t>(framesPerSource));
        feature.run();
        feature.reset();
        candidate.bind(1, "cand-" + std::to_string(i)).bind(2, id);
        // The score climbs from 0.5 in steps of 0.005 and starts again after 100 sources: i = 50
        // gives 0.75, i = 99 gives 0.995, and i = 100 gives 0.5 again.
        candidate.bind(3, static_cast<std::int64_t>(framesPerSource)).bind(4, 0.5 + 0.5 * (i % 100) / 100.0);
        candidate.run();
        candidate.reset();
    }
    // The commit has to happen before returning, because the caller's own connection reads these
    // rows next.
    db.exec("COMMIT");
}

// Only the sources are faked by SQL. The recipe, render, pack, approval and export all go through
// the foundry's own calls, in the order each step needs the one before. An exception ends the
// set-up with its message and status 1.
int setup(const std::vector<std::string>& args) {
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: tarq_bench foundry-review-setup DATABASE ARCHIVE OUTPUT COUNT\n");
        return 2;
    }
    try {
        const int count = std::stoi(args[3]);
        const fs::path archive = args[1];
        const fs::path output = args[2];
        const fs::path folder = archive / "Bench" / "Stems";
        fs::create_directories(folder);
        // The export folder is made here, before the output root above it is registered.
        fs::create_directories(output / "Packs");
        tarq::SampleFoundry foundry(args[0]);
        // The constructor reports a failed open through valid(), so the error is turned into an
        // exception for the handler below.
        if (!foundry.valid()) throw std::runtime_error(foundry.lastError());
        const std::string rootId =
            foundry
                .registerSourceRoot("Archive", archive.string(), tarq::observedVolumeUuid(archive.string()),
                                    tarq::SourceRootRole::ArchiveCorpus, true, "", {})
                .id;
        foundry.registerSourceRoot("Output", output.string(), tarq::observedVolumeUuid(output.string()),
                                   tarq::SourceRootRole::DerivedOutput, false, "", {});
        // Needs the schema and the archive root id from the calls above. The foundry stays open
        // meanwhile and sees the rows once they are committed.
        seedSources(args[0], folder, rootId, count);

        const std::string packId = foundry.createPack("Bench Stems", "Artist", "Bench", "Bench.als", "Mixed").id;
        // Gathered during the loop so that the whole pack is decided in one call afterwards.
        std::vector<tarq::PackCurationDecision> decisions;
        for (int i = 0; i < count; ++i) {
            const std::string id = "cand-" + std::to_string(i);
            // The recipe spans the entire source, frames 0 to 4410, and asks for no snapping of
            // its ends.
            tarq::EditRecipe recipe;
            recipe.startFrame = 0;
            recipe.endFrame = framesPerSource;
            recipe.snapMode = tarq::RecipeSnapMode::None;
            // renderCandidate is given only the candidate id, so the recipe must be stored before
            // the render is requested.
            foundry.saveRecipe(id, recipe);
            const std::string render = foundry.renderCandidate(id, "", true, false).id;
            // The render id ties the pack item to this particular render and not just to the
            // candidate.
            if (!foundry.addCandidateToPack(packId, id, render)) throw std::runtime_error(foundry.lastError());
            decisions.push_back({id, true, 0.5, "bench"});
        }
        // The order matters: approval is attempted only if the decisions were stored, because ||
        // stops at the first failure.
        if (!foundry.setPackCurationDecisions(packId, decisions) ||
            !foundry.setPackState(packId, tarq::PackState::Approved)) {
            throw std::runtime_error(foundry.lastError());
        }
        const tarq::PackExportSummary exported =
            foundry.exportPack(packId, (output / "Packs").string(), tarq::observedVolumeUuid(output.string()), false);
        // A tab separates the two values, so a folder path containing spaces can still be split
        // off. The pack id is the PACK argument of foundry-review-import.
        std::printf("%s\t%s\n", packId.c_str(), exported.exportPath.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

// Expects the database left by the set-up row and a response file for the pack it printed.
int import(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: tarq_bench foundry-review-import DATABASE PACK RESPONSE\n");
        return 2;
    }
    try {
        tarq::SampleFoundry foundry(args[0]);
        if (!foundry.valid()) throw std::runtime_error(foundry.lastError());
        // Opening and checking the foundry come before the clock starts, so only the import is
        // measured.
        const auto start = std::chrono::steady_clock::now();
        const tarq::PackReviewImportSummary summary = foundry.importPackReviewResponse(args[1], args[2]);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // The row count lets the caller tell an import that changed something from one that
        // applied nothing; both exit with 0.
        std::printf("%.4f %llu\n", elapsed.count(), static_cast<unsigned long long>(summary.importedRows));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

const tarq::bench::Register setupRow("foundry-review-setup", setup);
const tarq::bench::Register importRow("foundry-review-import", import);

} // namespace
