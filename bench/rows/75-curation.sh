# Candidate listing and project summaries over 100,000 candidates of 500
# projects (seeded by SQL): the median of five calls of each, against the
# median of the same statements run five times in the sqlite3 shell (timed
# inside the shell with .timer on).
curation_rows=${TARQ_BENCH_CURATION_ROWS:-100000}
curation_db="$TARQ_BENCH_TMP/curation.sqlite"
rm -f "$TARQ_BENCH_TMP"/curation*
"$TARQ_BENCH_BIN" foundry-open "$curation_db" >/dev/null
sqlite3 "$curation_db" "
INSERT INTO foundry_source_roots(id,display_name,path,volume_uuid,role,read_only,active,online,trust_label,last_seen)
  VALUES('root','Archive','/archive','UUID',0,1,1,1,'',0);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<$curation_rows)
INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,project_path,
  project_name,session_context,priority,provenance,provenance_confidence,provenance_reason,rights_state,
  rights_confidence,rights_reason,status,created,updated)
  SELECT printf('a%08d',i),'root',printf('/archive/p%03d/t%08d.wav',i%500,i),printf('%064d',i),i,i,1,i,
  printf('/archive/p%03d',i%500),printf('Project %03d',i%500),'',i%7,0,1,'r',0,1,'',6,1,1 FROM n;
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
rm -f "$TARQ_BENCH_TMP"/curation*
