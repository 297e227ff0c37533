// The sealed pack export end to end: a Loop and a One-Shot rendered for real,
// exported in both modes and read back with sha256sum, find, cmp and
// Python's json, csv and sqlite3; repeats, planted entries, every gate, and
// exports killed part-way.

#include "CurationTestSupport.h"

#include "platform/os/Env.h"
#include "tarq/Errors.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarq::test {

namespace {

struct PackExport : Curation {
    std::string packId;
    Subject loop;
    Subject shot;
    std::string volume;

    void SetUp() override {
        Curation::SetUp();
        volume = tarq::observedVolumeUuid(out.string());
        loop = subject("kick loop.wav", 2);
        shot = oneShot("clap.wav", {0.1});
        packId = makePack("Night \"Pack\"", {loop.candidateId, shot.candidateId});
        ASSERT_TRUE(foundry->setPackCurationDecisions(
            packId, {{loop.candidateId, true, 0.9, "tight, \"in time\""}, {shot.candidateId, true, 0.7, "clean"}}))
            << foundry->lastError();
        ASSERT_TRUE(foundry->setPackState(packId, tarq::PackState::Approved)) << foundry->lastError();
    }

    // A One-Shot over a one-second file with hits at the given seconds.
    Subject oneShot(const std::string& file, const std::vector<double>& hits, int state = 2) {
        Signal signal = silence(1.0);
        for (double at : hits) addHit(signal, static_cast<std::uint64_t>(at * kRate), 0.8, 440.0, 0.03, 0.2);
        Subject s{seedWav(file, signal), "cand-" + std::to_string(assets)};
        seedFeature(s.asset.id, 44100);
        seedCandidate({s.candidateId, s.asset.id, 0, state, 0.6, 0, 44100, 0});
        tarq::EditRecipe recipe;
        recipe.endFrame = 44100;
        recipe.snapMode = tarq::RecipeSnapMode::None;
        foundry->saveRecipe(s.candidateId, recipe);
        return s;
    }

    // A pack of the candidates, each bound to a fresh durable render.
    std::string makePack(const std::string& name, const std::vector<std::string>& candidates) {
        const std::string id = foundry->createPack(name, "Me \\ you", "Night Drive", "Take 1", "Drums").id;
        for (const std::string& candidate : candidates) {
            const std::string state = sql("SELECT state FROM foundry_candidates WHERE id='" + candidate + "'");
            exec("UPDATE foundry_candidates SET state=2 WHERE id='" + candidate + "'");
            const tarq::RenderedAsset render = foundry->renderCandidate(candidate, "", true, false);
            exec("UPDATE foundry_candidates SET state=" + state + " WHERE id='" + candidate + "'");
            EXPECT_TRUE(foundry->addCandidateToPack(id, candidate, render.id)) << foundry->lastError();
        }
        return id;
    }
    // Candidates that each fail one gate of the export: one in Review, one
    // whose recording's rights are under review, a one-shot with two onsets,
    // and one whose render the test may cut short.
    struct BadSubjects {
        Subject review, unowned, twice, truncated;
    };
    BadSubjects badSubjects() {
        BadSubjects bad{subject("snare loop.wav", 1), subject("hat loop.wav", 2), oneShot("rim.wav", {0.1, 0.6}),
                        subject("perc loop.wav", 2)};
        exec("UPDATE foundry_assets SET rights_state=1 WHERE id='" + bad.unowned.asset.id + "'");
        return bad;
    }
    // A pack of the candidates, marked Approved and shareable by SQL, past
    // the gates the curation itself would apply.
    std::string approvedPack(const std::string& name, const std::vector<std::string>& candidates) {
        const std::string id = makePack(name, candidates);
        exec("UPDATE foundry_packs SET state=2,shareable=1 WHERE id='" + id + "'");
        return id;
    }

    tarq::PackExportSummary exportTo(const fs::path& destination, bool privateReview, const std::string& id = "") {
        return foundry->exportPack(id.empty() ? packId : id, destination.string(), volume, privateReview);
    }

