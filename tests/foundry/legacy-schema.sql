-- An older foundry layout: the candidate identity without the analyzer
-- version, recipes without the generated frames, candidates without the three
-- late columns, imports without archive_key and asset_revision, roots and
-- assets without their later columns, the update trigger without WHEN, and
-- reviews keyed without the pack. Read by the foundry tests and the bench.
PRAGMA foreign_keys=ON;
CREATE TABLE foundry_schema_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO foundry_schema_metadata VALUES('schema_version','7');
CREATE TABLE foundry_source_roots (
    id TEXT PRIMARY KEY, display_name TEXT NOT NULL, path TEXT UNIQUE NOT NULL, volume_uuid TEXT NOT NULL,
    role INTEGER NOT NULL, read_only INTEGER NOT NULL, active INTEGER NOT NULL, online INTEGER NOT NULL,
    trust_label TEXT NOT NULL, security_bookmark BLOB NOT NULL DEFAULT X'', last_seen INTEGER NOT NULL,
    discovered_files INTEGER NOT NULL DEFAULT 0, hashed_files INTEGER NOT NULL DEFAULT 0,
    analyzed_files INTEGER NOT NULL DEFAULT 0, candidate_count INTEGER NOT NULL DEFAULT 0,
    failures INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '');
CREATE TABLE foundry_assets (
    id TEXT PRIMARY KEY, root_id TEXT NOT NULL REFERENCES foundry_source_roots(id),
    source_path TEXT UNIQUE NOT NULL, source_digest TEXT NOT NULL, size_bytes INTEGER NOT NULL,
    modified_ns INTEGER NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL,
    changed_ns INTEGER NOT NULL DEFAULT 0, project_path TEXT NOT NULL, project_name TEXT NOT NULL,
    session_context TEXT NOT NULL, track_name TEXT NOT NULL DEFAULT '', clip_name TEXT NOT NULL DEFAULT '',
    priority INTEGER NOT NULL, provenance INTEGER NOT NULL, provenance_confidence REAL NOT NULL,
    provenance_reason TEXT NOT NULL, rights_state INTEGER NOT NULL, rights_confidence REAL NOT NULL,
    rights_reason TEXT NOT NULL, canonical_asset_id TEXT NOT NULL DEFAULT '', status INTEGER NOT NULL,
    error_text TEXT NOT NULL DEFAULT '', analyzer_version INTEGER NOT NULL DEFAULT 0,
    created INTEGER NOT NULL, updated INTEGER NOT NULL);
CREATE TABLE foundry_jobs (
    asset_id TEXT PRIMARY KEY REFERENCES foundry_assets(id) ON DELETE CASCADE, state INTEGER NOT NULL,
    checkpoint TEXT NOT NULL, priority INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
    analyzer_version INTEGER NOT NULL DEFAULT 0, bytes_completed INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT '', updated INTEGER NOT NULL);
CREATE TABLE foundry_archive_imports (
    import_fingerprint TEXT NOT NULL, policy_version INTEGER NOT NULL, scan_id INTEGER NOT NULL,
    project_count INTEGER NOT NULL, asset_fingerprint TEXT NOT NULL, completed_at INTEGER NOT NULL,
    PRIMARY KEY(import_fingerprint,policy_version));
