# Opening a foundry file of 100,000 assets and candidates (seeded by SQL)
# against the same open in the sqlite3 shell: the connection settings, the
# creation script (every table, index and trigger, IF NOT EXISTS) and the
# schema version. Then the migration of the same rows in the older layout
# against the same statements run in the shell (the indexes the older file
# lacks, the added columns, the trigger and the candidate rebuild). Both sides are timed
# inside their process (.timer on for the shell).
foundry_rows=${TARQ_BENCH_FOUNDRY_ROWS:-100000}
foundry_db="$TARQ_BENCH_TMP/foundry.sqlite"
foundry_legacy="$TARQ_BENCH_TMP/foundry-legacy.sqlite"
rm -f "$TARQ_BENCH_TMP"/foundry*
"$TARQ_BENCH_BIN" foundry-open "$foundry_db" >/dev/null

# The same rows for both layouts; the current one also names the three late
# candidate columns, which have no default in a file created new.
foundry_seed() {
  echo "
INSERT INTO foundry_source_roots(id,display_name,path,volume_uuid,role,read_only,active,online,trust_label,last_seen)
  VALUES('root','Archive','/archive','UUID',0,1,1,1,'',0);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<$foundry_rows)
INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,project_path,
  project_name,session_context,priority,provenance,provenance_confidence,provenance_reason,rights_state,
  rights_confidence,rights_reason,status,created,updated)
  SELECT printf('a%08d',i),'root',printf('/archive/p%03d/t%08d.wav',i%500,i),printf('%064d',i),i,i,1,i,
  printf('/archive/p%03d',i%500),printf('Project %03d',i%500),'',i%7,0,1,'r',0,1,'',6,1,1 FROM n;
INSERT INTO foundry_jobs(asset_id,state,checkpoint,priority,attempts,analyzer_version,bytes_completed,last_error,updated)
  SELECT id,CASE WHEN inode%10=0 THEN 8 ELSE 6 END,'candidate-review',priority,1,33,size_bytes,
  CASE WHEN inode%10=0 THEN 'UNIQUE constraint failed: foundry_candidates.asset_id' ELSE '' END,1 FROM foundry_assets;
INSERT INTO foundry_candidates(id,asset_id,candidate_type,state,start_frame,end_frame,start_seconds,end_seconds,bars,
  bpm,bpm_confidence,musical_key,key_confidence,score,confidence,provenance_score,ownership_score,
  session_evidence_score,rhythmic_stability_score,downbeat_score,completeness_score,seam_score,transient_tail_score,
  isolation_score,quality_score,duplicate_penalty,type_confidence,usefulness_score,rationale,analyzer_version,
  created,updated$1)
  SELECT 'c'||substr(id,2),id,inode%4,1,0,48000,0,1,0,120,0.5,'',0,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0,
  0.5,0.5,'seeded',33,1,1$2 FROM foundry_assets;"
}
sqlite3 "$foundry_db" "$(foundry_seed ',context_start_frame,gesture_confidence,pitch_change_semitones' ',0,0,0')"
sqlite3 "$foundry_legacy" <tests/foundry/legacy-schema.sql
sqlite3 "$foundry_legacy" "$(foundry_seed '' '')"
cp "$foundry_db" "$TARQ_BENCH_TMP/foundry-shell.sqlite"
cp "$foundry_legacy" "$TARQ_BENCH_TMP/foundry-legacy-shell.sqlite"

# Sums the "Run Time: real" figures that .timer on prints.
foundry_shell_time() {
  sqlite3 "$1" 2>/dev/null | awk '/^Run Time: real/ { total += $4 } END { printf "%.3f", total }'
}

foundry_schema=$(sqlite3 "$foundry_db" .schema | sed -e 's/^CREATE TABLE /CREATE TABLE IF NOT EXISTS /' \
  -e 's/^CREATE INDEX /CREATE INDEX IF NOT EXISTS /' -e 's/^CREATE TRIGGER /CREATE TRIGGER IF NOT EXISTS /')