    // Every entry below a folder with inode and times, to prove nothing changed.
    static std::string stamp(const fs::path& folder) {
        return commandOutput("cd " + quoted(folder.string()) + " && find . -printf '%p %i %T@ %C@ %s\\n' | sort");
    }
    static std::string files(const fs::path& folder) {
        return commandOutput("cd " + quoted(folder.string()) + " && find . -type f | sort");
    }
    std::string packsTable() const {
        return sql("SELECT group_concat(id||'|'||state||'|'||shareable||'|'||export_path||'|'||manifest_digest||'|'||"
                   "updated, ';') FROM foundry_packs");
    }
};

// Rebuilds CURATION.csv, REVIEW_TEMPLATE.tsv, SHA256SUMS.txt and the stored
// columns of MANIFEST.csv from the database and the files, and checks the
// measured columns against MANIFEST.json and the WAV headers.
constexpr const char* rebuild = R"PY(
import csv, hashlib, io, json, os, sqlite3, struct, sys
db, folder, pack_id, private = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == '1'
doc = lambda name: open(os.path.join(folder, 'Documentation', name), 'rb').read()
con = sqlite3.connect(db)
types = {0: 'One-Shot', 1: 'Loop', 2: 'Stem', 3: 'Complete Recording'}
rights = {0: 'Owned Original', 1: 'Original - Ownership Review', 2: 'Third-Party/Imported', 3: 'Reference Only', 4: 'Unknown'}
prov = {0: 'Original', 1: 'Review', 2: 'Imported'}
q = lambda s: '"' + s.replace('"', '""') + '"'
g = lambda x: '%g' % x
manifest = json.loads(doc('MANIFEST.json').decode('utf-8'))
name, artist, project, session = con.execute('SELECT name,artist,project,session FROM foundry_packs WHERE id=?', (pack_id,)).fetchone()
expect = {'schema': 'tarq-pack-2', 'pack_id': pack_id, 'name': name, 'artist': artist, 'project': project,
          'session': session, 'private_review': private, 'shareable': not private,
          'curation_file': 'Documentation/CURATION.csv', 'review_template': 'Documentation/REVIEW_TEMPLATE.tsv'}
for k, v in expect.items():
    assert manifest[k] == v, (k, manifest[k], v)
assert list(manifest.keys()) == list(expect.keys()) + ['curation_selected', 'curation_rejected', 'items'], list(manifest.keys())

cur = 'candidate_id,selected,rank_score,type,score,confidence,quality,seam,rhythmic_stability,transient_tail,isolation,source_path,reason\n'
sel = rej = 0
for r in con.execute('SELECT d.candidate_id,d.selected,d.rank_score,c.candidate_type,c.score,c.confidence,c.quality_score,c.seam_score,'
                     'c.rhythmic_stability_score,c.transient_tail_score,c.isolation_score,a.source_path,d.reason FROM '
                     'foundry_pack_curation_decisions d JOIN foundry_candidates c ON c.id=d.candidate_id JOIN foundry_assets a '
                     'ON a.id=c.asset_id WHERE d.pack_id=? ORDER BY d.selected DESC,d.rank_score DESC,d.candidate_id', (pack_id,)):
    s = 1 if r[1] else 0
    sel += s; rej += 1 - s
    cur += ','.join([q(r[0]), str(s), g(r[2]), q(types[r[3]])] + [g(x) for x in r[4:11]] + [q(r[11]), q(r[12])]) + '\n'
assert doc('CURATION.csv') == cur.encode(), doc('CURATION.csv')
assert manifest['curation_selected'] == sel and manifest['curation_rejected'] == rej

items = con.execute('SELECT c.id,r.id,c.candidate_type,c.bars,c.bpm,c.score,a.rights_state,a.provenance,a.source_path,a.source_digest,'
                    'r.recipe_digest,r.file_digest,c.start_frame,c.end_frame,c.context_start_frame,c.gesture_confidence,'
                    'c.pitch_change_semitones,c.rationale,e.recipe_text FROM foundry_pack_items i JOIN foundry_candidates c ON '
                    'c.id=i.candidate_id JOIN foundry_assets a ON a.id=c.asset_id JOIN foundry_rendered_assets r ON '
                    'r.id=i.rendered_asset_id JOIN foundry_edit_recipes e ON e.candidate_id=c.id WHERE i.pack_id=? '
                    'ORDER BY i.position,i.id', (pack_id,)).fetchall()
assert len(items) == len(manifest['items'])
rows = list(csv.reader(io.StringIO(doc('MANIFEST.csv').decode('utf-8'), newline='')))
assert rows[0][0] == 'candidate_id' and len(rows) == len(items) + 1
review = 'candidate_id\trelative_path\tkeep_or_reject\tusefulness_1_to_5\tquality_1_to_5\toptional_note\n'
sums = {}
for n, (it, m, row) in enumerate(zip(items, manifest['items'], rows[1:])):
    assert len(m) == 28 and list(m.keys())[0] == 'candidate_id' and list(m.keys())[-1] == 'rationale'
    assert (m['candidate_id'], m['rendered_asset_id'], m['type'], m['bars'], m['rights'], m['provenance'], m['source_path'],
            m['source_sha256'], m['recipe_sha256'], m['file_sha256'], m['start_frame'], m['end_frame'],
            m['context_start_frame'], m['recipe'], m['rationale']) == \
           (it[0], it[1], types[it[2]], it[3], rights[it[6]], prov[it[7]], it[8], it[9], it[10], it[11], it[12], it[13],
            it[14], it[18], it[17]), m
    wav = open(os.path.join(folder, m['relative_path']), 'rb').read()
    assert hashlib.sha256(wav).hexdigest() == it[11]
    rate, = struct.unpack('<I', wav[24:28]); channels, = struct.unpack('<H', wav[22:24])
    data = wav.index(b'data'); size, = struct.unpack('<I', wav[data + 4:data + 8])
    assert m['rendered_sample_rate'] == rate and m['rendered_channels'] == channels
    assert abs(m['rendered_duration_seconds'] - size / 4 / channels / rate) < 1e-5
    stored = [q(it[0]), q(m['relative_path']), q(types[it[2]]), str(it[3]), g(it[4]), g(it[5]), q(rights[it[6]]),
              q(prov[it[7]]), q(it[8]), it[9], it[10], it[11], str(it[12]), str(it[13]), str(it[14]), g(it[15]), g(it[16])]
    line = doc('MANIFEST.csv').decode('utf-8').split('\n')[n + 1]
    assert line.startswith(','.join(stored) + ','), (line, stored)
    assert line.endswith(',' + q(it[17])), line
    measured = ['rendered_sample_rate', 'rendered_channels', 'rendered_duration_seconds', 'rendered_peak_dbfs',
                'rendered_active_start_seconds', 'rendered_active_end_seconds', 'rendered_analyzed_seconds',
                'rendered_distinct_onsets']
    for k, v in zip(measured, row[17:25]):
        assert abs(float(v) - m[k]) <= 1e-5 * max(1.0, abs(m[k])), (k, v, m[k])
    review += it[0] + '\t' + m['relative_path'] + '\t\t\t\t\n'
    sums[m['relative_path']] = it[11]
assert doc('REVIEW_TEMPLATE.tsv') == review.encode()
for d in ['MANIFEST.json', 'MANIFEST.csv', 'CURATION.csv', 'REVIEW_TEMPLATE.tsv', 'README.md']:
    sums['Documentation/' + d] = hashlib.sha256(doc(d)).hexdigest()
text = ''.join('%s  %s\n' % (sums[p], p) for p in sorted(sums, key=lambda p: p.encode()))
assert doc('SHA256SUMS.txt') == text.encode()
readme = doc('README.md').decode('utf-8').split('\n')
assert len(readme) == 15 and readme[-1] == '' and readme[0] == '# ' + name, readme
assert readme[2] == 'TARQ 0.6A generated this local %s pack from verified session-associated source audio.' % ('private review' if private else 'shareable')
assert readme[10] == '- Rights: ' + ('ownership review remains required before sharing' if private else 'Owned Original')
assert '1\u20135 usefulness' in readme[13]
assert b'\r' not in b''.join(doc(d) for d in ['MANIFEST.json', 'MANIFEST.csv', 'CURATION.csv', 'REVIEW_TEMPLATE.tsv', 'README.md', 'SHA256SUMS.txt'])
print(hashlib.sha256(doc('MANIFEST.json')).hexdigest())
)PY";

