# Candidate listing and project summaries over 100,000 candidates of 500
# projects (seeded by SQL): the median of five calls of each, against the
# median of the same statements run five times in the sqlite3 shell (timed
# inside the shell with .timer on). Then every filter combination of the
# candidate pages and the summaries beside the same calls on 1,000
# candidates, which sit in 4 of the same 500 session projects so that every
# page holds as many rows as at 100,000; and, with a build before, its calls
# on a copy without the order rows and indexes it did not have.
curation_rows=${TARQ_BENCH_CURATION_ROWS:-100000}
curation_db="$TARQ_BENCH_TMP/curation.sqlite"

rm -f "$TARQ_BENCH_TMP"/curation*

# curation_seed DATABASE ROWS CANDIDATE_PROJECTS
curation_seed() {
"$TARQ_BENCH_BIN" foundry-open "$1" >/dev/null
sqlite3 "$1" "
INSERT INTO foundry_source_roots(id,display_name,path,volume_uuid,role,read_only,active,online,trust_label,last_seen)
  VALUES('root','Archive','/archive','UUID',0,1,1,1,'',0);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<$2)
INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,project_path,
  project_name,session_context,priority,provenance,provenance_confidence,provenance_reason,rights_state,
  rights_confidence,rights_reason,status,created,updated)
  SELECT printf('a%08d',i),'root',printf('/archive/p%03d/t%08d.wav',i%$3,i),printf('%064d',i),i,i,1,i,
  printf('/archive/p%03d',i%$3),printf('Project %03d',i%$3),'',i%7,0,1,'r',0,1,'',6,1,1 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<499)
INSERT INTO foundry_project_sessions(project_path,session_path,project_name,created)
  SELECT printf('/archive/p%03d',i),printf('/archive/p%03d/s.als',i),printf('Project %03d',i),1 FROM n;
INSERT INTO foundry_candidates(id,asset_id,candidate_type,state,start_frame,end_frame,start_seconds,end_seconds,bars,
  bpm,bpm_confidence,musical_key,key_confidence,score,confidence,provenance_score,ownership_score,
  session_evidence_score,rhythmic_stability_score,downbeat_score,completeness_score,seam_score,transient_tail_score,
  isolation_score,quality_score,duplicate_penalty,type_confidence,usefulness_score,rationale,analyzer_version,
  created,updated,context_start_frame,gesture_confidence,pitch_change_semitones)
  SELECT 'c'||substr(id,2),id,inode%4,inode%4,0,48000,0,1,0,120,0.5,'',0,(inode*7919%100000)/100000.0,0.5,0.5,0.5,
  0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0,0.5,0.5,'seeded',34,1,1,0,0,0 FROM foundry_assets;"
sqlite3 "$1" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null
}
curation_seed "$curation_db" "$curation_rows" 500

curation_select="SELECT c.id,c.asset_id,a.root_id,a.source_path,a.source_digest,a.project_path,a.project_name,\
a.session_context,a.track_name,a.clip_name,c.candidate_type,c.state,a.rights_state,a.provenance,\
c.start_frame,c.end_frame,c.start_seconds,c.end_seconds,c.bars,c.bpm,c.bpm_confidence,c.musical_key,\
c.key_confidence,c.score,c.confidence,c.provenance_score,c.ownership_score,c.session_evidence_score,\
c.rhythmic_stability_score,c.downbeat_score,c.completeness_score,c.seam_score,c.transient_tail_score,\
c.isolation_score,c.quality_score,c.duplicate_penalty,c.type_confidence,c.usefulness_score,c.rationale,\
c.analyzer_version,c.context_start_frame,c.gesture_confidence,c.pitch_change_semitones \
FROM foundry_candidates c JOIN foundry_assets a ON a.id=c.asset_id \
ORDER BY c.score DESC,c.candidate_type,c.start_frame,c.id LIMIT 200 OFFSET 0;"
curation_summary="WITH projects AS (SELECT lower(project_name) AS key,min(project_name) AS name FROM \
foundry_project_sessions WHERE project_name<>'' GROUP BY lower(project_name)),counts AS (SELECT \
lower(a.project_name) AS key,sum(CASE WHEN c.state<>3 THEN 1 ELSE 0 END) AS active,\
sum(CASE WHEN c.state=1 THEN 1 ELSE 0 END) AS review,sum(CASE WHEN c.state=2 THEN 1 ELSE 0 END) AS approved,\
sum(CASE WHEN c.state=3 THEN 1 ELSE 0 END) AS rejected FROM foundry_assets a JOIN foundry_candidates c ON \
c.asset_id=a.id GROUP BY lower(a.project_name)) SELECT p.name,coalesce(k.active,0) AS active,\
coalesce(k.review,0),coalesce(k.approved,0),coalesce(k.rejected,0) FROM projects p LEFT JOIN counts k ON \
k.key=p.key ORDER BY active DESC,lower(p.name),p.name LIMIT 1000 OFFSET 0;"

