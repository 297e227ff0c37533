# Importing a 2,000-row review response for a sealed pack of 2,000 short
# renders (0.1 s stems), against a Python script that parses the same sheet
# with the same rules and writes the same review rows and candidate states
# with sqlite3 in one transaction. Both sides time themselves in-process, on
# two copies of the same foundry file.
review_count=${TARQ_BENCH_REVIEW_ROWS:-2000}
review_dir="$TARQ_BENCH_TMP/review"
rm -rf "$review_dir"
mkdir -p "$review_dir/archive" "$review_dir/out"
read -r review_pack review_export < <("$TARQ_BENCH_BIN" foundry-review-setup "$review_dir/foundry.sqlite" \
  "$review_dir/archive" "$review_dir/out" "$review_count")
python3 - "$review_export/Documentation/REVIEW_TEMPLATE.tsv" "$review_dir/response.tsv" <<'PY'
import sys
rows = open(sys.argv[1], encoding='utf-8').read().splitlines()
out = [rows[0]]
for i, row in enumerate(rows[1:]):
    f = row.split('\t')
    f[2:6] = ['keep' if i % 3 else 'Reject', str(1 + i % 5), str(1 + (i * 7) % 5), 'note %d' % i]
    out.append('\t'.join(f))
open(sys.argv[2], 'w', encoding='utf-8').write('\r\n'.join(out) + '\r\n')
PY
sqlite3 "$review_dir/foundry.sqlite" "PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
cp "$review_dir/foundry.sqlite" "$review_dir/python.sqlite"
read -r review_ours review_rows < <("$TARQ_BENCH_BIN" foundry-review-import "$review_dir/foundry.sqlite" \
  "$review_pack" "$review_dir/response.tsv")
review_reference=$(python3 - "$review_dir/python.sqlite" "$review_pack" "$review_dir/response.tsv" <<'PY'
import hashlib, sqlite3, sys, time
start = time.perf_counter()
database, pack, path = sys.argv[1:4]
text = open(path, 'rb').read()
digest = hashlib.sha256(text).hexdigest()
lines = text.decode('utf-8').split('\n')
header = 'candidate_id\trelative_path\tkeep_or_reject\tusefulness_1_to_5\tquality_1_to_5\toptional_note'
if lines[0].rstrip('\r') != header: raise SystemExit('bad header')
reviews = {}
for line in lines[1:]:
    line = line[:-1] if line.endswith('\r') else line
    if not line: continue
    f = line.split('\t')
    if len(f) != 6: raise SystemExit('six fields')
    cid = f[0].strip(' \t\r\n')
    decision = f[2].strip(' \t\r\n').lower()
    if decision not in ('keep', 'reject'): raise SystemExit('decision')
    u, q = f[3].strip(' \t\r\n'), f[4].strip(' \t\r\n')
    if u not in '12345' or q not in '12345' or len(u) != 1 or len(q) != 1: raise SystemExit('rating')
    if cid in reviews: raise SystemExit('repeat')
    reviews[cid] = (decision == 'keep', int(u), int(q), f[5].strip(' \t\r\n'))
db = sqlite3.connect(database, isolation_level=None)
now = int(time.time())
db.execute('BEGIN IMMEDIATE')
for cid in sorted(reviews):
    keep, u, q, note = reviews[cid]
    rid = hashlib.sha256(('%s|%s|%s' % (pack, digest, cid)).encode()).hexdigest()[:24]
    db.execute('INSERT INTO foundry_pack_reviews(id,pack_id,candidate_id,response_digest,decision,usefulness,quality,'
               'note,response_path,created) VALUES(?,?,?,?,?,?,?,?,?,?) '
               'ON CONFLICT(pack_id,response_digest,candidate_id) DO NOTHING',
               (rid, pack, cid, digest, int(keep), u, q, note, path, now))
    db.execute('UPDATE foundry_candidates SET state=?,updated=? WHERE id=?', (2 if keep else 3, now, cid))
db.execute('COMMIT')
print('%.4f' % (time.perf_counter() - start))
PY
)
bench_row "foundry review import ($review_rows rows)" "$review_ours" "python3 csv rules + sqlite3, 1 txn" "$review_reference"
rm -rf "$review_dir"
