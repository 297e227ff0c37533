# Decoding a whole WAV or AIFF file to 32-bit float and writing it as a float
# WAV, against sox doing the same conversion. Inputs are about 330 MB of
# noise, read once first so both sides start from the page cache. Each side
# runs three times and keeps its best time: on a shared virtual machine the
# first touch of fresh memory varies by seconds from run to run.
decode_wav="$TARQ_BENCH_TMP/decode-s16.wav"
decode_aiff="$TARQ_BENCH_TMP/decode-s24.aiff"
head -c 330000000 /dev/urandom | sox -t raw -r 48000 -c 2 -e signed -b 16 - "$decode_wav"
head -c 330000000 /dev/urandom | sox -t raw -r 48000 -c 2 -e signed -b 24 - "$decode_aiff"

decode_best() {
  local best="" seconds
  for _ in 1 2 3; do
    seconds=$(bench_time "$@")
    rm -f "$TARQ_BENCH_TMP/decode-out.wav"
    best=$(awk -v a="$seconds" -v b="$best" 'BEGIN { if (b == "" || a < b) print a; else print b }')
  done
  printf '%s' "$best"
}

for decode_input in "$decode_wav" "$decode_aiff"; do
  cat "$decode_input" >/dev/null
  ours_seconds=$(decode_best "$TARQ_BENCH_BIN" decode-write "$decode_input" "$TARQ_BENCH_TMP/decode-out.wav")
  sox_seconds=$(decode_best sox "$decode_input" -e floating-point -b 32 "$TARQ_BENCH_TMP/decode-out.wav")
  bench_row "decode+write float WAV ${decode_input##*/}" "$ours_seconds" "sox -e floating-point -b 32" "$sox_seconds"
done
rm -f "$decode_wav" "$decode_aiff"
