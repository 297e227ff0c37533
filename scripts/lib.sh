# Shared by the scripts: install the Debian packages the build and the tests
# use, only those missing. liblzma-dev holds the archive that a static link of
# libxml2 needs beside it.
TARQ_PACKAGES=(build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3 libxml2-dev libxml2-utils zlib1g-dev liblzma-dev libssl-dev openssl
  libre2-dev libplist-dev libgtest-dev googletest meson
  sox libsox-fmt-all clang libclang-rt-14-dev python3 time util-linux gzip coreutils findutils locales)

tarq_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

ensure_packages() {
  local missing=() p
  for p in "${TARQ_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >&2 || true
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# The parallel jobs of a build or a test run: TARQ_JOBS, else every core.
tarq_jobs() {
  [ -n "${TARQ_JOBS:-}" ] && { echo "$TARQ_JOBS"; return; }
  nproc 2>/dev/null || echo 2
}

# Lists the test cases that skipped in a build's last ctest run, each with
# the reason it gave (GoogleTest writes the reason between the case's RUN
# and SKIPPED lines; ctest keeps each test's whole output in LastTest.log).
report_skipped() {
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  awk '
    /^\[ RUN +\] / { name = $NF; reason = ""; next }
    /: Skipped$/ { next }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
      count++
      lines = lines "  " name ": " reason "\n"
      next
    }
    /^\[/ { next }
    NF && name != "" { reason = reason (reason == "" ? "" : " ") $0 }
    END {
      if (count) printf "== skipped cases (%d)\n%s", count, lines
      else print "== no case skipped"
    }' "$log"
}
