#!/bin/bash
# The on-line manager's cost for a change of 20,000 value moves: an array of
# 20,000 analog tags moves to a new address while the application runs.
# Counts the instructions of the livemend run with callgrind.
#
#   bench/livemend_moves.sh BUILD [TABLES_BUILD]
#
# BUILD gives livemend, overseer and kxctl (home/bin); TABLES_BUILD (BUILD
# without it) gives the tests' table writer ctwrite, so that two builds can
# be measured over the same tables.
set -euo pipefail
build=$(cd "$1" && pwd)
tables=$(cd "${2:-$1}" && pwd)
moves=20000
root=$(mktemp -d /tmp/lmbench.XXXXXX)
trap 'rm -rf "$root"' EXIT
for sub in bin lib msg; do ln -s "$build/home/$sub" "$root/$sub"; done
mkdir -p "$root/tabmill" "$root/app"
# KXDLLBASE moves the database's address window (in every process) clear of
# valgrind's own mappings.
export KXHOME=$root KXAPP=$root/app KXNAME=LMB KXDOMAIN=SHARED KXUSER=op KXDLLBASE=90000000

describe() {  # $1: address of the array
  local tags=" command=TCMD[\$K] status=TSTAT[\$K] message=TMSG[\$K] stattext=TTEXT[\$K] nametag=TNAME[\$K] desctag=TDESC[\$K]"
  cat <<DESC
domain SHARED
segment 0 DIGITAL
segment 1 ANALOG
segment 2 FLOAT
segment 3 MESSAGE
segment 4 LONGANA
segment 5 MAILBOX
segment 6 ANALOG
tag SH_CMD ANALOG SHARED
tag SH_ARG ANALOG SHARED
tag SH_TEXT MESSAGE SHARED msglen=80
tag SH_RESTART DIGITAL SHARED
tag SH_SHUTDOWN DIGITAL SHARED default=0
tag SH_ENV MESSAGE SHARED dim=5 msglen=64
tag TCMD DIGITAL SHARED dim=2
tag TSTAT ANALOG SHARED dim=2
tag TMSG MESSAGE SHARED dim=2 msglen=80
tag TTEXT MESSAGE SHARED dim=2 msglen=16
tag TNAME MESSAGE SHARED dim=2 msglen=32
tag TDESC MESSAGE SHARED dim=2 msglen=80
tag BIG ANALOG SHARED dim=$moves at=6:$1 default=3
task SHARED overseer flags=R program=$root/bin/overseer${tags//\$K/0}
task SHARED LIVEMEND${tags//\$K/1}
global SHARED 1 SH_CMD
global SHARED 2 SH_ARG
global SHARED 3 SH_TEXT
global SHARED 4 SH_RESTART
global SHARED 5 SH_SHUTDOWN
DESC
  for k in 0 1 2 3 4; do echo "global SHARED $((50 + k)) SH_ENV[$k]"; done
}

describe 1 > "$root/app.desc"
"$tables/tests-bin/ctwrite" -A"$root/app" "$root/app.desc" > /dev/null
"$build/home/bin/overseer" -A"$root/app" -P"$root" -ILMB -NSHARED -Uop -T60 > "$root/overseer.out" 2>&1 &
ov=$!
for _ in $(seq 600); do
  grep -q "System monitoring started" "$root/overseer.out" && break
  kill -0 $ov 2> /dev/null || { cat "$root/overseer.out"; exit 1; }
  sleep 0.1
done
"$build/home/bin/kxctl" write "BIG[$((moves - 1))]" 77 > /dev/null
describe $((moves + 1)) > "$root/app.desc"
"$tables/tests-bin/ctwrite" -A"$root/app" --online "$root/app.desc" > /dev/null
rc=0
valgrind --tool=callgrind --callgrind-out-file="$root/cg.out" "$build/home/bin/livemend" -ILMB -T60 \
  > "$root/livemend.out" 2>&1 || rc=$?
last=$("$build/home/bin/kxctl" read "BIG[$((moves - 1))]")
"$build/home/bin/kxctl" write SH_SHUTDOWN 1 > /dev/null
wait $ov || true
[ $rc -eq 0 ] && [ "$last" = 77 ] || { echo "livemend: exit $rc, BIG[last] = $last"; cat "$root/livemend.out"; exit 1; }
echo "livemend, $moves moves: $(grep '^summary:' "$root/cg.out" | cut -d' ' -f2) instructions"
