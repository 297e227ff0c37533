# One analysis pass (levels, active region, crossings, envelopes, waveform and
# tempo) over about 330 MB of 16-bit stereo noise, against sox measuring the
# same file's level statistics. The file is read once first so both sides
# start from the page cache.
analysis_input="$TARQ_BENCH_TMP/analysis-s16.wav"
head -c 330000000 /dev/urandom | sox -t raw -r 48000 -c 2 -e signed -b 16 - "$analysis_input" vol 0.5
cat "$analysis_input" >/dev/null

ours_seconds=$(bench_time "$TARQ_BENCH_BIN" analysis "$analysis_input")
sox_seconds=$(bench_time sox "$analysis_input" -n stats)
bench_row "analyzeAudioFile ${analysis_input##*/}" "$ours_seconds" "sox -n stats" "$sox_seconds"
rm -f "$analysis_input"