# The median of five "Run Time: real" figures of one statement.
curation_shell_median() {
  { echo .timer on; for _ in 1 2 3 4 5; do echo "$1"; done; } | sqlite3 "$curation_db" 2>/dev/null |
    awk '/^Run Time: real/ { print $4 }' | sort -n | awk '{ v[NR] = $1 } END { printf "%.4f", v[3] }'
}

read -r curation_list curation_summaries curation_listed curation_projects < <("$TARQ_BENCH_BIN" foundry-curation "$curation_db")
curation_list_shell=$(curation_shell_median "$curation_select")
curation_summaries_shell=$(curation_shell_median "$curation_summary")
bench_row "foundry candidates ($curation_rows, page of $curation_listed, median)" "$curation_list" \
  "sqlite3 shell, same statement" "$curation_list_shell"
bench_row "foundry project summaries ($curation_projects, median)" "$curation_summaries" \
  "sqlite3 shell, same statement" "$curation_summaries_shell"

curation_small="$TARQ_BENCH_TMP/curation-small.sqlite"
curation_seed "$curation_small" 1000 4
# The copy the build before reads: without what this tree adds to the file.
curation_before="$TARQ_BENCH_TMP/curation-before.sqlite"
cp "$curation_db" "$curation_before"
for curation_object in $(sqlite3 "$curation_before" "SELECT type||':'||name FROM sqlite_master WHERE
    name IN ('foundry_candidate_order','foundry_project_counts','foundry_candidates_order_idx',
    'foundry_candidates_state_order_idx','foundry_project_sessions_name_idx') OR
    (type='trigger' AND (name LIKE 'foundry_candidate_order%' OR name LIKE 'foundry_project_counts%'))"); do
  sqlite3 "$curation_before" "DROP ${curation_object%%:*} IF EXISTS ${curation_object#*:}"
done

# Paired runs: this tree on both sizes and the build before, alternating.
curation_names=(all review "Project 001" "Project 001, review" summaries)
curation_big=() curation_little=() curation_old_all=() curation_old_summaries=()
for _ in 1 2 3 4 5; do
  curation_big+=("$("$TARQ_BENCH_BIN" foundry-curation "$curation_db" "Project 001")")
  curation_little+=("$("$TARQ_BENCH_BIN" foundry-curation "$curation_small" "Project 001")")
  if [ -n "$TARQ_BENCH_BEFORE_BIN" ]; then
    read -r curation_a curation_s _ < <("$TARQ_BENCH_BEFORE_BIN" foundry-curation "$curation_before")
    curation_old_all+=("$curation_a")
    curation_old_summaries+=("$curation_s")
  fi
done
# The median of field F of a list of driver lines.
curation_field() {
  local field=$1
  shift
  bench_median $(printf '%s\n' "$@" | awk -v f="$field" '{ print $f }')
}
for curation_i in 0 1 2 3 4; do
  curation_f=$((curation_i + 1))
  curation_count=$(printf '%s\n' "${curation_big[0]}" | awk -v f=$((curation_f + 5)) '{ print $f }')
  bench_row "  ${curation_names[$curation_i]} ($curation_count rows) at 100,000" \
    "$(curation_field $curation_f "${curation_big[@]}")" "same call at 1,000" \
    "$(curation_field $curation_f "${curation_little[@]}")"
done
if [ ${#curation_old_all[@]} -gt 0 ]; then
  bench_row "  all, before (page of 200)" "$(bench_median "${curation_old_all[@]}")" "this tree, same call" \
    "$(curation_field 1 "${curation_big[@]}")"
  bench_row "  summaries, before" "$(bench_median "${curation_old_summaries[@]}")" "this tree, same call" \
    "$(curation_field 5 "${curation_big[@]}")"
fi
rm -f "$TARQ_BENCH_TMP"/curation*