bench_drop_caches
foundry_open_ours=$("$TARQ_BENCH_BIN" foundry-open "$foundry_db")
bench_drop_caches
foundry_open_shell=$(printf '.timer on\nPRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;\n%s\n%s\n' \
  "BEGIN; $foundry_schema COMMIT;" \
  "INSERT INTO foundry_schema_metadata(key,value) VALUES('schema_version','13') ON CONFLICT(key) DO UPDATE SET value=excluded.value;" \
  | foundry_shell_time "$TARQ_BENCH_TMP/foundry-shell.sqlite")
bench_row "foundry open ($foundry_rows assets+candidates)" "$foundry_open_ours" "sqlite3 shell, schema script" "$foundry_open_shell"

bench_drop_caches
foundry_migrate_ours=$("$TARQ_BENCH_BIN" foundry-open "$foundry_legacy")
bench_drop_caches
foundry_migrate_shell=$(foundry_shell_time "$TARQ_BENCH_TMP/foundry-legacy-shell.sqlite" <<'SQL'
.timer on
PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;
ALTER TABLE foundry_source_roots ADD COLUMN last_completed_scan INTEGER NOT NULL DEFAULT 0;
ALTER TABLE foundry_source_roots ADD COLUMN original_files INTEGER NOT NULL DEFAULT 0;
ALTER TABLE foundry_source_roots ADD COLUMN review_files INTEGER NOT NULL DEFAULT 0;
ALTER TABLE foundry_source_roots ADD COLUMN imported_files INTEGER NOT NULL DEFAULT 0;
ALTER TABLE foundry_assets ADD COLUMN project_tempo REAL NOT NULL DEFAULT 0;
ALTER TABLE foundry_archive_imports ADD COLUMN archive_key TEXT NOT NULL DEFAULT '';
ALTER TABLE foundry_archive_imports ADD COLUMN asset_revision INTEGER NOT NULL DEFAULT -1;
CREATE INDEX IF NOT EXISTS foundry_assets_digest_idx ON foundry_assets(source_digest);
CREATE INDEX IF NOT EXISTS foundry_assets_project_idx ON foundry_assets(project_name,priority);
CREATE INDEX IF NOT EXISTS foundry_jobs_state_idx ON foundry_jobs(state,priority);
CREATE INDEX IF NOT EXISTS foundry_candidates_state_idx ON foundry_candidates(state,score);
CREATE INDEX IF NOT EXISTS foundry_candidates_asset_idx ON foundry_candidates(asset_id);
CREATE INDEX IF NOT EXISTS foundry_archive_import_lookup_idx ON
  foundry_archive_imports(archive_key,scan_id,policy_version,completed_at DESC);
DROP TRIGGER IF EXISTS foundry_archive_asset_update;
CREATE TRIGGER foundry_archive_asset_update AFTER UPDATE OF source_path,source_digest,project_path,project_name,
  project_tempo,session_context,provenance,provenance_confidence,provenance_reason,canonical_asset_id ON foundry_assets
  WHEN OLD.source_path IS NOT NEW.source_path OR OLD.source_digest IS NOT NEW.source_digest
  OR OLD.project_path IS NOT NEW.project_path OR OLD.project_name IS NOT NEW.project_name
  OR OLD.project_tempo IS NOT NEW.project_tempo OR OLD.session_context IS NOT NEW.session_context
  OR OLD.provenance IS NOT NEW.provenance OR OLD.provenance_confidence IS NOT NEW.provenance_confidence
  OR OLD.provenance_reason IS NOT NEW.provenance_reason OR OLD.canonical_asset_id IS NOT NEW.canonical_asset_id
  BEGIN UPDATE foundry_archive_asset_state SET revision=revision+1 WHERE id=1; END;
ALTER TABLE foundry_edit_recipes ADD COLUMN generated_start_frame INTEGER NOT NULL DEFAULT 0;
UPDATE foundry_edit_recipes SET generated_start_frame=start_frame;
ALTER TABLE foundry_edit_recipes ADD COLUMN generated_end_frame INTEGER NOT NULL DEFAULT 0;
UPDATE foundry_edit_recipes SET generated_end_frame=end_frame;
ALTER TABLE foundry_candidates ADD COLUMN context_start_frame INTEGER NOT NULL DEFAULT 0;
UPDATE foundry_candidates SET context_start_frame=start_frame;
ALTER TABLE foundry_candidates ADD COLUMN gesture_confidence REAL NOT NULL DEFAULT 0;
ALTER TABLE foundry_candidates ADD COLUMN pitch_change_semitones REAL NOT NULL DEFAULT 0;
PRAGMA foreign_keys=OFF;
BEGIN IMMEDIATE;
CREATE TABLE foundry_candidates_v8 (id TEXT PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES foundry_assets(id) ON DELETE CASCADE,
  candidate_type INTEGER NOT NULL, state INTEGER NOT NULL, start_frame INTEGER NOT NULL, end_frame INTEGER NOT NULL,
  start_seconds REAL NOT NULL, end_seconds REAL NOT NULL, bars INTEGER NOT NULL, bpm REAL NOT NULL,
  bpm_confidence REAL NOT NULL, musical_key TEXT NOT NULL, key_confidence REAL NOT NULL, score REAL NOT NULL,
  confidence REAL NOT NULL, provenance_score REAL NOT NULL, ownership_score REAL NOT NULL,
  session_evidence_score REAL NOT NULL, rhythmic_stability_score REAL NOT NULL, downbeat_score REAL NOT NULL,
  completeness_score REAL NOT NULL, seam_score REAL NOT NULL, transient_tail_score REAL NOT NULL,
  isolation_score REAL NOT NULL, quality_score REAL NOT NULL, duplicate_penalty REAL NOT NULL,
  type_confidence REAL NOT NULL, usefulness_score REAL NOT NULL, rationale TEXT NOT NULL,
  analyzer_version INTEGER NOT NULL, created INTEGER NOT NULL, updated INTEGER NOT NULL,
  context_start_frame INTEGER NOT NULL, gesture_confidence REAL NOT NULL, pitch_change_semitones REAL NOT NULL,
  UNIQUE(asset_id,candidate_type,start_frame,end_frame,analyzer_version));
INSERT INTO foundry_candidates_v8 SELECT * FROM foundry_candidates;
DROP TABLE foundry_candidates;
ALTER TABLE foundry_candidates_v8 RENAME TO foundry_candidates;
CREATE INDEX IF NOT EXISTS foundry_candidates_state_idx ON foundry_candidates(state,score);
CREATE INDEX IF NOT EXISTS foundry_candidates_asset_idx ON foundry_candidates(asset_id);
UPDATE foundry_jobs SET state=4,checkpoint='candidate-identity-migrated',attempts=0,analyzer_version=0,bytes_completed=0,
  last_error='' WHERE state=8 AND instr(last_error,'UNIQUE constraint failed: foundry_candidates.asset_id')=1;
COMMIT;
PRAGMA foreign_keys=ON;
PRAGMA foreign_key_check;
SQL
)
foundry_migrated=$(sqlite3 "$foundry_legacy" "SELECT count(*) FROM foundry_candidates")
if [ "$(sqlite3 "$foundry_legacy" "SELECT count(*) FROM foundry_jobs WHERE checkpoint='candidate-identity-migrated'")" \
     != "$(sqlite3 "$TARQ_BENCH_TMP/foundry-legacy-shell.sqlite" "SELECT count(*) FROM foundry_jobs WHERE checkpoint='candidate-identity-migrated'")" ]; then
  echo "foundry migration: the shell and the foundry reset different jobs" >&2
fi
bench_row "foundry migration ($foundry_migrated candidates)" "$foundry_migrate_ours" "sqlite3 shell, rebuild statements" \
  "$foundry_migrate_shell"
rm -f "$TARQ_BENCH_TMP"/foundry*
