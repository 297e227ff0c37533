# An all-audio hashing run over 2 GiB of generated audio (64 files of 32 MiB)
# against sha256sum and openssl dgst -sha256 over the same files. The files
# are read once before each measurement, so all three hash from the page
# cache and the figures compare the hashing, not the disk.
hash_tree="$TARQ_BENCH_TMP/hash-tree"
hash_files=${TARQ_BENCH_HASH_FILES:-64}
mkdir -p "$hash_tree/Project/Audio Files"
for i in $(seq 1 "$hash_files"); do
  head -c 33554432 /dev/urandom >"$hash_tree/Project/Audio Files/take-$i.wav"
done
hash_db="$TARQ_BENCH_TMP/hash.sqlite"
rm -f "$hash_db"*
sqlite3 "$hash_db" 'PRAGMA journal_mode=WAL' >/dev/null
"$TARQ_BENCH_BIN" preflight "$hash_db" "$hash_tree" >/dev/null
hash_scan=$(sqlite3 "$hash_db" 'SELECT max(id) FROM preflight_scans')

cat "$hash_tree/Project/Audio Files/"*.wav >/dev/null
hash_ours=$(bench_time "$TARQ_BENCH_BIN" archive-hash "$hash_db" "$hash_scan")
cat "$hash_tree/Project/Audio Files/"*.wav >/dev/null
hash_openssl=$(bench_time openssl dgst -sha256 "$hash_tree/Project/Audio Files/"*.wav)
cat "$hash_tree/Project/Audio Files/"*.wav >/dev/null
hash_sha256sum=$(bench_time sha256sum "$hash_tree/Project/Audio Files/"*.wav)

# The stored digests must be sha256sum's.
hash_expected=$(cd "$hash_tree" && sha256sum "Project/Audio Files/"*.wav | awk '{ print $1 }' | sort | tr -d '\n' | sha256sum)
hash_stored=$(sqlite3 "$hash_db" "SELECT digest FROM archive_hashes WHERE scan_id=$hash_scan AND status='ok'" \
  | sort | tr -d '\n' | sha256sum)
if [ "$hash_expected" != "$hash_stored" ]; then
  echo "archive-hash: stored digests differ from sha256sum" >&2
fi
hash_count=$(sqlite3 "$hash_db" "SELECT COUNT(*) FROM archive_hashes WHERE scan_id=$hash_scan AND status='ok'")
bench_row "hash --all-audio 2 GiB ($hash_count files)" "$hash_ours" "openssl dgst -sha256" "$hash_openssl"
bench_row "hash --all-audio 2 GiB ($hash_count files)" "$hash_ours" "sha256sum" "$hash_sha256sum"
rm -rf "$hash_tree" "$hash_db"*
