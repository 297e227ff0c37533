// tarq_bench pack-export-setup WORK ITEMS MIB: a foundry in WORK with an
// Approved, shareable pack of ITEMS Loop candidates, each bound to a durable
// render of about MIB MiB written into WORK/out/Rendered (the untimed
// set-up); tarq_bench pack-export WORK: one sealed export into WORK/out/Packs.

#include "Bench.h"

#include "platform/store/Sqlite.h"
#include "tarq/AudioFile.h"
#include "tarq/FileDigest.h"
#include "tarq/Foundry.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// Prepares everything the export needs without running the real analysis or render steps. The
// renders are real WAV files with real digests and sizes, while the archive sources exist only as
// database rows: no file is written below WORK/archive.
const tarq::bench::Register setupRow("pack-export-setup", [](const std::vector<std::string>& args) {
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: tarq_bench pack-export-setup WORK ITEMS MIB\n");
        return 2;
    }
    const fs::path work = args[0];
    const int items = std::stoi(args[1]);
    // One stereo float frame takes 2 x 4 = 8 bytes, so MIB 10 gives 10 x 1048576 / 8 = 1310720
    // frames, a little under 30 seconds at 44.1 kHz. The WAV header comes on top of that size.
    const std::uint64_t frames = std::stoull(args[2]) * 1048576 / 8; // stereo float
    // Both trees are made first because their paths are registered as roots below and the renders
    // are written into the second one.
    fs::create_directories(work / "archive");
    fs::create_directories(work / "out" / "Rendered");
    const std::string database = (work / "foundry.sqlite").string();
    std::string rootId;
    {
        // Opening the foundry creates the schema that the raw inserts rely on. The scope closes it
        // again before the direct connection is opened.
        tarq::SampleFoundry foundry(database);
        rootId = foundry
                     .registerSourceRoot("Archive", (work / "archive").string(),
                                         tarq::observedVolumeUuid((work / "archive").string()),
                                         tarq::SourceRootRole::ArchiveCorpus, true, "", {})
                     .id;
        // This id is dropped, unlike the archive root's: the asset rows refer to their root by id,
        // but the render rows below carry only a file path.
        foundry.registerSourceRoot("Out", (work / "out").string(), tarq::observedVolumeUuid((work / "out").string()),
                                   tarq::SourceRootRole::DerivedOutput, false, "", {});
    }
    tarq::platform::Database db(database, SQLITE_OPEN_READWRITE);
    db.exec("BEGIN");
    // The fixed id "bench-pack" is what the pack-export row asks for, so this set-up need not
    // print an id for the caller to pass on.
    db.exec("INSERT INTO foundry_packs(id,name,artist,project,session,instrument,state,shareable,created,updated) "
            "VALUES('bench-pack','Bench Pack','Me','Bench','','',2,1,1,1)");
    // The fixed seed makes repeated set-ups with the same arguments draw the same noise on one
    // standard library. The generator lives outside the loop, so it runs on from item to item and
    // the renders differ from each other.
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int i = 0; i < items; ++i) {
        const std::string n = std::to_string(i);
        // The clip is local to the loop body, so only one item's samples are held in memory at a
        // time, however many items are asked for.
        tarq::AudioClip clip;
        clip.sampleRate = 44100.0;
        clip.channels = 2;
        // Samples are interleaved, so two channels need twice the frame count.
        clip.samples.resize(static_cast<std::size_t>(frames * 2));
        for (float& sample : clip.samples) sample = noise(generator);
        const std::string path = (work / "out" / "Rendered" / ("take " + n + " loop.wav")).string();
        tarq::writeFloatWavFile(path, clip);
        // Taken from the finished file, as is the size below, so the render row describes the
        // bytes that are actually on disk.
        const std::string digest = tarq::sha256File(path);
        // These two digests come from short texts, not from files. Each is used twice below: the
        // source digest in the asset and render rows, the recipe digest in the recipe and render
        // rows, so the rows of one item agree. The stored recipe text is the very text hashed
        // here.
        const std::string source = tarq::sha256Text("source " + n);
        const std::string recipe = tarq::sha256Text("recipe " + n);
        const std::string size = std::to_string(fs::file_size(path));
        // Five inserts run as one batch, with each row after the rows it refers to: asset,
        // candidate, recipe, render, pack item. The item number ties them together, so item 3
        // becomes a3, c3, r3 and i3 at position 3 in the pack.
        db.exec(("INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,"
                 "project_path,project_name,project_tempo,session_context,priority,provenance,provenance_confidence,"
                 "provenance_reason,rights_state,rights_confidence,rights_reason,status,created,updated) VALUES('a" +
                 n + "','" + rootId + "','" + (work / "archive" / ("take " + n + ".wav")).string() + "','" + source +
                 "',1,1,1,1,'/p','Bench',120,'',0,0,1,'',0,1,'',7,1,1);"
                 "INSERT INTO foundry_candidates(id,asset_id,candidate_type,state,start_frame,end_frame,start_seconds,"
                 "end_seconds,bars,bpm,bpm_confidence,musical_key,key_confidence,score,confidence,provenance_score,"
                 "ownership_score,session_evidence_score,rhythmic_stability_score,downbeat_score,completeness_score,"
                 "seam_score,transient_tail_score,isolation_score,quality_score,duplicate_penalty,type_confidence,"
                 "usefulness_score,rationale,analyzer_version,created,updated,context_start_frame,gesture_confidence,"
                 "pitch_change_semitones) VALUES('c" +
                 n + "','a" + n + "',1,2,0," + std::to_string(frames) +
                 ",0,1,4,120,0.5,'',0,0.5,0.5,0,0,0,0,0,0,0,0,0,0,0,0,0,'bench',34,1,1,0,0,0);"
                 "INSERT INTO foundry_edit_recipes(candidate_id,recipe_text,recipe_digest,start_frame,end_frame,"
                 "fade_in,fade_out,gain_db,source_bpm,target_bpm,transpose,rate_mode,snap_mode,loop_enabled,"
                 "repeat_count,version,human_edited,updated,generated_start_frame,generated_end_frame) VALUES('c" +
                 n + "','recipe " + n + "','" + recipe +
                 "',0,1,0,0,0,120,120,0,1,0,1,1,1,0,1,0,1);"
                 "INSERT INTO foundry_rendered_assets(id,candidate_id,path,source_digest,recipe_digest,file_digest,"
                 "size_bytes,durable,verified,created) VALUES('r" +
                 n + "','c" + n + "','" + path + "','" + source + "','" + recipe + "','" + digest + "'," + size +
                 ",1,1,1);"
                 "INSERT INTO foundry_pack_items(id,pack_id,candidate_id,rendered_asset_id,position,created) "
                 "VALUES('i" +
                 n + "','bench-pack','c" + n + "','r" + n + "'," + n + ",1);")
                    .c_str());
    }
    // The commit publishes the pack and its items together. The WAV files are outside the
    // transaction and stay on disk even if an insert throws.
    db.exec("COMMIT");
    return 0;
});

// Prints the item count and total bytes but no seconds, so a time measured around the process also
// includes opening the foundry.
const tarq::bench::Register exportRow("pack-export", [](const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tarq_bench pack-export WORK\n");
        return 2;
    }
    const fs::path work = args[0];
    tarq::SampleFoundry foundry((work / "foundry.sqlite").string());
    // The volume is read from WORK/out, which the set-up created and registered as a root; the
    // set-up does not create the Packs folder below it.
    const tarq::PackExportSummary summary = foundry.exportPack(
        "bench-pack", (work / "out" / "Packs").string(), tarq::observedVolumeUuid((work / "out").string()), false);
    std::printf("%llu %llu\n", static_cast<unsigned long long>(summary.itemCount),
                static_cast<unsigned long long>(summary.totalBytes));
    return 0;
});

} // namespace
