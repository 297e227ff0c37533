# Indexing 2,000 new WAV files (about 2 GB) with the tool against sha256sum
# plus `sox -n stats` over the same files, then re-indexing the unchanged tree
# against find(1) listing size, time and inode. The files are read once first
# so that every command reads them from the page cache: the figures compare
# the work, not the disk.
index_files=${TARQ_BENCH_INDEX_FILES:-2000}
index_root="$TARQ_BENCH_TMP/index-tree"
index_db="$TARQ_BENCH_TMP/index.db"
index_tool="$(dirname "$TARQ_BENCH_BIN")/../Tools/tarq_library_cli"
python3 - "$index_root" "$index_files" <<'PY'
import os, struct, sys
root, count = sys.argv[1], int(sys.argv[2])
rate, channels, seconds = 44100, 2, 6
data = bytearray(os.urandom(rate * channels * 2 * seconds))
header = struct.pack('<4sI4s4sIHHIIHH4sI', b'RIFF', 36 + len(data), b'WAVE', b'fmt ', 16, 1, channels, rate,
                     rate * channels * 2, channels * 2, 16, b'data', len(data))
for i in range(count):
    folder = os.path.join(root, 'Recordings', 'session%02d' % (i // 100))
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    data[0:8] = struct.pack('<Q', i)  # every file its own content
    with open(os.path.join(folder, 'take-%04d.wav' % i), 'wb') as f:
        f.write(header)
        f.write(data)
PY
find "$index_root" -type f -exec cat {} + >/dev/null

index_first=$("$index_tool" "$index_db" index "$index_root" || true)
case "$index_first" in
  "found=$index_files original=$index_files review=0 imported=0 indexed=$index_files "*" failed=0 "*) ;;
  *) echo "index: unexpected first run: $index_first" >&2 ;;
esac
rm -f "$index_db" "$index_db-wal" "$index_db-shm"

index_seconds=$(bench_time "$index_tool" "$index_db" index "$index_root")
reference_seconds=$(bench_time bash -c 'find "$1" -type f -print0 | xargs -0 sha256sum >/dev/null &&
  find "$1" -type f -print0 | xargs -0 -I{} sox {} -n stats 2>/dev/null' bench "$index_root")
bench_row "index $index_files new WAV files" "$index_seconds" "sha256sum + sox -n stats" "$reference_seconds"

bench_row "re-index $index_files unchanged files" "$(bench_time "$index_tool" "$index_db" index "$index_root")" \
  "find -printf '%s %T@ %i'" "$(bench_time find "$index_root" -type f -printf '%s %T@ %i\n')"

# short_files ROOT FIRST COUNT FOLDERS: files FIRST to FIRST+COUNT-1, each
# 0.1 s of mono noise with content of its own, spread over FOLDERS folders.
short_files() {
  python3 - "$@" <<'PY'
import os, struct, sys
root, first, count, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rate, frames = 44100, 4410
data = bytearray(os.urandom(frames * 2))
header = struct.pack('<4sI4s4sIHHIIHH4sI', b'RIFF', 36 + len(data), b'WAVE', b'fmt ', 16, 1, 1, rate, rate * 2, 2,
                     16, b'data', len(data))
for i in range(first, first + count):
    folder = os.path.join(root, 'Recordings', 'session%03d' % (i % folders))
    os.makedirs(folder, exist_ok=True)
    data[0:8] = struct.pack('<Q', i)
    with open(os.path.join(folder, 'take-%05d.wav' % i), 'wb') as f:
        f.write(header)
        f.write(data)
PY
}

# Re-index of a larger unchanged tree of short files in 200 folders: the
# medians of five paired runs of this tree's tool and the one built before,
# each on its own catalogue, against find(1).
reindex_files=${TARQ_BENCH_REINDEX_FILES:-20000}
reindex_root="$TARQ_BENCH_TMP/reindex-tree"
short_files "$reindex_root" 0 "$reindex_files" 200
reindex_once() {
  local db="$TARQ_BENCH_TMP/reindex-$(echo "$1" | md5sum | cut -c1-8).db"
  if [ ! -e "$db" ]; then
    local first
    first=$("$(bench_tool_of "$1")" "$db" index "$reindex_root" || true)
    case "$first" in
      *" indexed=$reindex_files "*) ;;
      *) echo "re-index: unexpected first run: $first" >&2 ;;
    esac
  fi
  bench_time "$(bench_tool_of "$1")" "$db" index "$reindex_root"
}
read -r reindex_after reindex_before < <(bench_paired 5 reindex_once)
reindex_find=()
for _ in 1 2 3 4 5; do reindex_find+=("$(bench_time find "$reindex_root" -type f -printf '%s %T@ %i\n')"); done
bench_row_pair "re-index $reindex_files unchanged files (median)" "$reindex_after" "$reindex_before" \
  "find -printf '%s %T@ %i'" "$(bench_median "${reindex_find[@]}")"