TEST_F(PackExport, BothModesPublishTheSealedTreeThatTheOraclesRebuild) {
    for (const bool privateReview : {false, true}) {
        SCOPED_TRACE(privateReview ? "private review" : "shareable");
        const fs::path destination = out / (privateReview ? "Review" : "Packs");
        const tarq::PackExportSummary summary = exportTo(destination, privateReview);
        EXPECT_EQ(foundry->lastError(), "");
        const fs::path folder = destination / "Night _Pack_";
        EXPECT_EQ(summary.exportPath, folder.string());
        EXPECT_EQ(summary.itemCount, 2u);
        EXPECT_TRUE(summary.sealed);
        EXPECT_EQ(summary.shareable, !privateReview);
        EXPECT_EQ(commandOutput("ls -A " + quoted(destination.string())), "Night _Pack_\n");

        shell("cd " + quoted(folder.string()) + " && sha256sum --quiet -c Documentation/SHA256SUMS.txt");
        const std::string loopFile =
            "./Loops/Drums/" +
            fs::path(sql("SELECT path FROM foundry_rendered_assets WHERE candidate_id='" + loop.candidateId + "'"))
                .filename()
                .string();
        EXPECT_EQ(
            files(folder),
            "./Documentation/CURATION.csv\n./Documentation/MANIFEST.csv\n./Documentation/MANIFEST.json\n"
            "./Documentation/README.md\n./Documentation/REVIEW_TEMPLATE.tsv\n./Documentation/SHA256SUMS.txt\n" +
                loopFile + "\n./One-Shots/Claps/" +
                fs::path(sql("SELECT path FROM foundry_rendered_assets WHERE candidate_id='" + shot.candidateId + "'"))
                    .filename()
                    .string() +
                "\n");
        for (const Subject* s : {&loop, &shot}) {
            const std::string render =
                sql("SELECT path FROM foundry_rendered_assets WHERE candidate_id='" + s->candidateId + "'");
            const std::string category = s == &loop ? "Loops/Drums/" : "One-Shots/Claps/";
            shell("cmp " + quoted(render) + " " + quoted((folder / category / fs::path(render).filename()).string()));
        }
        const std::string manifestDigest =
            python(rebuild, {database.string(), folder.string(), packId, privateReview ? "1" : "0"});
        EXPECT_EQ(manifestDigest, summary.manifestDigest + "\n");
        EXPECT_EQ(sql("SELECT state||'|'||shareable||'|'||export_path||'|'||manifest_digest FROM foundry_packs"),
                  "3|" + std::string(privateReview ? "0" : "1") + "|" + folder.string() + "|" + summary.manifestDigest);
        EXPECT_EQ(summary.checksumsDigest, sha256sum(folder / "Documentation" / "SHA256SUMS.txt"));
        EXPECT_EQ(
            summary.totalBytes,
            fs::file_size(folder / loopFile) +
                fs::file_size(folder / ("One-Shots/Claps/" +
                                        fs::path(sql("SELECT path FROM foundry_rendered_assets WHERE candidate_id='" +
                                                     shot.candidateId + "'"))
                                            .filename()
                                            .string())));
    }
}

