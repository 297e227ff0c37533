# The foundry's import of one project of 10,000 verified audio files, against
# a Python sqlite3 script that reads the same archive rows and inserts the
# same asset and job rows into an identical empty foundry file in one
# transaction (no decisions, no look-ups: the floor of the work).
import_files=${TARQ_BENCH_IMPORT_FILES:-10000}
import_root="$TARQ_BENCH_TMP/import-archive"
python3 - "$import_root" "$import_files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
project = os.path.join(root, 'Song Project')
folder = os.path.join(project, 'Samples', 'Recorded')
os.makedirs(folder, exist_ok=True)
open(os.path.join(project, 'Song.als'), 'wb').write(b'not a set')
for i in range(count):
    with open(os.path.join(folder, 'take%05d.wav' % i), 'wb') as f:
        f.write(b'RIFF' + i.to_bytes(8, 'little') + bytes(52))
PY
import_db="$TARQ_BENCH_TMP/import-archive.sqlite"
rm -f "$import_db"*
import_scan=$("$TARQ_BENCH_BIN" foundry-archive "$import_db" "$import_root")
rm -f "$TARQ_BENCH_TMP"/import-ours.sqlite* "$TARQ_BENCH_TMP"/import-ref.sqlite*
"$TARQ_BENCH_BIN" foundry-init "$TARQ_BENCH_TMP/import-ours.sqlite" "$import_root"
"$TARQ_BENCH_BIN" foundry-init "$TARQ_BENCH_TMP/import-ref.sqlite" "$import_root"
import_ours=$(bench_time "$TARQ_BENCH_BIN" foundry-import "$TARQ_BENCH_TMP/import-ours.sqlite" "$import_db" \
  "$import_scan" "$import_root/Song Project")
cat >"$TARQ_BENCH_TMP/import-ref.py" <<'PY'
import hashlib, sqlite3, sys, time
foundry, archive, scan, project = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
src = sqlite3.connect('file:' + archive + '?mode=ro', uri=True)
dst = sqlite3.connect(foundry, isolation_level=None)
dst.execute('PRAGMA foreign_keys=ON')
root = dst.execute('SELECT id FROM foundry_source_roots').fetchone()[0]
rows = src.execute(
    "SELECT e.path,e.logical_bytes,e.modified_ns,e.device,e.inode,e.provenance,e.provenance_confidence,"
    "e.provenance_reason,h.digest,p.project_name FROM archive_project_audio a"
    " JOIN archive_projects p ON p.scan_id=a.scan_id AND p.project_path=a.project_path"
    " JOIN preflight_entries e ON e.scan_id=a.scan_id AND e.path=a.audio_path"
    " JOIN archive_hashes h ON h.scan_id=a.scan_id AND h.path=a.audio_path"
    " WHERE a.scan_id=? AND a.project_path=? AND e.kind=1 AND e.logical_bytes>0 AND h.status='ok'"
    " AND length(h.digest)=64 ORDER BY e.provenance, p.priority_label DESC, e.path", (scan, project))
now = int(time.time())
dst.execute('BEGIN IMMEDIATE')
for path, size, mtime, dev, ino, prov, conf, reason, digest, name in rows:
    aid = hashlib.sha256(('foundry-asset\n' + root + '\n' + path).encode()).hexdigest()[:24]
    dst.execute(
        'INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,'
        'project_path,project_name,project_tempo,session_context,priority,provenance,provenance_confidence,'
        'provenance_reason,rights_state,rights_confidence,rights_reason,canonical_asset_id,status,created,updated)'
        " VALUES(?,?,?,?,?,?,?,?,?,?,0,'',50,?,?,?,1,0.82,'lane','',3,?,?)",
        (aid, root, path, digest, size, mtime, dev, ino, project, name, prov, conf, reason, now, now))
    dst.execute("INSERT INTO foundry_jobs(asset_id,state,checkpoint,priority,updated) VALUES(?,3,'hash-verified',50,?)",
                (aid, now))
dst.execute('COMMIT')
PY
import_reference=$(bench_time python3 "$TARQ_BENCH_TMP/import-ref.py" "$TARQ_BENCH_TMP/import-ref.sqlite" "$import_db" \
  "$import_scan" "$import_root/Song Project")
import_count=$(sqlite3 "$TARQ_BENCH_TMP/import-ours.sqlite" "SELECT COUNT(*) FROM foundry_jobs")
import_ref_count=$(sqlite3 "$TARQ_BENCH_TMP/import-ref.sqlite" "SELECT COUNT(*) FROM foundry_jobs")
if [ "$import_count" != "$import_ref_count" ]; then
  echo "foundry-import: $import_count jobs against the reference's $import_ref_count" >&2
fi
bench_row "foundry import ($import_count audio rows)" "$import_ours" "python3 sqlite3 read + insert" "$import_reference"
rm -rf "$import_root" "$import_db"* "$TARQ_BENCH_TMP"/import-*
