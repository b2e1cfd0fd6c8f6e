#!/bin/bash
# The historian's rows per second beside another build's and SQLite's, in
# one run:
#
#   bench/logger_vs.sh BUILD OTHER_BUILD [ROUNDS]
#
# Runs each build's own logger_bench (BM_Valscribe with 1 and 100 rows per
# block; each bench starts its own build's valscribe and histsrv) with 1 and
# then ROUNDS rounds (default 4), twice, alternating the builds, and
# BUILD's BM_SqliteFull (SQLite committing the same rows with
# synchronous=FULL) after each pass. A round's figure is the difference of
# the two runs, so that the first round's start (the log table made, the
# first commit) drops out. Put TMPDIR on a real disk: in memory (/dev/shm)
# a sync costs nothing and the figures say nothing of durability.
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD OTHER_BUILD [ROUNDS]}" && pwd)
other=$(cd "${2:?usage: $0 BUILD OTHER_BUILD [ROUNDS]}" && pwd)
rounds=${3:-4}
[ "$rounds" -gt 1 ] || { echo "ROUNDS must be 2 or more" >&2; exit 2; }
for b in "$build" "$other"; do
  [ -x "$b/bench/logger_bench" ] || { echo "no bench/logger_bench in $b" >&2; exit 2; }
done

# Milliseconds per iteration of each BM_Valscribe case, as "rows ms" lines.
times() {
  LOGGER_BENCH_ROUNDS=$2 "$1/bench/logger_bench" --benchmark_filter='BM_Valscribe/' 2>/dev/null |
    sed -n 's|^BM_Valscribe/\([0-9]*\)/[^ ]* *\([0-9.]*\) ms.*|\1 \2|p'
}

for pass in 1 2; do
  for b in "$build" "$other"; do
    one=$(times "$b" 1)
    many=$(times "$b" "$rounds")
    # rows/s of one steady round of 1000 rows: (n*T(n) - T(1)) / (n - 1).
    join <(echo "$one") <(echo "$many") |
      awk -v n="$rounds" -v b="$b" -v p="$pass" '{ms = (n * $3 - $2) / (n - 1);
        printf "pass %d  %-40s -R %-3s %9.0f rows/s (%.1f ms a round)\n", p, b, $1, 1000000 / ms, ms}'
  done
  "$build/bench/logger_bench" --benchmark_filter='BM_SqliteFull' 2>/dev/null |
    sed -n "s|^BM_SqliteFull/\([0-9]*\)/.*rows/s=\([^ ]*\)/s.*|pass $pass  sqlite synchronous=FULL                   -R \1   \2 rows/s|p"
done