TEST_F(PackExport, ARepeatWritesNothingAndAPlantedEntryFailsTheNextExport) {
    const fs::path destination = out / "Packs";
    const fs::path folder = destination / "Night _Pack_";
    exportTo(destination, false);
    // The staging folder comes and goes beside the pack, so the pack folder
    // itself is what must stay untouched.
    const std::string before = stamp(folder);
    exportTo(destination, false); // Exported now, still shareable: found identical
    // The repeat succeeded and so stamped the row; failures must not.
    const std::string table = packsTable();
    EXPECT_EQ(stamp(folder), before);
    EXPECT_EQ(commandOutput("ls -A " + quoted(destination.string())), "Night _Pack_\n");

    const std::string mismatch = "TARQ pack tree does not match its exact sealed file set";
    const std::string unsafe = "TARQ pack tree contains an unsafe entry";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"extra file", [&] { writeFile(folder / "Stems" / "x.wav", "x"); }, mismatch},
        {"fifo", [&] { ASSERT_EQ(::mkfifo((folder / "Loops" / "p").c_str(), 0600), 0); }, unsafe},
        {"link", [&] { fs::create_symlink(folder / "Documentation" / "README.md", folder / "Loops" / "l.wav"); },
         unsafe},
    };
    for (const Case& c : cases) {
        c.plant();
        const std::string planted = stamp(folder);
        EXPECT_EQ(errorOf([&] { exportTo(destination, false); }), c.error) << c.what;
        EXPECT_EQ(foundry->lastError(), c.error);
        EXPECT_EQ(stamp(folder), planted) << c.what;
        EXPECT_EQ(commandOutput("ls -A " + quoted(destination.string())), "Night _Pack_\n");
        EXPECT_EQ(packsTable(), table);
        commandOutput("rm -rf " + quoted((folder / "Stems").string()) + " " +
                      quoted((folder / "Loops" / "p").string()) + " " + quoted((folder / "Loops" / "l.wav").string()));
    }
    fs::create_directories(folder / "Full Recordings");
    EXPECT_EQ(errorOf([&] { exportTo(destination, false); }), "") << "an empty folder passes";

    // A link to an identical tree at the pack's name is not a published pack.
    fs::remove(folder / "Full Recordings");
    fs::rename(folder, out / "elsewhere");
    fs::create_directory_symlink(out / "elsewhere", folder);
    EXPECT_EQ(errorOf([&] { exportTo(destination, false); }), unsafe);
}

TEST_F(PackExport, NoWriteEntersASealedPackOrAStagingFolder) {
    const fs::path destination = out / "Packs";
    const fs::path folder = destination / "Night _Pack_";
    exportTo(destination, false);
    // A second pack published elsewhere: every pack folder the store knows
    // counts, not only this pack's.
    const std::string other = makePack("Other", {loop.candidateId});
    foundry->exportPack(other, (out / "Elsewhere").string(), volume, true);
    const fs::path otherFolder = out / "Elsewhere" / "Other";
    ASSERT_TRUE(fs::is_directory(otherFolder));
    const fs::path staging = destination / (".tarq-pack-" + packId + "-1-1");
    fs::create_directories(staging);

    const std::string sealed = "TARQ destination cannot enter a sealed pack or its staging folder";
    // The durable render that a candidate export makes first touches its own
    // folder only; the packs are what must stay as they are.
    const auto packs = [&] { return stamp(destination) + stamp(out / "Elsewhere"); };
    const std::string before = packs();
    const std::string table = packsTable();
    for (const fs::path& target :
         {folder, folder / "Loops", folder / "new" / "deeper", otherFolder / "x", staging, staging / "inner"}) {
        EXPECT_EQ(errorOf([&] { exportTo(target, false); }), sealed) << target;
        EXPECT_EQ(foundry->lastError(), sealed);
        // The same guard holds for every other write.
        EXPECT_EQ(errorOf([&] { foundry->renderCandidate(loop.candidateId, target.string(), false, false); }), sealed)
            << target;
        EXPECT_EQ(errorOf([&] { foundry->exportCandidate(loop.candidateId, target.string()); }), sealed) << target;
        EXPECT_TRUE(packs() == before) << target;
        EXPECT_EQ(packsTable(), table);
    }
    // The folder that holds the pack is where it is exported again.
    EXPECT_EQ(errorOf([&] { exportTo(destination, false); }), "");
    shell("cd " + quoted(folder.string()) + " && sha256sum --quiet -c Documentation/SHA256SUMS.txt");
}