CREATE TABLE foundry_archive_asset_state (id INTEGER PRIMARY KEY CHECK(id=1), revision INTEGER NOT NULL);
INSERT INTO foundry_archive_asset_state VALUES(1,0);
CREATE TRIGGER foundry_archive_asset_insert AFTER INSERT ON foundry_assets
BEGIN UPDATE foundry_archive_asset_state SET revision=revision+1 WHERE id=1; END;
CREATE TRIGGER foundry_archive_asset_update AFTER UPDATE ON foundry_assets
BEGIN UPDATE foundry_archive_asset_state SET revision=revision+1 WHERE id=1; END;
CREATE TABLE foundry_candidates (
    id TEXT PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES foundry_assets(id) ON DELETE CASCADE,
    candidate_type INTEGER NOT NULL, state INTEGER NOT NULL, start_frame INTEGER NOT NULL,
    end_frame INTEGER NOT NULL, start_seconds REAL NOT NULL, end_seconds REAL NOT NULL, bars INTEGER NOT NULL,
    bpm REAL NOT NULL, bpm_confidence REAL NOT NULL, musical_key TEXT NOT NULL, key_confidence REAL NOT NULL,
    score REAL NOT NULL, confidence REAL NOT NULL, provenance_score REAL NOT NULL, ownership_score REAL NOT NULL,
    session_evidence_score REAL NOT NULL, rhythmic_stability_score REAL NOT NULL, downbeat_score REAL NOT NULL,
    completeness_score REAL NOT NULL, seam_score REAL NOT NULL, transient_tail_score REAL NOT NULL,
    isolation_score REAL NOT NULL, quality_score REAL NOT NULL, duplicate_penalty REAL NOT NULL,
    type_confidence REAL NOT NULL, usefulness_score REAL NOT NULL, rationale TEXT NOT NULL,
    analyzer_version INTEGER NOT NULL, created INTEGER NOT NULL, updated INTEGER NOT NULL,
    UNIQUE(asset_id,candidate_type,start_frame,end_frame));
CREATE TABLE foundry_edit_recipes (
    candidate_id TEXT PRIMARY KEY REFERENCES foundry_candidates(id) ON DELETE CASCADE, recipe_text TEXT NOT NULL,
    recipe_digest TEXT NOT NULL, start_frame INTEGER NOT NULL, end_frame INTEGER NOT NULL, fade_in INTEGER NOT NULL,
    fade_out INTEGER NOT NULL, gain_db REAL NOT NULL, source_bpm REAL NOT NULL, target_bpm REAL NOT NULL,
    transpose REAL NOT NULL, rate_mode INTEGER NOT NULL, snap_mode INTEGER NOT NULL, loop_enabled INTEGER NOT NULL,
    repeat_count INTEGER NOT NULL, version INTEGER NOT NULL, human_edited INTEGER NOT NULL, updated INTEGER NOT NULL);
CREATE TABLE foundry_rendered_assets (
    id TEXT PRIMARY KEY, candidate_id TEXT NOT NULL REFERENCES foundry_candidates(id), path TEXT UNIQUE NOT NULL,
    source_digest TEXT NOT NULL, recipe_digest TEXT NOT NULL, file_digest TEXT NOT NULL, size_bytes INTEGER NOT NULL,
    durable INTEGER NOT NULL, verified INTEGER NOT NULL, created INTEGER NOT NULL);
CREATE TABLE foundry_packs (
    id TEXT PRIMARY KEY, name TEXT UNIQUE NOT NULL, artist TEXT NOT NULL, project TEXT NOT NULL,
    session TEXT NOT NULL, instrument TEXT NOT NULL, state INTEGER NOT NULL, shareable INTEGER NOT NULL,
    export_path TEXT NOT NULL DEFAULT '', manifest_digest TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL,
    updated INTEGER NOT NULL);
CREATE TABLE foundry_pack_items (
    id TEXT PRIMARY KEY, pack_id TEXT NOT NULL REFERENCES foundry_packs(id) ON DELETE CASCADE,
    candidate_id TEXT NOT NULL REFERENCES foundry_candidates(id),
    rendered_asset_id TEXT NOT NULL REFERENCES foundry_rendered_assets(id), position INTEGER NOT NULL,
    created INTEGER NOT NULL, UNIQUE(pack_id,candidate_id));
CREATE TABLE foundry_pack_reviews (
    id TEXT PRIMARY KEY, pack_id TEXT NOT NULL REFERENCES foundry_packs(id) ON DELETE CASCADE,
    candidate_id TEXT NOT NULL REFERENCES foundry_candidates(id), response_digest TEXT NOT NULL,
    decision INTEGER NOT NULL, usefulness INTEGER NOT NULL CHECK(usefulness BETWEEN 1 AND 5),
    quality INTEGER NOT NULL CHECK(quality BETWEEN 1 AND 5), note TEXT NOT NULL, response_path TEXT NOT NULL,
    created INTEGER NOT NULL, UNIQUE(response_digest,candidate_id));