# Pages written per new file: 200 more short files indexed into each tool's
# catalogue while a reader holds a snapshot, so that no checkpoint resets the
# WAL and its frames are exactly the pages the run wrote; and the pwrite calls
# of that run where strace is there. Counts, not times: a loaded machine does
# not change them.
pages_files=200
short_files "$reindex_root" "$reindex_files" "$pages_files" 200
pages_once() {
  local db="$TARQ_BENCH_TMP/reindex-$(echo "$1" | md5sum | cut -c1-8).db"
  python3 - "$(bench_tool_of "$1")" "$db" "$reindex_root" "$pages_files" <<'PY'
import os, shutil, sqlite3, subprocess, sys, tempfile
tool, db, root, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
hold = sqlite3.connect(db, isolation_level=None)
hold.execute('BEGIN')
hold.execute('SELECT count(*) FROM sources').fetchone()
command = [tool, db, 'index', root]
trace = tempfile.mktemp()
if shutil.which('strace'):
    command = ['strace', '-f', '-c', '-e', 'trace=pwrite64', '-o', trace] + command
subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
page = hold.execute('PRAGMA page_size').fetchone()[0]
with open(db + '-wal', 'rb') as f:
    wal = f.read()
hold.execute('COMMIT')
hold.close()
frames, offset = 0, 32
while offset + 24 + page <= len(wal) and wal[offset + 8:offset + 16] == wal[16:24]:
    frames += 1
    offset += 24 + page
calls = '-'
if os.path.exists(trace):
    for line in open(trace):
        if line.split()[-1:] == ['pwrite64']:
            calls = '%.1f' % (int(line.split()[3]) / count)
    os.unlink(trace)
print('%.1f %s' % (frames / count, calls))
PY
}
read -r pages_after pwrites_after < <(pages_once "$TARQ_BENCH_BIN")
printf '  pages (WAL frames) per new file: %s, pwrite calls per file: %s\n' "$pages_after" "$pwrites_after"
if [ -n "$TARQ_BENCH_BEFORE_BIN" ]; then
  read -r pages_before pwrites_before < <(pages_once "$TARQ_BENCH_BEFORE_BIN")
  printf '  before: pages (WAL frames) per new file: %s, pwrite calls per file: %s\n' "$pages_before" "$pwrites_before"
fi
rm -rf "$reindex_root" "$TARQ_BENCH_TMP"/reindex-*.db*

# Everything a fresh index of 5,000 short files writes, the log and the
# checkpoints' copies into the file together: pwrite calls and syncs per file.
writes_files=5000
writes_root="$TARQ_BENCH_TMP/writes-tree"
short_files "$writes_root" 0 "$writes_files" 50
writes_once() {
  local db="$TARQ_BENCH_TMP/writes.db" trace="$TARQ_BENCH_TMP/writes.strace"
  rm -f "$db" "$db-wal" "$db-shm"
  strace -f -c -e trace=pwrite64,fdatasync,fsync -o "$trace" "$(bench_tool_of "$1")" "$db" index "$writes_root" >/dev/null 2>&1
  awk -v n="$writes_files" '$NF == "pwrite64" { w = $4 } $NF == "fdatasync" || $NF == "fsync" { s += $4 }
    END { printf "%.1f %.3f\n", w / n, s / n }' "$trace"
  rm -f "$db" "$db-wal" "$db-shm" "$trace"
}
# Each run is waited for whole: read from a process substitution returns at
# the figures, while the run's clean-up still goes on beside the next run,
# whose trace and catalogue it would remove.
if command -v strace >/dev/null; then
  read -r writes_after syncs_after <<<"$(writes_once "$TARQ_BENCH_BIN")"
  printf '  fresh index of %s short files: pwrite calls per file %s, syncs per file %s\n' "$writes_files" "$writes_after" "$syncs_after"
  if [ -n "$TARQ_BENCH_BEFORE_BIN" ]; then
    read -r writes_before syncs_before <<<"$(writes_once "$TARQ_BENCH_BEFORE_BIN")"
    printf '  before: pwrite calls per file %s, syncs per file %s\n' "$writes_before" "$syncs_before"
  fi
fi
rm -rf "$writes_root"

awk -v n="$index_files" -v a="$index_seconds" -v b="$reference_seconds" -v c="$reindex_after" -v d="$(bench_median "${reindex_find[@]}")" \
  'function rate(s) { return s > 0 ? sprintf("%.0f", n / s) : "n/a" }
   BEGIN { printf "  files/s: index %s, sha256sum + sox %s, re-index %s, find %s\n", rate(a), rate(b), rate(c), rate(d) }'
rm -rf "$index_root" "$index_db" "$index_db-wal" "$index_db-shm"
