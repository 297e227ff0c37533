# Live Set reader on a large generated set (200 audio tracks of 1,000 clips)
# against decompressing and stream-parsing the same set with zcat and xmllint.
ableton_dir="$TARQ_BENCH_TMP/ableton"
mkdir -p "$ableton_dir"
ableton_set="$ableton_dir/Large Set.als"
"$TARQ_BENCH_BIN" ableton-generate "$ableton_set" 200 1000
ableton_xml_mib=$(zcat "$ableton_set" | wc -c | awk '{ printf "%d", $1 / 1048576 }')
ableton_ours=$(bench_time "$TARQ_BENCH_BIN" ableton-inspect "$ableton_set")
ableton_ref=$(bench_time bash -c 'zcat "$1" | xmllint --stream --noout -' _ "$ableton_set")
bench_row "inspectAbletonSession ${ableton_xml_mib} MiB XML" "$ableton_ours" "zcat | xmllint --stream --noout -" "$ableton_ref"
rm -rf "$ableton_dir"
