# Sealed export of a pack of 50 rendered items (about 500 MB of float WAVs):
# each copied through a verified partial, measured, the tree proved twice,
# against cp -r of the renders followed by sync and sha256sum -c of the
# copies. Each run starts from a dropped page cache. The figures are medians
# of five rounds; a round runs this tree's driver, the driver built before
# when there is one (TARQ_BENCH_BEFORE), and the reference, so that the load
# of a shared machine falls on all of them alike.
pack_items=${TARQ_BENCH_PACK_ITEMS:-50}
pack_mib=${TARQ_BENCH_PACK_MIB:-10}
pack_rounds=${TARQ_BENCH_PACK_ROUNDS:-5}
pack_work="$TARQ_BENCH_TMP/pack-export"
rm -rf "$pack_work"
"$TARQ_BENCH_BIN" pack-export-setup "$pack_work" "$pack_items" "$pack_mib"
(cd "$pack_work/out/Rendered" && sha256sum -- * >"$pack_work/reference.sums")
pack_export_once() {
  rm -rf "$pack_work/out/Packs"
  bench_drop_caches
  bench_time "$1" pack-export "$pack_work"
}
pack_after=() pack_before=() pack_reference=()
for ((pack_round = 0; pack_round < pack_rounds; pack_round++)); do
  pack_after+=("$(pack_export_once "$TARQ_BENCH_BIN")")
  [ -n "$TARQ_BENCH_BEFORE_BIN" ] && pack_before+=("$(pack_export_once "$TARQ_BENCH_BEFORE_BIN")")
  rm -rf "$pack_work/copies"
  bench_drop_caches
  pack_reference+=("$(bench_time bash -c 'cp -r "$1/out/Rendered" "$1/copies" && sync && cd "$1/copies" &&
    sha256sum --quiet -c "$1/reference.sums"' pack-reference "$pack_work")")
done
bench_row_pair "exportPack ($pack_items items, $((pack_items * pack_mib)) MiB, median)" \
  "$(bench_median "${pack_after[@]}")" "$([ ${#pack_before[@]} -gt 0 ] && bench_median "${pack_before[@]}" || echo -)" \
  "cp -r + sync + sha256sum -c" "$(bench_median "${pack_reference[@]}")"
rm -rf "$pack_work"
