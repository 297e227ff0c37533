# sha256File on a 1 GiB file against openssl dgst and sha256sum. The file is
# read once first so that all three hash from the page cache: the figures then
# compare the hashing, not the disk.
digest_input="$TARQ_BENCH_TMP/sha256-1gib.bin"
head -c 1073741824 /dev/urandom >"$digest_input"
cat "$digest_input" >/dev/null

ours_digest=$("$TARQ_BENCH_BIN" sha256-file "$digest_input")
reference_digest=$(sha256sum <"$digest_input" | cut -c1-64)
if [ "$ours_digest" != "$reference_digest" ]; then
  echo "sha256-file: digest differs from sha256sum ($ours_digest vs $reference_digest)" >&2
fi

ours_seconds=$(bench_time "$TARQ_BENCH_BIN" sha256-file "$digest_input")
openssl_seconds=$(bench_time openssl dgst -sha256 "$digest_input")
sha256sum_seconds=$(bench_time sha256sum "$digest_input")
bench_row "sha256File 1 GiB" "$ours_seconds" "openssl dgst -sha256" "$openssl_seconds"
bench_row "sha256File 1 GiB" "$ours_seconds" "sha256sum" "$sha256sum_seconds"
rm -f "$digest_input"