TEST_F(PackExport, EveryGateRefusesWithItsTextAndPublishesNothing) {
    // Packs made to fail one gate each; states are set by SQL where the
    // curation's own gates would stop short of the export's.
    const BadSubjects bad = badSubjects();
    const Subject& review = bad.review;
    const Subject& unowned = bad.unowned;
    const Subject& twice = bad.twice;
    const Subject& truncated = bad.truncated;

    const std::string notApproved = foundry->createPack("Draft", "Me", "Night Drive", "", "").id;
    exec("INSERT INTO foundry_pack_items SELECT 'x-'||id,'" + notApproved +
         "',candidate_id,rendered_asset_id,position,"
         "created FROM foundry_pack_items WHERE pack_id='" +
         packId + "'");
    const std::string withReview = approvedPack("With Review", {loop.candidateId, review.candidateId});
    const std::string withUnowned = approvedPack("With Unowned", {unowned.candidateId});
    const std::string withTwoOnsets = approvedPack("Two Onsets", {twice.candidateId});
    const std::string withTruncated = approvedPack("Truncated", {truncated.candidateId});
    const std::string empty = foundry->createPack("Empty", "Me", "Night Drive", "", "").id;
    const std::string render =
        sql("SELECT path FROM foundry_rendered_assets WHERE candidate_id='" + truncated.candidateId + "'");
    fs::resize_file(render, fs::file_size(render) - 1);
    ASSERT_TRUE(foundry->setPackCurationDecisions(withReview, {{loop.candidateId, true, 0.9, "kept"}}));

    PinnedVolumes moved;
    const fs::path packs = out / "Packs";
    struct Case {
        const char* what;
        std::string pack;
        fs::path destination;
        bool privateReview;
        std::string error;
        bool movedVolume = false;
    };
    const std::string itemGate = "TARQ pack item is not backed by an eligible verified durable render";
    const std::vector<Case> cases = {
        {"pack not Approved", notApproved, packs, false,
         "shareable TARQ export requires an Approved pack containing only Owned Original items"},
        {"no items", empty, packs, true, "TARQ pack has no approved items"},
        {"no such pack", "missing", packs, true, "TARQ pack was not found"},
        {"item in Review", withReview, packs, false, itemGate + ": " + review.candidateId},
        {"curation selection differs", withReview, packs, true,
         "TARQ pack items do not match the recorded curation selection"},
        {"ownership under review", withUnowned, packs, false,
         "TARQ pack rights gate rejected a pack item: " + unowned.candidateId},
        {"one-shot with two onsets", withTwoOnsets, packs, true,
         "TARQ pack rejected a rendered one-shot with multiple distinct onsets: " + twice.candidateId},
        {"render one byte short", withTruncated, packs, false,
         "TARQ rendered asset no longer matches its registered identity: " + truncated.candidateId},
        {"outside every Derived Output root", packId, dir / "elsewhere", false,
         "TARQ pack destination is not a registered writable Derived Output root"},
        {"inside a read-only root", packId, root / "Night Drive" / "Packs", false,
         "TARQ pack destination is not a registered writable Derived Output root"},
        {"root now on another volume", packId, packs, false, "TARQ pack destination UUID mismatch", true},
    };
    const std::string table = packsTable();
    for (const Case& c : cases) {
        std::optional<tarq::platform::ScopedEnv> scoped;
        if (c.movedVolume) {
            moved.pin(out, 0x5A);
            scoped.emplace(moved);
        }
        EXPECT_EQ(errorOf([&] { foundry->exportPack(c.pack, c.destination.string(), volume, c.privateReview); }),
                  c.error)
            << c.what;
        EXPECT_EQ(foundry->lastError(), c.error) << c.what;
        EXPECT_EQ(packsTable(), table) << c.what;
        EXPECT_FALSE(fs::exists(dir / "elsewhere")) << c.what;
        EXPECT_FALSE(fs::exists(root / "Night Drive" / "Packs")) << c.what;
        if (fs::exists(packs)) {
            EXPECT_EQ(commandOutput("ls -A " + quoted(packs.string())), "") << c.what;
        }
    }
    // A private review admits the Review item once the selection matches.
    ASSERT_TRUE(foundry->setPackCurationDecisions(
        withReview, {{loop.candidateId, true, 0.9, "kept"}, {review.candidateId, true, 0.5, "kept too"}}));
    EXPECT_EQ(errorOf([&] { exportTo(packs, true, withReview); }), "");
}

