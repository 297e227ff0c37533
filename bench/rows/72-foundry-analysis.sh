# One analysis run over 200 WAV files of about 5 MB each (30 s of 16-bit
# stereo noise; every fourth named as drums so the loop stage runs) against
# openssl dgst -sha256 plus sox -n stats over the same files, the two
# passes the run makes (the source re-verification and the analysis). Then
# one 1 GB file alone, to show the resident set does not grow with the file.
analysis_tree="$TARQ_BENCH_TMP/analysis-tree"
analysis_files=${TARQ_BENCH_ANALYSIS_FILES:-200}
mkdir -p "$analysis_tree/Night Drive/Audio Files"
for i in $(seq 1 "$analysis_files"); do
  name="take $i.wav"
  [ $((i % 4)) -eq 0 ] && name="groove drums $i.wav"
  sox -n -r 44100 -c 2 -b 16 "$analysis_tree/Night Drive/Audio Files/$name" synth 30 whitenoise vol 0.3
done
analysis_db="$TARQ_BENCH_TMP/analysis-foundry.sqlite"
rm -f "$analysis_db"*
"$TARQ_BENCH_BIN" foundry-analysis-seed "$analysis_db" "$analysis_tree" 120 >/dev/null
analysis_mb=$(du -sm "$analysis_tree" | awk '{ print $1 }')

cat "$analysis_tree/Night Drive/Audio Files/"*.wav >/dev/null
analysis_result=$("$TARQ_BENCH_BIN" foundry-analysis "$analysis_db")
analysis_ours=${analysis_result%% *}
cat "$analysis_tree/Night Drive/Audio Files/"*.wav >/dev/null
analysis_reference=$(bench_time sh -c 'openssl dgst -sha256 "$1"/*.wav && for f in "$1"/*.wav; do sox "$f" -n stats; done' \
  sh "$analysis_tree/Night Drive/Audio Files")
bench_row "runAnalysis $analysis_files files ($analysis_mb MB)" "$analysis_ours" "openssl dgst + sox -n stats" "$analysis_reference"
echo "  foundry-analysis: $analysis_result (seconds, peak KiB, counters)"
rm -rf "$analysis_tree" "$analysis_db"*

# A single file of about 1 GB (1 h 41 min of 16-bit stereo at 44.1 kHz).
analysis_big="$TARQ_BENCH_TMP/analysis-big"
mkdir -p "$analysis_big/Night Drive/Audio Files"
sox -n -r 44100 -c 2 -b 16 "$analysis_big/Night Drive/Audio Files/long take.wav" synth 6080 whitenoise vol 0.3
"$TARQ_BENCH_BIN" foundry-analysis-seed "$analysis_db" "$analysis_big" 120 >/dev/null
cat "$analysis_big/Night Drive/Audio Files/long take.wav" >/dev/null
analysis_result=$("$TARQ_BENCH_BIN" foundry-analysis "$analysis_db")
cat "$analysis_big/Night Drive/Audio Files/long take.wav" >/dev/null
analysis_reference=$(bench_time sh -c 'openssl dgst -sha256 "$1" && sox "$1" -n stats' sh \
  "$analysis_big/Night Drive/Audio Files/long take.wav")
bench_row "runAnalysis one 1 GB file" "${analysis_result%% *}" "openssl dgst + sox -n stats" "$analysis_reference"
echo "  foundry-analysis: $analysis_result (seconds, peak KiB, counters)"
rm -rf "$analysis_big" "$analysis_db"*

# Progress over 100,000 assets, jobs and candidates and 1,000 sessions
# against the same queries in the sqlite3 shell (timed inside it).
progress_db="$TARQ_BENCH_TMP/progress-foundry.sqlite"
rm -f "$progress_db"*
"$TARQ_BENCH_BIN" foundry-open "$progress_db" >/dev/null
sqlite3 "$progress_db" "
INSERT INTO foundry_source_roots(id,display_name,path,volume_uuid,role,read_only,active,online,trust_label,last_seen)
  VALUES('root','Archive','/archive','UUID',0,1,1,1,'',0);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000)
INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,project_path,
  project_name,session_context,priority,provenance,provenance_confidence,provenance_reason,rights_state,
  rights_confidence,rights_reason,status,created,updated)
  SELECT printf('a%08d',i),'root',printf('/archive/p%04d/t%08d.wav',i%2000,i),printf('%064d',i),i,i,1,i,
  printf('/archive/p%04d',i%2000),printf('Project %04d',i%2000),'',0,0,1,'r',0,1,'',6,1,1 FROM n;
INSERT INTO foundry_jobs(asset_id,state,checkpoint,priority,updated) SELECT id,inode%10,'seeded',0,1 FROM foundry_assets;
INSERT INTO foundry_candidates(id,asset_id,candidate_type,state,start_frame,end_frame,start_seconds,end_seconds,bars,
  bpm,bpm_confidence,musical_key,key_confidence,score,confidence,provenance_score,ownership_score,
  session_evidence_score,rhythmic_stability_score,downbeat_score,completeness_score,seam_score,transient_tail_score,
  isolation_score,quality_score,duplicate_penalty,type_confidence,usefulness_score,rationale,analyzer_version,
  created,updated,context_start_frame,gesture_confidence,pitch_change_semitones)
  SELECT 'c'||substr(id,2),id,0,1,0,48000,0,1,0,0,0,'',0,0.5,0.5,0.5,0.5,0.5,0,0,0.5,0,0.5,0.5,0.5,0,0.5,0.5,'s',34,
  1,1,0,0,0 FROM foundry_assets WHERE inode%4000<2000;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<999)
INSERT INTO foundry_project_sessions SELECT printf('/archive/p%04d',i*2),'s.als','p',1 FROM n;"
bench_drop_caches
progress_ours=$("$TARQ_BENCH_BIN" foundry-progress "$progress_db")
bench_drop_caches
progress_shell=$(sqlite3 "$progress_db" 2>/dev/null <<'SQL' | awk '/^Run Time: real/ { total += $4 } END { printf "%.3f", total }'
.timer on
SELECT state,count(*) FROM foundry_jobs GROUP BY state;
SELECT count(*),coalesce(sum(a.size_bytes),0),coalesce(sum(CASE WHEN j.state IN(6,7) THEN a.size_bytes ELSE 0 END),0),
  (SELECT count(*) FROM foundry_candidates) FROM foundry_assets a JOIN foundry_jobs j ON j.asset_id=a.id;
SELECT count(*),coalesce(sum(CASE WHEN s.project_path IN(SELECT a.project_path FROM foundry_assets a JOIN
  foundry_candidates c ON c.asset_id=a.id) THEN 1 ELSE 0 END),0) FROM foundry_project_sessions s;
SQL
)
bench_row "analysisProgress (100000 assets, 1000 sessions)" "${progress_ours%% *}" "sqlite3 shell, same queries" "$progress_shell"
rm -f "$progress_db"*
