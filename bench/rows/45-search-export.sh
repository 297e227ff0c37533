# Search latency over a catalogue of 100,000 records (25,000 sources with
# four records each, seeded row by row): the median of five queries of each
# mode, three rounds, against the sqlite3 shell running the core scan of that
# mode once; a catalogue of 10,000 records before it shows the growth. Then
# the same modes through the tool on a catalogue made by index, and the
# export of a ten-minute stereo record against sox trimming and converting
# the same range to 32-bit float.
search_db="$TARQ_BENCH_TMP/search.db"
search_from="FROM records r JOIN sources s ON s.id=r.source_id LEFT JOIN provenance_inventory p ON p.path=s.path"
search_order="ORDER BY s.project COLLATE NOCASE, r.display_name COLLATE NOCASE LIMIT 200"
declare -A search_reference=(
  [plain]="SELECT r.id $search_from WHERE coalesce(p.provenance,1)=0 AND r.search_text LIKE '%warm%' AND r.search_text LIKE '%take%' $search_order"
  [instrument]="SELECT r.id $search_from WHERE coalesce(p.provenance,1)=0 AND s.instrument_class IN (1,2,3) AND s.asset_role NOT IN (5,6,7) $search_order"
  [project]="SELECT DISTINCT project FROM sources; SELECT r.id $search_from WHERE lower(s.project)=lower('Song 12') $search_order"
  [title]="SELECT id,name,path,project FROM sources"
)
# The driver's own median, over three paired rounds with the driver built
# before when there is one.
search_once() {
  local median found
  read -r median found < <("$1" search "$(bench_catalogue_for "$1" "$search_db")" "$search_mode")
  echo "$median"
}
# 10,000 records first, to show the growth, then the default 100,000.
for search_sources in 2500 "${TARQ_BENCH_SEARCH_SOURCES:-25000}"; do
  rm -f "$search_db" "$search_db-wal" "$search_db-shm"
  "$TARQ_BENCH_BIN" search-seed "$search_db" "$search_sources"
  # The first open keys the seeded sources; done once here, outside the
  # timed rounds, before the copy for the build before is made.
  "$(bench_tool_of "$TARQ_BENCH_BIN")" "$search_db" search bench >/dev/null
  bench_before_catalogue "$search_db"
  search_records=$(sqlite3 "$search_db" 'SELECT count(*) FROM records')
  for search_mode in plain instrument project title; do
    read -r search_median search_before < <(bench_paired 3 search_once)
    search_ref=$(bench_time sqlite3 "$search_db" "${search_reference[$search_mode]}")
    bench_row_pair "search $search_mode ($search_records records, median)" "$search_median" "$search_before" \
      "sqlite3 shell, core scan" "$search_ref"
  done
done
rm -f "$search_db" "$search_db-wal" "$search_db-shm" "$search_db-before"*

