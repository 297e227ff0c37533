# Verified copy of 2 GiB of planned audio (64 distinct files of 32 MiB) into
# an empty library, against cp -r followed by sync and sha256sum of every
# copy: the same bytes written, made durable and read back once.
copy_files=${TARQ_BENCH_COPY_FILES:-64}
copy_mib=${TARQ_BENCH_COPY_MIB:-32}
copy_archive="$TARQ_BENCH_TMP/copy-archive"
python3 - "$copy_archive" "$copy_files" "$copy_mib" <<'PY'
import os, sys
root, count, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = os.urandom(1 << 20)
for i in range(count):
    folder = os.path.join(root, 'Project %02d' % (i % 8), 'Bounces')
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'take%03d.wav' % i), 'wb') as f:
        # A distinct first block per file keeps every content distinct.
        f.write(i.to_bytes(8, 'little') + block[8:])
        for _ in range(mib - 1):
            f.write(block)
PY
rm -f "$TARQ_BENCH_TMP"/copy.sqlite*
sqlite3 "$TARQ_BENCH_TMP/copy.sqlite" 'PRAGMA journal_mode=WAL' >/dev/null
copy_plan=$("$TARQ_BENCH_BIN" copy-plan "$TARQ_BENCH_TMP/copy.sqlite" "$copy_archive" "$TARQ_BENCH_TMP/copy-library")
copy_scan=${copy_plan%% *}
mkdir -p "$TARQ_BENCH_TMP/copy-library"
bench_drop_caches
copy_ours=$(bench_time "$TARQ_BENCH_BIN" copy "$TARQ_BENCH_TMP/copy.sqlite" "$copy_scan" "$TARQ_BENCH_TMP/copy-library")
copy_done=$(sqlite3 "$TARQ_BENCH_TMP/copy.sqlite" "SELECT COUNT(*) FROM archive_copy_results WHERE status='verified'")
bench_drop_caches
copy_reference=$(bench_time bash -c 'cp -r "$1" "$2" && sync && find "$2" -type f -exec sha256sum {} + >/dev/null' \
  copy-reference "$copy_archive" "$TARQ_BENCH_TMP/copy-reference")
bench_row "verified copy ($copy_done files, $((copy_files * copy_mib)) MiB)" "$copy_ours" \
  "cp -r + sync + sha256sum" "$copy_reference"
rm -rf "$copy_archive" "$TARQ_BENCH_TMP/copy-library" "$TARQ_BENCH_TMP/copy-reference" "$TARQ_BENCH_TMP"/copy.sqlite*
