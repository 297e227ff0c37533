# Helpers for bench rows. Each row file in bench/rows/ generates its input
# under $TARQ_BENCH_TMP, times our path and a reference, and calls bench_row.

# Prints the wall-clock seconds one command takes (its output discarded).
bench_time() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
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
