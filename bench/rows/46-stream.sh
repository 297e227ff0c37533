# Export and render of long stereo regions, which stream from the source to
# the file: the seconds and the peak resident memory of each, ours and (with
# TARQ_BENCH_BEFORE) the build before, in three paired rounds with the
# reference, medians; the reference is a chain of tools doing the same work:
# sha256sum of the source, sox converting it to 32-bit float with a gain,
# sync, sha256sum of the result. Exports of 600 s and 3,600 s; renders of
# 600 s and of 1,800 s, the longest a render may be (its limits of 30 minutes
# and of 1 GiB of decoded region refuse a 3,600 s stereo region at 48 kHz).
stream_root="$TARQ_BENCH_TMP/stream-tree"
stream_out="$TARQ_BENCH_TMP/stream-out"
stream_db="$TARQ_BENCH_TMP/stream.db"

# stream_rounds NAME OURS_COMMAND BEFORE_COMMAND REFERENCE_COMMAND: each
# command a string evaluated with BIN set to the driver; the output folder is
# emptied and synced before every run. Prints the time rows and the memory.
stream_rounds() {
  local name=$1 ours=$2 before=$3 reference=$4 i result
  local times=() rss=() before_times=() before_rss=() ref_times=() ref_rss=()
  for ((i = 0; i < 3; i++)); do
    for side in ours before reference; do
      [ "$side" = before ] && [ -z "$TARQ_BENCH_BEFORE_BIN" ] && continue
      rm -rf "$stream_out"
      mkdir -p "$stream_out"
      sync
      case $side in
        ours) result=$(BIN=$TARQ_BENCH_BIN eval "bench_time_rss $ours"); times+=("${result% *}"); rss+=("${result#* }") ;;
        before) result=$(BIN=$TARQ_BENCH_BEFORE_BIN eval "bench_time_rss $before")
          before_times+=("${result% *}"); before_rss+=("${result#* }") ;;
        reference) result=$(eval "bench_time_rss $reference"); ref_times+=("${result% *}"); ref_rss+=("${result#* }") ;;
      esac
    done
  done
  local before_median=- before_peak=-
  if [ ${#before_times[@]} -gt 0 ]; then
    before_median=$(bench_median "${before_times[@]}")
    before_peak=$(( $(bench_median "${before_rss[@]}") / 1024 ))
  fi
  bench_row_pair "$name (median)" "$(bench_median "${times[@]}")" "$before_median" \
    "sha256sum + sox + sync + sha256sum" "$(bench_median "${ref_times[@]}")"
  echo "  peak resident MiB (median): ours $(( $(bench_median "${rss[@]}") / 1024 )), before $before_peak, reference chain $(( $(bench_median "${ref_rss[@]}") / 1024 ))"
  rm -rf "$stream_out"
}

for stream_seconds in 600 3600; do
  rm -rf "$stream_root" "$stream_db"*
  mkdir -p "$stream_root/Recordings"
  stream_source="$stream_root/Recordings/long take.wav"
  sox -n -r 48000 -b 24 -c 2 "$stream_source" synth "$stream_seconds" sine 220 sine 330 gain -6
  "$(bench_tool_of "$TARQ_BENCH_BIN")" "$stream_db" index "$stream_root" >/dev/null
  bench_before_catalogue "$stream_db"
  stream_id=$(sqlite3 "$stream_db" 'SELECT r.id FROM records r WHERE r.start_frame=0 ORDER BY r.end_frame DESC LIMIT 1')
  stream_frames=$(sqlite3 "$stream_db" "SELECT end_frame FROM records WHERE id='$stream_id'")
  cat "$stream_source" >/dev/null
  stream_rounds "export $stream_seconds s stereo 48 kHz record (norm)" \
    '"$BIN" export "$stream_db" "$stream_id" "$stream_out"' \
    '"$BIN" export "$stream_db-before" "$stream_id" "$stream_out"' \
    'bash -c '\''sha256sum "$1" && sox "$1" -e floating-point -b 32 "$2" trim 0s "$3s" gain -n -1 && sync && sha256sum "$2"'\'' export-reference "$stream_source" "$stream_out/ref.wav" "$stream_frames"'
  rm -rf "$stream_db"* "$stream_root"
done

for stream_seconds in 600 1800; do
  mkdir -p "$stream_root"
  stream_source="$stream_root/render-src.wav"
  sox -D -n -r 48000 -c 2 -e signed -b 24 "$stream_source" synth "$stream_seconds" sine 440 sine 661 vol 0.7 2>/dev/null
  cat "$stream_source" >/dev/null
  stream_rounds "render $stream_seconds s stereo 48 kHz region (gain, fades)" \
    '"$BIN" render-recipe "$stream_source" "$stream_out" -3 4800 4800' \
    '"$BIN" render-recipe "$stream_source" "$stream_out" -3 4800 4800' \
    'bash -c '\''sha256sum "$1" && sox -D "$1" -e floating-point -b 32 "$2" gain -3 fade t 0.1 "$3" 0.1 && sync && sha256sum "$2"'\'' render-reference "$stream_source" "$stream_out/ref.wav" "$stream_seconds"'
  rm -rf "$stream_root"
done