TEST_F(PackExport, ARefusedItemOfALargerPackIsNamedByItsCandidateId) {
    // Each pack holds good items and one bad one, first, in the middle or
    // last; the refusal keeps its text and ends with ": " and the bad
    // candidate's id.
    const BadSubjects bad = badSubjects();
    const Subject& review = bad.review;
    const Subject& unowned = bad.unowned;
    const Subject& twice = bad.twice;
    const Subject& truncated = bad.truncated;
    const Subject vanished = subject("shaker loop.wav", 2);
    const Subject sameName = subject("kick loop two.wav", 2);
    const Subject badType = subject("tom loop.wav", 2);
    const auto renderOf = [&](const Subject& s) {
        return fs::path(sql("SELECT path FROM foundry_rendered_assets WHERE candidate_id='" + s.candidateId + "'"));
    };
    struct Case {
        const char* what;
        std::string pack;
        const Subject* bad;
        std::string error;
        int errorNumber = 0; // a system error keeps its code
    };
    const std::vector<Case> cases = {
        {"item in Review", approvedPack("With Review", {loop.candidateId, review.candidateId}), &review,
         "TARQ pack item is not backed by an eligible verified durable render"},
        {"ownership under review", approvedPack("With Unowned", {unowned.candidateId, loop.candidateId}), &unowned,
         "TARQ pack rights gate rejected a pack item"},
        {"one-shot with two onsets",
         approvedPack("Two Onsets", {loop.candidateId, twice.candidateId, shot.candidateId}), &twice,
         "TARQ pack rejected a rendered one-shot with multiple distinct onsets"},
        {"render one byte short", approvedPack("Truncated", {shot.candidateId, truncated.candidateId}), &truncated,
         "TARQ rendered asset no longer matches its registered identity"},
        {"render gone", approvedPack("Vanished", {vanished.candidateId, loop.candidateId}), &vanished,
         "cannot open TARQ rendered asset: " + std::string(std::strerror(ENOENT)), ENOENT},
        {"two items on one output path", approvedPack("Same Name", {loop.candidateId, sameName.candidateId}),
         &sameName, "TARQ pack contains two items with the same deterministic output path"},
        {"stored candidate type out of range", approvedPack("Bad Type", {loop.candidateId, badType.candidateId}),
         &badType, "TARQ Foundry read an invalid candidate type: 9"},
    };
    fs::resize_file(renderOf(truncated), fs::file_size(renderOf(truncated)) - 1);
    fs::remove(renderOf(vanished));
    // The second render, moved to another folder under the first one's name,
    // maps to the same path in the pack.
    const fs::path moved = out / "moved" / renderOf(loop).filename();
    fs::create_directories(moved.parent_path());
    fs::copy_file(renderOf(sameName), moved);
    exec("UPDATE foundry_rendered_assets SET path='" + moved.string() + "' WHERE candidate_id='" +
         sameName.candidateId + "'");
    exec("UPDATE foundry_candidates SET candidate_type=9 WHERE id='" + badType.candidateId + "'");

    const fs::path packs = out / "Packs";
    const std::string table = packsTable();
    for (const Case& c : cases) {
        const std::string expected = c.error + ": " + c.bad->candidateId;
        int errorNumber = 0;
        std::string error;
        try {
            foundry->exportPack(c.pack, packs.string(), volume, false);
        } catch (const std::system_error& failure) {
            errorNumber = failure.code().value();
            error = failure.what();
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, expected) << c.what;
        EXPECT_EQ(errorNumber, c.errorNumber) << c.what;
        EXPECT_EQ(foundry->lastError(), expected) << c.what;
        EXPECT_EQ(packsTable(), table) << c.what;
        if (fs::exists(packs)) {
            EXPECT_EQ(commandOutput("ls -A " + quoted(packs.string())), "") << c.what;
        }
    }
}

TEST_F(PackExport, AReadErrorWhileMeasuringACopyFailsTheExportAndPublishesNothing) {
    const fs::path destination = out / "Packs";
    // Fails the reads inside the staged copy of the one-shot (not its first
    // bytes, not at its end): the digests of a file this small read only
    // there, so the measuring is what meets the error.
    FakeEnv failing;
    failing.onPread = [](FakeEnv::Env& system, int fd, void* buffer, std::size_t size, off_t offset) -> ssize_t {
        const std::string path = descriptorPath(fd);
        struct stat status {};
        if (path.find("/.tarq-pack-") != std::string::npos && path.find("/One-Shots/") != std::string::npos &&
            path.ends_with(".wav") && ::fstat(fd, &status) == 0 && offset > 0 && offset < status.st_size) {
            EXPECT_LT(status.st_size, 1 << 20) << "a larger copy is read by its digests there too";
            return FakeEnv::fail(EIO);
        }
        return system.pread(fd, buffer, size, offset);
    };
    const std::string table = packsTable();
    std::string error;
    {
        tarq::platform::ScopedEnv scoped(failing);
        error = errorOf([&] { exportTo(destination, false); });
    }
    const std::string staged = "cannot read audio file: " + destination.string() + "/.tarq-pack-" + packId + "-";
    EXPECT_TRUE(error.starts_with(staged)) << error;
    EXPECT_TRUE(error.ends_with(".wav: " + std::string(std::strerror(EIO)) + ": " + shot.candidateId)) << error;
    EXPECT_EQ(foundry->lastError(), error);
    EXPECT_EQ(commandOutput("ls -A " + quoted(destination.string())), "") << "nothing published, nothing staged";
    EXPECT_EQ(packsTable(), table) << "the pack is not marked Exported";
    // The same export without the fault completes.
    EXPECT_EQ(errorOf([&] { exportTo(destination, false); }), "");
    EXPECT_EQ(sql("SELECT state FROM foundry_packs WHERE id='" + packId + "'"), "3");
}

// A busy database that an item's step meets reaches the caller as a busy
// database, its text naming the item like every other failure of one. No
// step of an item reads the store, so the file sync of the first staged copy
// (the loop's) throws it through the seam.
TEST_F(PackExport, ABusyDatabaseMetByAnItemKeepsItsType) {
    const fs::path destination = out / "Packs";
    FakeEnv busy;
    busy.onSyncFile = [](FakeEnv::Env& system, int fd) -> int {
        if (descriptorPath(fd).find("/.tarq-pack-") != std::string::npos) {
            throw tarq::DatabaseBusyError("database is locked");
        }
        return system.syncFile(fd);
    };
    const std::string table = packsTable();
    std::string caught;
    {
        tarq::platform::ScopedEnv scoped(busy);
        try {
            exportTo(destination, false);
            caught = "no failure";
        } catch (const tarq::DatabaseBusyError& error) {
            caught = std::string("busy: ") + error.what();
        } catch (const std::exception& error) {
            caught = std::string("other: ") + error.what();
        }
    }
    EXPECT_EQ(caught, "busy: database is locked: " + loop.candidateId);
    EXPECT_EQ(foundry->lastError(), "database is locked: " + loop.candidateId);
    EXPECT_EQ(commandOutput("ls -A " + quoted(destination.string())), "") << "nothing published, nothing staged";
    EXPECT_EQ(packsTable(), table) << "the pack is not marked Exported";
}

