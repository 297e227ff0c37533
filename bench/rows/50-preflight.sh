# Preflight of a generated tree of 200,000 files against find(1) listing the
# same metadata, and against a short Python walk that inserts the same rows
# into SQLite in batches of 2,000.
preflight_files=${TARQ_BENCH_PREFLIGHT_FILES:-200000}
preflight_tree="$TARQ_BENCH_TMP/preflight-tree"
python3 - "$preflight_tree" "$preflight_files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
names = ['take.wav', 'loop.aif', 'song.als', 'notes.txt', 'rack.adg', 'mix.mp3', 'README', 'stem.wave']
for i in range(count):
    folder = os.path.join(root, 'project%03d' % (i // 1000 % 200), 'sub%02d' % (i // 10000))
    if i % 1000 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, '%06d-%s' % (i, names[i % len(names)])), 'wb') as f:
        f.write(b'x' * (i % 7))
PY
cat >"$TARQ_BENCH_TMP/preflight-walk.py" <<'PY'
# The same entry and entry-root rows as a preflight scan, into the same
# tables and indexes (copied from a preflight database), 2,000 per batch.
import os, sqlite3, stat, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
model = sqlite3.connect(sys.argv[3])
for (sql,) in model.execute("SELECT sql FROM sqlite_master WHERE name LIKE 'preflight%' AND sql IS NOT NULL"
                            " ORDER BY type DESC, rowid"):
    db.execute(sql)
db.execute('PRAGMA foreign_keys=ON')
root = os.path.realpath(sys.argv[2])
root_st = os.lstat(root)
db.execute("INSERT INTO preflight_scans (status, started, maximum_entries, maximum_duration_ms, stay_on_filesystem)"
           " VALUES ('running', 0, 0, 0, 1)")
scan = db.execute('SELECT max(id) FROM preflight_scans').fetchone()[0]
db.execute('INSERT INTO preflight_roots VALUES (?, ?, ?, ?, ?)', (scan, root, root_st.st_dev, root_st.st_ino, ''))
entries, links, stack = [], [], [root]
def flush():
    db.execute('BEGIN IMMEDIATE')
    db.executemany('INSERT OR IGNORE INTO preflight_entries VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', entries)
    db.executemany('INSERT OR IGNORE INTO preflight_entry_roots VALUES (?, ?, ?, ?)', links)
    db.execute('COMMIT')
    entries.clear(); links.clear()
while stack:
    with os.scandir(stack.pop()) as listing:
        for entry in listing:
            st = entry.stat(follow_symlinks=False)
            if stat.S_ISLNK(st.st_mode) or st.st_dev != root_st.st_dev:
                continue
            if stat.S_ISDIR(st.st_mode):
                if not entry.name.startswith('.'):
                    stack.append(entry.path)
            elif stat.S_ISREG(st.st_mode):
                name = entry.name
                dot = name.rfind('.')
                ext = name[dot:].lower() if dot > 0 else ''
                entries.append((scan, entry.path, st.st_dev, st.st_ino, 0, ext, name.lower(), st.st_size,
                                st.st_blocks * 512, st.st_mtime_ns, '', -1, 0.0, ''))
                links.append((scan, entry.path, root, os.path.relpath(entry.path, root)))
                if len(entries) >= 2000:
                    flush()
if entries:
    flush()
PY
rm -f "$TARQ_BENCH_TMP"/preflight*.sqlite*
# The catalogue file is in WAL mode once the front end has opened it.
sqlite3 "$TARQ_BENCH_TMP/preflight.sqlite" 'PRAGMA journal_mode=WAL' >/dev/null
# A first scan makes the model database of the Python script; then three
# paired rounds, each scan into a fresh file, medians reported.
"$TARQ_BENCH_BIN" preflight "$TARQ_BENCH_TMP/preflight.sqlite" "$preflight_tree" >/dev/null
preflight_once() {
  local db
  db=$(mktemp "$TARQ_BENCH_TMP/preflight-run.XXXXXX")
  rm -f "$db"
  sqlite3 "$db" 'PRAGMA journal_mode=WAL' >/dev/null
  bench_drop_caches
  bench_time "$1" preflight "$db" "$preflight_tree"
  rm -f "$db" "$db-wal" "$db-shm"
}
read -r preflight_ours preflight_before < <(bench_paired 3 preflight_once)
bench_drop_caches
preflight_find=$(bench_time find "$preflight_tree" -xdev -printf '%p\t%D\t%i\t%s\t%b\t%T@\n')
preflight_runs=()
for _ in 1 2 3; do
  rm -f "$TARQ_BENCH_TMP"/preflight-python.sqlite*
  sqlite3 "$TARQ_BENCH_TMP/preflight-python.sqlite" 'PRAGMA journal_mode=WAL' >/dev/null
  bench_drop_caches
  preflight_runs+=("$(bench_time python3 "$TARQ_BENCH_TMP/preflight-walk.py" "$TARQ_BENCH_TMP/preflight-python.sqlite" \
    "$preflight_tree" "$TARQ_BENCH_TMP/preflight.sqlite")")
done
preflight_python=$(bench_median "${preflight_runs[@]}")
preflight_entries=$(sqlite3 "$TARQ_BENCH_TMP/preflight.sqlite" 'SELECT entries_seen FROM preflight_scans ORDER BY id DESC LIMIT 1')
bench_row_pair "preflight scan ($preflight_entries entries)" "$preflight_ours" "$preflight_before" "find -xdev -printf" "$preflight_find"
bench_row_pair "preflight scan ($preflight_entries entries, median)" "$preflight_ours" "$preflight_before" \
  "python scandir + sqlite3" "$preflight_python"
awk -v n="$preflight_entries" -v a="$preflight_ours" -v b="$preflight_find" -v c="$preflight_python" 'BEGIN {
  printf "  entries/s: preflight %.0f, find %.0f, python %.0f\n", n / a, n / b, n / c }'
rm -rf "$preflight_tree" "$TARQ_BENCH_TMP"/preflight*