# Through the tool itself, process start and catalogue open included: a
# catalogue of 100,000 sources with one record each, made by index over short
# files (copies of one 10 ms file: a file takes at most 65,000 links) in 500
# project folders, ten to an album folder. Each query once per round, the
# median of a mode's queries per round, then the median of three paired
# rounds.
tool_sources=${TARQ_BENCH_TOOL_SOURCES:-100000}
tool_root="$TARQ_BENCH_TMP/search-tree"
tool_db="$TARQ_BENCH_TMP/search-tool.db"
sox -n -r 8000 -b 16 -c 1 "$TARQ_BENCH_TMP/short.wav" synth 0.01 sine 440 gain -6
python3 - "$TARQ_BENCH_TMP/short.wav" "$tool_root" "$tool_sources" <<'PY'
import os, sys
short, root, total = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(short, "rb").read()
instruments = ["bass", "synth bass", "bass guitar", "drums", "vocals", "synth", "guitar", "keys"]
words = ["warm", "dark", "ambient", "pad", "lead", "groove", "tight", "fuzz", "clean", "wide"]
per_song = max(1, total // 500)
for i in range(total):
    song = i // per_song
    folder = "%s/Album %d/Song %d/Audio Files" % (root, song // 10, song)
    if i % per_song == 0:
        os.makedirs(folder, exist_ok=True)
    with open("%s/%s %s take %d.wav" % (folder, instruments[i % 8], words[i % 10], i), "wb") as out:
        out.write(data)
PY
tool_index=$(bench_time "$(bench_tool_of "$TARQ_BENCH_BIN")" "$tool_db" index "$tool_root")
tool_find=$(bench_time find "$tool_root" -type f -printf '%s %T@ %i\n')
# The build before indexes the same tree into a catalogue of its own, once:
# the searches below run on this tree's catalogue.
tool_index_before=-
if [ -n "$TARQ_BENCH_BEFORE_BIN" ]; then
  tool_db_scratch="$TARQ_BENCH_TMP/search-tool-before-index.db"
  tool_index_before=$(bench_time "$(bench_tool_of "$TARQ_BENCH_BEFORE_BIN")" "$tool_db_scratch" index "$tool_root")
  rm -f "$tool_db_scratch" "$tool_db_scratch-wal" "$tool_db_scratch-shm"
fi
bench_row_pair "set-up: index $tool_sources short files" "$tool_index" "$tool_index_before" "find -printf" "$tool_find"
bench_before_catalogue "$tool_db"
declare -A tool_queries=(
  [plain]='warm take|ambient|dark keys|tight take|clean'
  [instrument]='bass|my drums|sub bass loops|warm vocals|guitar clean'
  [project]='Song 12|"song 400"|song-250|Song 7|SONG 499'
  [title]='Album 3|"Album 40"|bass warm take 0|synth bass groove take 12345|album 49'
)
tool_search_once() {
  local tool times=() query queries
  tool=$(bench_tool_of "$1")
  IFS='|' read -r -a queries <<<"${tool_queries[$search_mode]}"
  for query in "${queries[@]}"; do
    times+=("$(bench_time "$tool" "$(bench_catalogue_for "$1" "$tool_db")" search "$query")")
  done
  bench_median "${times[@]}"
}
for search_mode in plain instrument project title; do
  read -r search_median search_before < <(bench_paired 3 tool_search_once)
  search_ref=$(bench_time sqlite3 "$tool_db" "${search_reference[$search_mode]}")
  bench_row_pair "tool search $search_mode ($tool_sources sources, median)" "$search_median" "$search_before" \
    "sqlite3 shell, core scan" "$search_ref"
done
rm -rf "$tool_root" "$tool_db" "$tool_db-wal" "$tool_db-shm" "$tool_db-before"* "$TARQ_BENCH_TMP/short.wav"

export_root="$TARQ_BENCH_TMP/export-tree"
export_db="$TARQ_BENCH_TMP/export.db"
export_tool="$(dirname "$TARQ_BENCH_BIN")/../Tools/tarq_library_cli"
mkdir -p "$export_root/Recordings"
sox -n -r 44100 -b 24 -c 2 "$export_root/Recordings/long take.wav" synth 600 sine 220 sine 330 gain -6
"$export_tool" "$export_db" index "$export_root" >/dev/null
export_id=$(sqlite3 "$export_db" 'SELECT r.id FROM records r JOIN sources s ON s.id=r.source_id WHERE r.start_frame=0')
export_frames=$(sqlite3 "$export_db" 'SELECT end_frame FROM records WHERE start_frame=0')
cat "$export_root/Recordings/long take.wav" >/dev/null
export_ours=$(bench_time "$TARQ_BENCH_BIN" export "$export_db" "$export_id" "$TARQ_BENCH_TMP/export-out")
export_sox=$(bench_time sox "$export_root/Recordings/long take.wav" -e floating-point -b 32 \
  "$TARQ_BENCH_TMP/export-sox.wav" trim 0s "${export_frames}s")
bench_row "export 600 s stereo record (verified, norm)" "$export_ours" "sox trim + 32-bit float" "$export_sox"
rm -rf "$export_root" "$export_db" "$export_db-wal" "$export_db-shm" "$TARQ_BENCH_TMP/export-out" "$TARQ_BENCH_TMP/export-sox.wav"