// Kills a child export at the n-th call of one kind through the seam
// (counted from 0; -1 never).
struct KillAt : FakeEnv {
    int fileSyncs = -1, renames = -1, renamesDone = -1, folderSyncs = -1;
    static void die() { ::kill(::getpid(), SIGKILL); }
    KillAt() {
        onSyncFile = [this](Env& system, int fd) {
            if (fileSyncs-- == 0) die();
            return system.syncFile(fd);
        };
        onRenameNoReplace = [this](Env& system, int a, const char* b, int c, const char* d) {
            if (renames-- == 0) die();
            const int result = system.renameNoReplace(a, b, c, d);
            if (renamesDone-- == 0) die();
            return result;
        };
        onSyncDirectory = [this](Env& system, int fd) {
            if (folderSyncs-- == 0) die();
            return system.syncDirectory(fd);
        };
    }
};

TEST_F(PackExport, KilledPartWayLeavesNoPackOrAWholeOneAndTheNextExportCompletes) {
    const fs::path destination = out / "Packs";
    const fs::path folder = destination / "Night _Pack_";
    struct Point {
        const char* what;
        int fileSyncs, renames, renamesDone, folderSyncs;
    };
    // Item copies sync files 0 and 1, the documents 2 to 7; each of them is
    // then renamed and its folder synced, so the publication is the ninth
    // no-replace rename and the ninth folder sync.
    for (const Point& p :
         {Point{"first item copy", 0, -1, -1, -1}, Point{"second document", 3, -1, -1, -1},
          Point{"third document's rename", -1, 4, -1, -1}, Point{"fourth document's folder sync", -1, -1, -1, 5},
          Point{"publication", -1, 8, -1, -1}, Point{"right after publication", -1, -1, 8, -1},
          Point{"folder sync after publication", -1, -1, -1, 8}}) {
        SCOPED_TRACE(p.what);
        const int status = inChild([&] {
            KillAt killer;
            killer.fileSyncs = p.fileSyncs;
            killer.renames = p.renames;
            killer.renamesDone = p.renamesDone;
            killer.folderSyncs = p.folderSyncs;
            tarq::platform::ScopedEnv scoped(killer);
            tarq::SampleFoundry child(database.string());
            child.exportPack(packId, destination.string(), volume, false);
            return 0;
        });
        EXPECT_EQ(status, 101) << "the child must have been killed";
        if (fs::exists(folder)) {
            shell("cd " + quoted(folder.string()) + " && sha256sum --quiet -c Documentation/SHA256SUMS.txt");
            EXPECT_EQ(commandOutput("cd " + quoted(folder.string()) + " && find . -type f | wc -l"), "8\n");
        }
        const tarq::PackExportSummary summary = exportTo(destination, false);
        shell("cd " + quoted(folder.string()) + " && sha256sum --quiet -c Documentation/SHA256SUMS.txt");
        EXPECT_EQ(sql("SELECT state FROM foundry_packs WHERE id='" + packId + "'"), "3");
        fs::remove_all(folder);
        // Staging folders of killed runs stay beside the pack until they
        // are a day old.
        for (const auto& entry : fs::directory_iterator(destination)) fs::remove_all(entry.path());
    }
}

TEST_F(PackExport, AnInfiniteStoredNumberFailsBeforeAnythingIsPublished) {
    // The foundry's writers never store one (a NaN becomes NULL, which NOT
    // NULL refuses, and scores are clamped), but another writer of the
    // database file can store an infinity, which SQLite keeps.
    const fs::path destination = out / "Packs";
    const std::string table = packsTable();
    struct Case {
        const char* column;
        const char* value;
        std::string key;
    };
    for (const Case& c :
         {Case{"bpm", "9e999", "bpm"}, Case{"pitch_change_semitones", "-9e999", "pitch_change_semitones"},
          Case{"seam_score", "9e999", "seam"}}) {
        SCOPED_TRACE(c.column);
        const std::string where = " WHERE id='" + shot.candidateId + "'";
        const std::string before = sql(std::string("SELECT quote(") + c.column + ") FROM foundry_candidates" + where);
        exec(std::string("UPDATE foundry_candidates SET ") + c.column + "=" + c.value + where);
        ASSERT_EQ(
            sql(std::string("SELECT typeof(") + c.column + ")||abs(" + c.column + ") FROM foundry_candidates" + where),
            "realInf");
        const std::string error =
            "TARQ pack document value is not a finite number: " + c.key + " of candidate " + shot.candidateId;
        EXPECT_EQ(errorOf([&] { exportTo(destination, false); }), error);
        EXPECT_EQ(foundry->lastError(), error);
        EXPECT_EQ(commandOutput("ls -A " + quoted(destination.string())), "");
        EXPECT_EQ(packsTable(), table);
        exec(std::string("UPDATE foundry_candidates SET ") + c.column + "=" + before + where);
    }
    EXPECT_EQ(errorOf([&] { exportTo(destination, false); }), "");
}

