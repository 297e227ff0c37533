# Sealed export of a pack of 50 rendered items (about 500 MB of float WAVs):
# each copied through a verified partial, measured, the tree proved twice,
# against cp -r of the renders followed by sync and sha256sum -c of the
# copies.
pack_items=${TARQ_BENCH_PACK_ITEMS:-50}
pack_mib=${TARQ_BENCH_PACK_MIB:-10}
pack_work="$TARQ_BENCH_TMP/pack-export"
rm -rf "$pack_work"
"$TARQ_BENCH_BIN" pack-export-setup "$pack_work" "$pack_items" "$pack_mib"
(cd "$pack_work/out/Rendered" && sha256sum -- * >"$pack_work/reference.sums")
bench_drop_caches
pack_ours=$(bench_time "$TARQ_BENCH_BIN" pack-export "$pack_work")
bench_drop_caches
pack_reference=$(bench_time bash -c 'cp -r "$1/out/Rendered" "$1/copies" && sync && cd "$1/copies" && sha256sum --quiet -c "$1/reference.sums"' \
  pack-reference "$pack_work")
bench_row "exportPack ($pack_items items, $((pack_items * pack_mib)) MiB)" "$pack_ours" \
  "cp -r + sync + sha256sum -c" "$pack_reference"
rm -rf "$pack_work"
