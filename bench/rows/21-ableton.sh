# Live Set reader on a large generated set (200 audio tracks of 1,000 clips)
# against decompressing and stream-parsing the same set with zcat and xmllint:
# five paired rounds of ours, (with TARQ_BENCH_BEFORE) the build before, and
# the reference, medians; a loaded machine spreads over all three alike.
ableton_dir="$TARQ_BENCH_TMP/ableton"
mkdir -p "$ableton_dir"
ableton_set="$ableton_dir/Large Set.als"
"$TARQ_BENCH_BIN" ableton-generate "$ableton_set" 200 1000
ableton_xml_mib=$(zcat "$ableton_set" | wc -c | awk '{ printf "%d", $1 / 1048576 }')
ableton_ours=() ableton_before=() ableton_ref=()
for ((ableton_round = 0; ableton_round < 5; ableton_round++)); do
  ableton_ours+=("$(bench_time "$TARQ_BENCH_BIN" ableton-inspect "$ableton_set")")
  if [ -n "$TARQ_BENCH_BEFORE_BIN" ]; then
    ableton_before+=("$(bench_time "$TARQ_BENCH_BEFORE_BIN" ableton-inspect "$ableton_set")")
  fi
  ableton_ref+=("$(bench_time bash -c 'zcat "$1" | xmllint --stream --noout -' _ "$ableton_set")")
done
ableton_before_median=-
if [ -n "$TARQ_BENCH_BEFORE_BIN" ]; then
  ableton_before_median=$(bench_median "${ableton_before[@]}")
  # Both builds must find the same references and tempo.
  if [ "$("$TARQ_BENCH_BIN" ableton-inspect "$ableton_set")" != \
       "$("$TARQ_BENCH_BEFORE_BIN" ableton-inspect "$ableton_set")" ]; then
    echo "ableton-inspect: this build and the build before disagree" >&2
  fi
fi
bench_row_pair "inspectAbletonSession ${ableton_xml_mib} MiB XML (median)" "$(bench_median "${ableton_ours[@]}")" \
  "$ableton_before_median" "zcat | xmllint --stream --noout -" "$(bench_median "${ableton_ref[@]}")"
rm -rf "$ableton_dir"