TEST_F(PackExport, AStagingFolderLeftByAKilledExportIsRemovedOnlyWhenPlainlyStale) {
    const fs::path destination = out / "Packs";
    fs::create_directories(destination);
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    const std::string old = std::to_string(now - 2 * 86400);
    const std::string prefix = ".tarq-pack-" + packId + "-";
    const std::string partial = ".tarq-incoming-" + std::string(64, 'e') + "-4242";
    // A tree as a killed export leaves it: items, an audio partial, a
    // document and the partial of the next one, an empty category folder.
    const auto staging = [&](const std::string& name) {
        const fs::path folder = destination / name;
        writeFile(folder / "Loops" / "Drums" / "kick loop.wav", "RIFF");
        writeFile(folder / "Loops" / "Drums" / partial, "RI");
        writeFile(folder / "Documentation" / "MANIFEST.json", "{");
        writeFile(folder / "Documentation" / "MANIFEST.csv.tarq-incoming-4242", "c");
        fs::create_directories(folder / "One-Shots" / "Claps");
        fs::create_directories(folder / "Full Recordings");
        return folder;
    };
    const auto age = [&](const fs::path& path) {
        shell("find " + quoted(path.string()) + " -exec touch -h -d @" + old + " {} +");
    };
    const fs::path outside = dir / "outside.wav";
    writeFile(outside, "keep me");
    age(outside);

    struct Kept {
        const char* what;
        std::string name;
        std::function<void(const fs::path&)> spoil;
        const char* fresh = nullptr; // an entry changed again after the ageing
    };
    const std::vector<Kept> kept = {
        {"recent name", prefix + "4242-" + std::to_string(now - 60), [](const fs::path&) {}},
        {"recently changed entry", prefix + "4243-" + old, [](const fs::path&) {}, "Loops/Drums/kick loop.wav"},
        {"another pack", ".tarq-pack-other-4242-" + old, [](const fs::path&) {}},
        {"foreign file", prefix + "4244-" + old,
         [](const fs::path& f) { writeFile(f / "Documentation" / "notes.txt", "mine"); }},
        {"foreign folder", prefix + "4245-" + old,
         [](const fs::path& f) { fs::create_directories(f / "Loops" / "Keys"); }},
        {"file not named like an item", prefix + "4246-" + old,
         [](const fs::path& f) { writeFile(f / "Stems" / "take.aif", "x"); }},
        {"link", prefix + "4247-" + old,
         [&](const fs::path& f) { fs::create_symlink(outside, f / "Loops" / "Drums" / "snare loop.wav"); }},
        {"second hard link", prefix + "4248-" + old,
         [&](const fs::path& f) { fs::create_hard_link(outside, f / "Stems" / "outside.wav"); }},
        {"fifo", prefix + "4249-" + old,
         [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "Stems" / "p.wav").c_str(), 0600), 0); }},
        {"another owner", prefix + "4250-" + old,
         [](const fs::path& f) {
             ASSERT_EQ(::lchown((f / "Documentation" / "MANIFEST.json").c_str(), 65534, 65534), 0);
         }},
        {"suffix beyond the time", prefix + "4251-" + old + "-1", [](const fs::path&) {}},
    };
    std::vector<std::pair<fs::path, std::string>> stamps;
    for (const Kept& k : kept) {
        const fs::path folder = staging(k.name);
        fs::create_directories(folder / "Stems");
        k.spoil(folder);
        age(folder);
        if (k.fresh) shell("touch " + quoted((folder / k.fresh).string()));
        stamps.emplace_back(folder, stamp(folder));
    }
    // Not a folder at all.
    writeFile(destination / (prefix + "4252-" + old), "a file");
    age(destination / (prefix + "4252-" + old));
    const auto fileStamp = [](const fs::path& file) {
        return commandOutput("stat -c '%i %h %Y %Z %s' " + quoted(file.string()));
    };
    const std::string outsideStamp = fileStamp(outside);

    const fs::path stale = staging(prefix + "4242-" + old);
    age(stale);
    const fs::path staleEmpty = destination / (".tarq-pack-" + packId + "-1-" + old);
    fs::create_directories(staleEmpty);
    age(staleEmpty);

    EXPECT_EQ(errorOf([&] { exportTo(destination, false); }), "");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(staleEmpty));
    for (const auto& [folder, before] : stamps) EXPECT_EQ(stamp(folder), before) << folder;
    EXPECT_TRUE(fs::is_regular_file(destination / (prefix + "4252-" + old)));
    EXPECT_EQ(fileStamp(outside), outsideStamp);
    EXPECT_EQ(commandOutput("cd " + quoted(destination.string()) + " && ls -A | wc -l"),
              std::to_string(kept.size() + 2) + "\n");
    shell("cd " + quoted((destination / "Night _Pack_").string()) +
          " && sha256sum --quiet -c Documentation/SHA256SUMS.txt");
}

} // namespace

} // namespace tarq::test
