// The foundry file: a new file's layout, a second open that changes nothing,
// an older file brought up to date with every row kept, and the triggers
// that count changes of imported assets. Checked with the sqlite3 shell and
// Python's sqlite3 module.

#include "FoundryTestSupport.h"

namespace tarq::test {

namespace {

// Feeds the commands through standard input, so dot commands such as .schema work as well as SQL.
// printf ends the text with a newline and leaves backslashes as they are. In the shell's default
// output columns are parted by | and rows end in a newline, which is why expected values look like
// "1|0\n".
std::string sqliteShell(const fs::path& database, const std::string& commands) {
    return shell("printf '%s\\n' " + quoted(commands) + " | sqlite3 " + quoted(database.string()));
}

// Tables, named indexes and triggers as Python sees them, one per line.
std::string layoutOf(const fs::path& database) {
    // The name filter leaves out the indexes SQLite makes by itself for UNIQUE and PRIMARY KEY,
    // whose names start with sqlite_. Names are sorted, so the order in which objects were made
    // does not matter: a migrated file can give the same text as a new one.
    return python("import sqlite3\n"
                  "db = sqlite3.connect(" +
                  quoted(database.string()) +
                  ".replace(\"'\", \"\"))\n"
                  "for t in ('table', 'index', 'trigger'):\n"
                  "    names = [r[0] for r in db.execute(\"SELECT name FROM sqlite_master WHERE type=? AND name NOT "
                  "LIKE 'sqlite_%' ORDER BY name\", (t,))]\n"
                  "    print(t, len(names), ' '.join(names))\n");
}

// Compared with both a new file and a migrated one. A table, index or trigger added to the schema
// has to be entered here in sorted place, with the count at the start of its line raised.
const char* expectedLayout =
    "table 19 foundry_analysis_features foundry_archive_asset_state foundry_archive_imports "
    "foundry_archive_project_imports foundry_assets foundry_candidate_order foundry_candidates foundry_edit_recipes "
    "foundry_jobs foundry_pack_curation_decisions foundry_pack_items foundry_pack_reviews foundry_packs "
    "foundry_project_counts foundry_project_sessions foundry_rendered_assets foundry_rights_decisions "
    "foundry_schema_metadata foundry_source_roots\n"
    "index 15 foundry_archive_import_lookup_idx foundry_assets_digest_idx foundry_assets_project_idx "
    "foundry_candidate_order_project_idx foundry_candidate_order_state_idx foundry_candidates_asset_idx "
    "foundry_candidates_order_idx foundry_candidates_state_idx foundry_candidates_state_order_idx "
    "foundry_jobs_state_idx foundry_pack_curation_pack_idx foundry_pack_items_pack_idx foundry_pack_reviews_pack_idx "
    "foundry_project_counts_order_idx foundry_project_sessions_name_idx\n"
    "trigger 15 foundry_archive_asset_delete foundry_archive_asset_insert foundry_archive_asset_update "
    "foundry_candidate_order_asset_delete foundry_candidate_order_asset_insert foundry_candidate_order_asset_update "
    "foundry_candidate_order_delete foundry_candidate_order_insert foundry_candidate_order_update "
    "foundry_project_counts_add foundry_project_counts_move foundry_project_counts_remove "
    "foundry_project_counts_session_delete foundry_project_counts_session_insert "
    "foundry_project_counts_session_update\n";

// The counter the asset triggers raise, as text. It lives in the single row with id 1 and is
// compared as a string.
std::string revision(const fs::path& database) {
    return scalar(database, "SELECT revision FROM foundry_archive_asset_state WHERE id=1");
}

} // namespace

TEST(FoundrySchema, NewFileLayoutAndASecondOpenChangesNothing) {
    CanonicalDir dir;
    // Neither parent folder exists yet, so the open has to make both before SQLite can create the
    // file.
    const fs::path file = dir / "nested" / "folders" / "foundry.sqlite";
    {
        // The inner scope closes the foundry before other programs look at the file, so what they
        // see is what was stored, not the state of an open handle.
        tarq::SampleFoundry foundry(file.string());
        ASSERT_TRUE(foundry.valid()) << foundry.lastError();
        EXPECT_EQ(foundry.lastError(), "");
    }
    EXPECT_EQ(layoutOf(file), expectedLayout);
    EXPECT_EQ(sqliteShell(file, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(sqliteShell(file, "SELECT key, value FROM foundry_schema_metadata;"), "schema_version|13\n");
    EXPECT_EQ(sqliteShell(file, "SELECT id, revision FROM foundry_archive_asset_state;"), "1|0\n");
    // The current trigger carries its WHEN clause verbatim, and no detection
    // of an older layout fires on this file's own texts.
    EXPECT_NE(scalar(file, "SELECT sql FROM sqlite_master WHERE name='foundry_archive_asset_update'")
                  .find("WHEN OLD.source_path IS NOT NEW.source_path"),
              std::string::npos);
    // The two texts are the unique keys of older layouts. Automatic indexes have a NULL sql, for
    // which instr gives NULL, and the WHERE clause drops them from the count.
    EXPECT_EQ(scalar(file, "SELECT count(*) FROM sqlite_master WHERE "
                           "instr(sql,'UNIQUE(asset_id,candidate_type,start_frame,end_frame)') OR "
                           "instr(sql,'UNIQUE(response_digest,candidate_id)')"),
              "0");

    // The schema text shows a table made again with other wording, and the dump prints the rows
    // too, so a rewritten value would show even where the layout stayed the same.
    const std::string before = sqliteShell(file, ".schema");
    const std::string dump = sqliteShell(file, ".dump");
    {
        tarq::SampleFoundry again(file.string());
        ASSERT_TRUE(again.valid()) << again.lastError();
    }
    EXPECT_EQ(sqliteShell(file, ".schema"), before);
    EXPECT_EQ(sqliteShell(file, ".dump"), dump);
}

// An open of a current file only reads it, so another connection's write
// lock does not hold it up; a file that lacks anything the set-up makes (an
// index, a trigger, a column, a row, the version) gets it at its next open.
TEST(FoundrySchema, AnOpenWritesOnlyWhatTheFileLacks) {
    CanonicalDir dir;
    const fs::path file = dir / "foundry.sqlite";
    {
        tarq::SampleFoundry created(file.string());
        ASSERT_TRUE(created.valid()) << created.lastError();
    }
    // Gathers what the set-up is answerable for: object names, columns, the version, the counter
    // row and the form of one trigger. The last query is needed because a trigger replaced under
    // its own name would look unchanged in the list of names.
    const auto contents = [&] {
        return sqliteShell(file, "SELECT type||' '||name FROM sqlite_master ORDER BY type,name;"
                                 "SELECT group_concat(m.name||'.'||p.name,' ') FROM sqlite_master m "
                                 "JOIN pragma_table_info(m.name) p WHERE m.type='table' ORDER BY m.name,p.cid;"
                                 "SELECT key||'='||value FROM foundry_schema_metadata;"
                                 "SELECT id||':'||revision FROM foundry_archive_asset_state;"
                                 "SELECT instr(sql,'WHEN OLD.source_path IS NOT NEW.source_path')>0 FROM "
                                 "sqlite_master WHERE name='foundry_archive_asset_update';");
    };
    const std::string current = contents();
    // Opens the foundry while another connection holds the write lock, and tells how that went. In
    // WAL mode a reader is not held up by a writer, so "valid after 0 pauses" means that the open
    // did not have to wait for the write lock. The lock is released before returning, so the
    // caller can open the file normally next.
    const auto openUnderAnotherLock = [&] {
        tarq::platform::Database other(file.string(), SQLITE_OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        // The counting environment has to be in place before the foundry is made, because the
        // waits of interest happen inside its constructor.
        InstantLockWaits waits;
        const tarq::platform::ScopedEnv scoped(waits);
        const tarq::SampleFoundry foundry(file.string());
        const std::string seen = foundry.valid() ? "valid" : foundry.lastError();
        other.exec("ROLLBACK");
        return seen + " after " + std::to_string(waits.pauses) + " pauses";
    };
    EXPECT_EQ(openUnderAnotherLock(), "valid after 0 pauses");

    // Each entry takes away one thing. The trigger made again without its WHEN clause keeps its
    // name, so the open has to look at its text to notice. A version of 12 and a missing version
    // row are both taken as a file to bring up to date, not as one to refuse.
    const char* losses[] = {
        "DROP INDEX foundry_jobs_state_idx;",
        "DROP INDEX foundry_archive_import_lookup_idx;",
        "DROP INDEX foundry_candidate_order_state_idx;",
        "DROP TRIGGER foundry_project_counts_add;",
        "ALTER TABLE foundry_jobs DROP COLUMN analysis_run;",
        ("DROP TRIGGER foundry_archive_asset_update; CREATE TRIGGER foundry_archive_asset_update AFTER UPDATE ON "
         "foundry_assets BEGIN UPDATE foundry_archive_asset_state SET revision=revision+1 WHERE id=1; END;"),
        "DELETE FROM foundry_archive_asset_state;",
        "UPDATE foundry_schema_metadata SET value='12';",
        "DELETE FROM foundry_schema_metadata;",
    };
    // What an open reports when it has something to write and the lock stays held: it pauses up to
    // the bound and then passes on SQLite's message.
    const std::string waitedOut = "database is locked after " + std::to_string(InstantLockWaits::bound) + " pauses";
    // All losses run on the same file. This works because each round ends with the file mended, so
    // the next one starts from the full layout again.
    for (const char* loss : losses) {
        SCOPED_TRACE(loss);
        executeSql(file, loss);
        // The loss makes the open want the write lock, which it cannot get. The failed open must
        // leave the loss in place for the next, unhindered open to mend.
        EXPECT_EQ(openUnderAnotherLock(), waitedOut);
        {
            tarq::SampleFoundry mended(file.string());
            ASSERT_TRUE(mended.valid()) << mended.lastError();
        }
        // The mended file must match the first one in full, which also shows that nothing was
        // added twice or left out.
        EXPECT_EQ(contents(), current);
        // Opening under the lock again shows that the mending is complete: had the open still
        // found something to write, it would have waited.
        EXPECT_EQ(openUnderAnotherLock(), "valid after 0 pauses");
    }
}

// The revision tells whether imported assets changed in a way that matters to their identity.
// Changes to working columns such as status must leave it alone, or ordinary progress would look
// like a changed archive.
TEST(FoundrySchema, TriggersCountOnlyIdentityChangesOfAssets) {
    CanonicalDir dir;
    const fs::path file = dir / "foundry.sqlite";
    {
        tarq::SampleFoundry foundry(file.string());
        ASSERT_TRUE(foundry.valid());
    }
    // The root goes in first because both assets name it as their root_id.
    executeSql(file, "INSERT INTO foundry_source_roots(id,display_name,path,volume_uuid,role,read_only,"
                     "active,online,trust_label,last_seen) VALUES('r','r','/r','U',0,1,1,1,'',0)");
    seedAssetWithJob(file, "r", "a1", 3, "hash-verified");
    seedAssetWithJob(file, "r", "a2", 3, "hash-verified");
    // Each inserted row adds one, starting from the 0 of a new file.
    EXPECT_EQ(revision(file), "2") << "two inserted assets";

    // revisionAfter is the running total after the step, not what the step adds, so a step put in
    // the middle shifts the numbers of those after it.
    struct Step {
        const char* sql;
        const char* revisionAfter;
    };
    // Starting from 2, the first two steps add nothing: one writes back the same values, the other
    // touches working columns. Setting the tempo gives 3, and setting it to 120 again stays at 3,
    // since the trigger compares old and new values. Changing two columns in one statement adds
    // one, giving 4. An upsert that meets an existing id counts as an update, not an insert, so it
    // gives 5 once its values differ. The delete gives 6.
    const Step steps[] = {
        {"UPDATE foundry_assets SET project_name=project_name, source_digest=source_digest WHERE id='a1'", "2"},
        {"UPDATE foundry_assets SET status=6, rights_state=2, size_bytes=9, error_text='e' WHERE id='a1'", "2"},
        {"UPDATE foundry_assets SET project_tempo=120 WHERE id='a1'", "3"},
        {"UPDATE foundry_assets SET project_tempo=120 WHERE id='a1'", "3"},
        {"UPDATE foundry_assets SET canonical_asset_id='a2', provenance=1 WHERE id='a1'", "4"},
        // An upsert that rewrites the same values raises nothing; one that
        // changes an identity column raises it once.
        {"INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,"
         "project_path,project_name,session_context,priority,provenance,provenance_confidence,provenance_reason,"
         "rights_state,rights_confidence,rights_reason,status,created,updated) VALUES('a2','r','/audio/a2.wav','',1,1,"
         "1,1,'/p','p','',0,0,1,'',0,1,'',0,1,1) ON CONFLICT(id) DO UPDATE SET source_digest=excluded.source_digest,"
         "project_name=excluded.project_name,updated=99",
         "4"},
        {"INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,"
         "project_path,project_name,session_context,priority,provenance,provenance_confidence,provenance_reason,"
         "rights_state,rights_confidence,rights_reason,status,created,updated) VALUES('a2','r','/audio/a2.wav','d',1,1,"
         "1,1,'/p','q','',0,0,1,'',0,1,'',0,1,1) ON CONFLICT(id) DO UPDATE SET source_digest=excluded.source_digest,"
         "project_name=excluded.project_name",
         "5"},
        {"DELETE FROM foundry_assets WHERE id='a2'", "6"},
    };
    // The steps build on one another in a single file; the statement is printed on failure to tell
    // which one went wrong.
    for (const Step& step : steps) {
        executeSql(file, step.sql);
        EXPECT_EQ(revision(file), step.revisionAfter) << step.sql;
    }
}

namespace {

// The older layout is kept as a script and run as it stands, so the migration is tested on tables
// the present code did not make. The path starts from a macro set at build time, not from the
// current folder.
std::string legacyScript() { return readFile(fs::path(TARQ_SOURCE_DIR) / "tests" / "foundry" / "legacy-schema.sql"); }

// Rows of the older layout that refer to one another.
const char* legacyRows = R"sql(
INSERT INTO foundry_source_roots(id,display_name,path,volume_uuid,role,read_only,active,online,trust_label,last_seen)
    VALUES('root1','Archive','/archive','UUID',0,1,1,1,'',5);
INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,project_path,
    project_name,session_context,priority,provenance,provenance_confidence,provenance_reason,rights_state,
    rights_confidence,rights_reason,status,created,updated)
    VALUES('asset1','root1','/archive/a.wav','d1',10,1,1,1,'/archive/p','p','',1,0,1,'r',0,1,'',8,1,1),
          ('asset2','root1','/archive/b.wav','d2',10,1,1,2,'/archive/p','p','',1,0,1,'r',0,1,'',7,1,1);
INSERT INTO foundry_jobs(asset_id,state,checkpoint,priority,attempts,analyzer_version,bytes_completed,last_error,updated)
    VALUES('asset1',8,'analysis-failed',1,3,33,77,
           'UNIQUE constraint failed: foundry_candidates.asset_id, foundry_candidates.candidate_type',9),
          ('asset2',8,'analysis-failed',1,2,33,55,'cannot open audio file: /archive/b.wav',9);
INSERT INTO foundry_archive_imports VALUES('f1',1,4,2,'af',100);
INSERT INTO foundry_candidates VALUES('cand1','asset1',1,2,100,900,0.1,0.9,2,120,0.8,'',0,0.7,0.6,0.5,0.5,0.5,
    0.5,0.5,0.5,0.5,0.5,0.5,0.5,0,0.9,0.8,'loop',33,1,2);
INSERT INTO foundry_edit_recipes VALUES('cand1','text','rd',120,880,0,0,0,120,120,0,1,0,1,1,1,1,3);
INSERT INTO foundry_rendered_assets VALUES('render1','cand1','/out/r.wav','d1','rd','fd',100,1,1,4);
INSERT INTO foundry_packs(id,name,artist,project,session,instrument,state,shareable,created,updated)
    VALUES('pack1','Pack','a','p','s','i',0,0,1,1);
INSERT INTO foundry_pack_items VALUES('item1','pack1','cand1','render1',0,5);
INSERT INTO foundry_pack_reviews VALUES('review1','pack1','cand1','resp',1,4,5,'nice','/r.tsv',6);
)sql";

} // namespace

// Takes a filled store of the older layout through one open and then checks layout, references,
// rows and unique keys in turn. The last part opens the file again, to show that a migrated file
// is accepted as current.
TEST(FoundrySchema, LegacyFileOpensIntoTheCurrentLayoutKeepingEveryRow) {
    CanonicalDir dir;
    const fs::path file = dir / "legacy.sqlite";
    // The rows follow the script in one run because several inserts name no columns and so depend
    // on the column order of the older tables.
    executeSql(file, legacyScript() + legacyRows);
    {
        tarq::SampleFoundry foundry(file.string());
        ASSERT_TRUE(foundry.valid()) << foundry.lastError();
    }
    // The same text as for a new file: after migration the two cannot be told apart by their
    // tables, named indexes and triggers.
    EXPECT_EQ(layoutOf(file), expectedLayout);
    EXPECT_EQ(sqliteShell(file, "PRAGMA journal_mode;"), "wal\n");
    // Prints one line for each row whose parent is missing, so empty output means that all
    // references survived the rebuild.
    EXPECT_EQ(sqliteShell(file, "PRAGMA foreign_key_check;"), "");
    EXPECT_EQ(scalar(file, "SELECT value FROM foundry_schema_metadata WHERE key='schema_version'"), "13");

    // Every row kept, with the columns that migrations added and filled.
    EXPECT_EQ(sqliteShell(file, "SELECT id,last_completed_scan,original_files,review_files,imported_files "
                                "FROM foundry_source_roots;"),
              "root1|0|0|0|0\n");
    EXPECT_EQ(sqliteShell(file, "SELECT id,project_tempo FROM foundry_assets ORDER BY id;"),
              "asset1|0.0\nasset2|0.0\n");
    // scan_id keeps the 4 of the old row, while asset_revision becomes -1. The counter starts at 0
    // and rises, so -1 does not match a revision it can hold.
    EXPECT_EQ(
        sqliteShell(file, "SELECT import_fingerprint,archive_key,asset_revision,scan_id FROM foundry_archive_imports;"),
        "f1||-1|4\n");
    // The old row has no context start; after the migration it equals start_frame, here 100. The
    // two measures added later come out as 0.0.
    EXPECT_EQ(sqliteShell(file, "SELECT id,asset_id,start_frame,end_frame,analyzer_version,context_start_frame,"
                                "gesture_confidence,pitch_change_semitones FROM foundry_candidates;"),
              "cand1|asset1|100|900|33|100|0.0|0.0\n");
    // The generated range is filled from the recipe's own 120 to 880, not from the candidate's
    // wider 100 to 900.
    EXPECT_EQ(sqliteShell(file, "SELECT candidate_id,start_frame,end_frame,generated_start_frame,generated_end_frame "
                                "FROM foundry_edit_recipes;"),
              "cand1|120|880|120|880\n");
    // These rows hang on the candidate or the pack. With foreign keys on, dropping a table in
    // SQLite first deletes its rows, and a cascade could take dependent rows along, so the counts
    // show that replacing the tables lost none of them.
    EXPECT_EQ(sqliteShell(file, "SELECT (SELECT count(*) FROM foundry_rendered_assets),(SELECT count(*) FROM "
                                "foundry_pack_items),(SELECT count(*) FROM foundry_pack_reviews),(SELECT id FROM "
                                "foundry_pack_reviews);"),
              "1|1|1|review1\n");
    // Only the job that failed on the old identity starts over.
    EXPECT_EQ(sqliteShell(file, "SELECT asset_id,state,checkpoint,attempts,analyzer_version,bytes_completed,last_error "
                                "FROM foundry_jobs ORDER BY asset_id;"),
              "asset1|4|candidate-identity-migrated|0|0|0|\n"
              "asset2|8|analysis-failed|2|33|55|cannot open audio file: /archive/b.wav\n");

    // The new identity admits the same region from a newer analyzer; the new
    // review identity admits one response in two packs.
    executeSql(file, "INSERT INTO foundry_candidates SELECT 'cand2',asset_id,candidate_type,state,"
                     "start_frame,end_frame,start_seconds,end_seconds,bars,bpm,bpm_confidence,musical_key,"
                     "key_confidence,score,confidence,provenance_score,ownership_score,"
                     "session_evidence_score,rhythmic_stability_score,downbeat_score,completeness_score,"
                     "seam_score,transient_tail_score,isolation_score,quality_score,duplicate_penalty,"
                     "type_confidence,usefulness_score,rationale,34,created,updated,context_start_frame,"
                     "gesture_confidence,pitch_change_semitones FROM foundry_candidates WHERE id='cand1';"
                     "INSERT INTO foundry_packs(id,name,artist,project,session,instrument,state,shareable,"
                     "created,updated) VALUES('pack2','Pack 2','a','p','s','i',0,0,1,1);"
                     "INSERT INTO foundry_pack_reviews SELECT 'review2','pack2',candidate_id,"
                     "response_digest,decision,usefulness,quality,note,response_path,created "
                     "FROM foundry_pack_reviews WHERE id='review1';");
    // cand2 repeats the asset, type and frames of cand1 and differs in the analyzer version, 34
    // against 33. The older key, which lacked the version, would refuse it. review2 likewise
    // repeats the response and candidate of review1 under another pack.
    EXPECT_EQ(scalar(file, "SELECT count(*) FROM foundry_candidates"), "2");

    // The replaced trigger counts identity changes only.
    const std::string before = revision(file);
    // The older trigger would have to be gone for this to hold: status is a working column, so the
    // revision read just before must not move.
    executeSql(file, "UPDATE foundry_assets SET status=4 WHERE id='asset2'");
    EXPECT_EQ(revision(file), before);

    // A later open rebuilds nothing.
    const std::string schema = sqliteShell(file, ".schema");
    {
        tarq::SampleFoundry again(file.string());
        ASSERT_TRUE(again.valid()) << again.lastError();
    }
    // An unchanged schema text shows that the second open took the migrated tables as current and
    // did not make them again.
    EXPECT_EQ(sqliteShell(file, ".schema"), schema);
    EXPECT_EQ(sqliteShell(file, "SELECT state,checkpoint FROM foundry_jobs WHERE asset_id='asset1';"),
              "4|candidate-identity-migrated\n");
}

// Covers two ways to end up invalid that leave the file in opposite states: a lock that stops the
// rebuild before it changes anything, and a check that fails once the rebuild is already stored.
TEST(FoundrySchema, FailuresLeaveAnInvalidHandle) {
    CanonicalDir dir;
    // A rebuild needs the write lock; another connection holding it past the
    // open's wait makes the open fail. Nothing of the rebuild stays. (A file
    // in rollback-journal mode fails at once instead: SQLite does not wait
    // for the lock its switch to WAL needs.)
    const fs::path locked = dir / "locked.sqlite";
    // The file is put in WAL mode when it is made, so the open has no mode to switch and reaches
    // the wait for the write lock.
    executeSql(locked, "PRAGMA journal_mode=WAL;" + legacyScript() + legacyRows);
    {
        tarq::platform::Database other(locked.string(), SQLITE_OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        InstantLockWaits waits;
        const tarq::platform::ScopedEnv scoped(waits);
        tarq::SampleFoundry foundry(locked.string());
        EXPECT_FALSE(foundry.valid());
        EXPECT_EQ(foundry.lastError(), "database is locked");
        // Shows that the open used up its full wait before giving up. The count is read before the
        // next call on the handle, so it covers the open alone.
        EXPECT_EQ(waits.pauses, InstantLockWaits::bound);
        // A call on an invalid handle fails with the error of the open, so a caller who did not
        // look at valid() still learns the cause.
        EXPECT_EQ(errorOf([&] {
                      foundry.registerSourceRoot("x", dir.str(), "U", tarq::SourceRootRole::Review, true, "", {});
                  }),
                  "database is locked");
        // The lock has to go before the retry below, which needs it for the rebuild.
        other.exec("ROLLBACK");
    }
    // The older unique key is still in the table's text, so the failed open left the old
    // candidates table in place.
    EXPECT_NE(scalar(locked, "SELECT sql FROM sqlite_master WHERE name='foundry_candidates'")
                  .find("UNIQUE(asset_id,candidate_type,start_frame,end_frame)"),
              std::string::npos);
    {
        // The same file opens once the lock is free: the failure belonged to that one handle and
        // did no lasting harm to the store.
        tarq::SampleFoundry retry(locked.string());
        EXPECT_TRUE(retry.valid()) << retry.lastError();
    }

    // A recipe whose candidate is missing fails the check after the rebuild,
    // which stays committed.
    const fs::path orphan = dir / "orphan.sqlite";
    // Foreign keys are switched off for this insert because no candidate has the id ghost; with
    // them on, SQLite would refuse the recipe and there would be nothing for the later check to
    // find.
    executeSql(orphan, legacyScript() + legacyRows +
                           "PRAGMA foreign_keys=OFF; INSERT INTO foundry_edit_recipes VALUES('ghost','t',"
                           "'rd',0,10,0,0,0,0,0,0,1,0,0,1,1,0,1);");
    tarq::SampleFoundry foundry(orphan.string());
    EXPECT_FALSE(foundry.valid());
    EXPECT_EQ(foundry.lastError(), "TARQ Foundry candidate identity migration failed foreign-key verification");
    // A unique key ending in analyzer_version belongs to the new layout. Finding it here shows
    // that the rebuild was stored even though the handle is invalid.
    EXPECT_EQ(scalar(orphan, "SELECT instr(sql,'analyzer_version)') > 0 FROM sqlite_master "
                             "WHERE name='foundry_candidates'"),
              "1");
}

// The set-up is one transaction: a step that fails fails the open with
// SQLite's message and leaves the file as it was, with no column added, no
// table made and no older layout rebuilt before it. The conflicting objects
// are made with the sqlite3 shell.
TEST(FoundrySchema, AFailingStepLeavesTheFileAsItWas) {
    CanonicalDir dir;
    struct Case {
        const char* name;
        std::string sql;
        const char* error;
    };
    // The messages tell which step stopped the set-up. In the first case it is a trigger on
    // foundry_assets, which is a view here; in the second it is an index on
    // foundry_project_counts. The second also starts from an older layout, so a rebuild done
    // earlier in the same open would have to be undone.
    const Case cases[] = {
        {"a new file with a view named like a table", "CREATE VIEW foundry_assets AS SELECT 1 AS id;",
         "cannot create AFTER trigger on view: foundry_assets"},
        {"an older file with a view named like a listing table",
         legacyScript() + legacyRows + "CREATE VIEW foundry_project_counts AS SELECT 1 AS project_key;",
         "views may not be indexed"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / ("case-" + std::to_string(++number) + ".sqlite");
        // Switching to WAL rewrites the file's header and cannot be part of a transaction. Doing
        // it beforehand leaves the digest to show just what the set-up itself changed.
        sqliteShell(file, "PRAGMA journal_mode=WAL;\n" + c.sql);
        // Taken after the shell has ended: the last connection to close moves the write-ahead log
        // into the main file, so the digest covers all the content.
        const std::string digest = sha256sum(file);
        const std::string schema = sqliteShell(file, ".schema");
        {
            // The handle is closed before the checks below. Changes left in the write-ahead log
            // would then be moved into the main file, where the digest can show them.
            tarq::SampleFoundry foundry(file.string());
            EXPECT_FALSE(foundry.valid());
            EXPECT_EQ(foundry.lastError(), c.error);
        }
        EXPECT_EQ(sqliteShell(file, ".schema"), schema);
        // Stricter than the schema text above, since it would also catch a changed row or header.
        EXPECT_EQ(sha256sum(file), digest);
    }
}

// A file of a later version, or one whose tables lack a column that no
// migration adds, is refused as it is: not a byte of the file changes, not
// even its journal mode, and a second open refuses it the same way. Each is
// made from a current store with the sqlite3 shell.
TEST(FoundrySchema, AStoreOfALaterVersionOrLackingAColumnIsRefusedAsItIs) {
    CanonicalDir dir;
    // The version is named in the message along with the build's own 13, so the user can tell a
    // newer file from a damaged one.
    const std::string newer = "TARQ Foundry database schema version 14 is newer than this build's 13";
    const std::string noRationale = "TARQ Foundry database is damaged: table foundry_candidates lacks column rationale";
    struct Case {
        const char* name;
        const char* sql;
        std::string error;
    };
    // The cases also fix the order of the checks. A file that is both newer and short of a column
    // is reported as newer, since a later version may have dropped that column on purpose. The
    // text 13.1 is not cut down to 13 and accepted. In the rollback-journal cases a switch to WAL
    // made before the checks would change the digest. In the last case analysis_run could be
    // added, but the missing artist column has to stop the open first.
    const Case cases[] = {
        {"a later version", "UPDATE foundry_schema_metadata SET value='14';", newer},
        {"a later version in rollback-journal mode",
         "PRAGMA journal_mode=DELETE; UPDATE foundry_schema_metadata SET value='14';", newer},
        {"a later version that lacks a column too",
         "UPDATE foundry_schema_metadata SET value='14'; ALTER TABLE foundry_candidates DROP COLUMN rationale;", newer},
        {"a version no build wrote", "UPDATE foundry_schema_metadata SET value='13.1';",
         "TARQ Foundry database schema version \"13.1\" is not one this build knows"},
        {"a column no migration adds", "ALTER TABLE foundry_candidates DROP COLUMN rationale;", noRationale},
        {"a column no migration adds, in rollback-journal mode",
         "PRAGMA journal_mode=DELETE; ALTER TABLE foundry_candidates DROP COLUMN rationale;", noRationale},
        // Its index and the triggers that name the column keep it from
        // being dropped: the table is made again without it.
        {"a column of a listing table",
         "DROP TABLE foundry_project_counts; CREATE TABLE foundry_project_counts (project_key TEXT PRIMARY KEY, "
         "name TEXT NOT NULL, sessions INTEGER NOT NULL, active INTEGER NOT NULL, approved INTEGER NOT NULL, "
         "rejected INTEGER NOT NULL) WITHOUT ROWID;",
         "TARQ Foundry database is damaged: table foundry_project_counts lacks column review"},
        // The column a migration adds is not added either.
        {"one column a migration adds and one it does not",
         "ALTER TABLE foundry_jobs DROP COLUMN analysis_run; ALTER TABLE foundry_packs DROP COLUMN artist;",
         "TARQ Foundry database is damaged: table foundry_packs lacks column artist"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own for each case, so the damage done by one does not reach the next.
        const fs::path file = dir / ("case-" + std::to_string(++number) + ".sqlite");
        {
            // The store is made by the foundry and closed again, which leaves it complete and
            // current; the case's script is then the one difference from a good file.
            tarq::SampleFoundry created(file.string());
            ASSERT_TRUE(created.valid()) << created.lastError();
        }
        sqliteShell(file, c.sql);
        // Taken after the damage, so it stands for the file as the refusing open finds it.
        const std::string digest = sha256sum(file);
        // The second round would give another message, or open, if the first had mended or altered
        // something on its way to refusing.
        for (int open = 0; open < 2; ++open) {
            {
                const tarq::SampleFoundry foundry(file.string());
                EXPECT_FALSE(foundry.valid());
                EXPECT_EQ(foundry.lastError(), c.error);
            }
            // Compared in both rounds, after the handle is closed, so writes delayed until closing
            // would be noticed too.
            EXPECT_EQ(sha256sum(file), digest);
        }
    }
}

} // namespace tarq::test
