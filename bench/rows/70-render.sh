# Render of a whole 600 s stereo 24-bit source with a gain and linear fades,
# against the same work done by tools: hash the source, convert with gain and
# fades to 32-bit float, hash the result, make it durable. Each side runs
# three times from the page cache and keeps its best time.
render_source="$TARQ_BENCH_TMP/render-src.wav"
sox -D -n -r 48000 -c 2 -e signed -b 24 "$render_source" synth 600 sine 440 sine 661 vol 0.7 2>/dev/null

render_best() {
  local best="" seconds
  for _ in 1 2 3; do
    rm -rf "$TARQ_BENCH_TMP/render-out"
    mkdir -p "$TARQ_BENCH_TMP/render-out"
    sync
    seconds=$(bench_time "$@")
    best=$(awk -v a="$seconds" -v b="$best" 'BEGIN { if (b == "" || a < b) print a; else print b }')
  done
  printf '%s' "$best"
}

cat "$render_source" >/dev/null
render_ours=$(render_best "$TARQ_BENCH_BIN" render-recipe "$render_source" "$TARQ_BENCH_TMP/render-out" -3 4800 4800)
render_reference=$(render_best bash -c 'openssl dgst -sha256 "$1" && sox -D "$1" -e floating-point -b 32 "$2" gain -3 fade t 0.1 600 0.1 && openssl dgst -sha256 "$2" && sync' \
  render-reference "$render_source" "$TARQ_BENCH_TMP/render-out/ref.wav")
bench_row "render recipe 600 s stereo 24-bit" "$render_ours" "openssl + sox gain fade + openssl + sync" "$render_reference"
rm -rf "$render_source" "$TARQ_BENCH_TMP/render-out"
