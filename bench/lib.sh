# Helpers for bench rows. Each row file in bench/rows/ generates its input
# under $TARQ_BENCH_TMP, times our path and a reference, and calls bench_row.

# Prints the wall-clock seconds one command takes (its output discarded).
# Bash's own clock: reading the time through date would count the start of
# the second date process (tens of milliseconds on a loaded machine).
bench_time() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

# Prints "SECONDS PEAK_KIB" for one command (its output discarded): the
# wall-clock time and the peak resident set the kernel reports for it;
# "fail fail" when it failed. The clock runs in the waiting Python, whose own
# start is outside it.
bench_time_rss() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
with open(os.devnull, "wb") as null:
    start = time.monotonic()
    child = subprocess.Popen(sys.argv[1:], stdout=null, stderr=null)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    child.returncode = 0  # reaped above
print("%.3f %d" % (seconds, usage.ru_maxrss) if status == 0 else "fail fail")
PY
}

# Drops the page cache where allowed so reads are comparable; harmless if not.
bench_drop_caches() {
  sync
  echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
}

# bench_row NAME OURS REFERENCE_NAME REFERENCE_SECONDS
bench_row() {
  local ratio
  ratio=$(awk -v a="$2" -v b="$4" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf '%-44s %12s %-34s %12s %8s\n' "$1" "$2" "$3" "$4" "$ratio"
}

# Median of a list of seconds.
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2];
    else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The tool next to a driver binary.
bench_tool_of() {
  echo "$(dirname "$1")/../Tools/tarq_library_cli"
}

# bench_paired ROUNDS FUNCTION: calls FUNCTION BIN for the driver of this
# tree and, when there is one, the driver built before, alternating, ROUNDS
# times each; FUNCTION prints its seconds. Prints "after before" medians
# (before "-" without a before build). Pairing the runs spreads the load of a
# shared machine over both.
bench_paired() {
  local rounds=$1 run=$2 i after=() before=()
  for ((i = 0; i < rounds; i++)); do
    after+=("$("$run" "$TARQ_BENCH_BIN")")
    [ -n "$TARQ_BENCH_BEFORE_BIN" ] && before+=("$("$run" "$TARQ_BENCH_BEFORE_BIN")")
  done
  if [ ${#before[@]} -gt 0 ]; then
    echo "$(bench_median "${after[@]}") $(bench_median "${before[@]}")"
  else
    echo "$(bench_median "${after[@]}") -"
  fi
}

# bench_before_catalogue DATABASE: a copy of a catalogue made by this tree,
# DATABASE-before, without the indexes that the build before would not have
# made (those missing from an empty catalogue it opens), so that its runs
# are not sped up by this tree's indexes. Nothing when there is no build
# before.
bench_before_catalogue() {
  local database=$1 copy="$1-before" empty="$TARQ_BENCH_TMP/before-empty.db" index
  [ -n "$TARQ_BENCH_BEFORE_BIN" ] || return 0
  rm -f "$copy" "$copy-wal" "$copy-shm" "$empty" "$empty-wal" "$empty-shm"
  sqlite3 "$database" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null
  cp "$database" "$copy"
  "$(bench_tool_of "$TARQ_BENCH_BEFORE_BIN")" "$empty" search bench >/dev/null 2>&1 || true
  for index in $(sqlite3 "$copy" "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"); do
    if [ -z "$(sqlite3 "$empty" "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = '$index'")" ]; then
      sqlite3 "$copy" "DROP INDEX $index"
    fi
  done
  rm -f "$empty" "$empty-wal" "$empty-shm"
}

# bench_catalogue_for BIN DATABASE: the catalogue that BIN's runs read.
bench_catalogue_for() {
  if [ -n "$TARQ_BENCH_BEFORE_BIN" ] && [ "$1" = "$TARQ_BENCH_BEFORE_BIN" ]; then
    echo "$2-before"
  else
    echo "$2"
  fi
}

# bench_row_pair NAME AFTER BEFORE REFERENCE_NAME REFERENCE_SECONDS: the row,
# then the same row for the build before when there is one.
bench_row_pair() {
  bench_row "$1" "$2" "$4" "$5"
  [ "$3" != "-" ] && bench_row "  before: $1" "$3" "$4" "$5"
  return 0
}
