#!/usr/bin/env bash
# The minimal application (examples/minimal) with its historian stopped as an
# operator would stop it (SIGSTOP: a debugger, a terminal's Ctrl-Z). The
# next logged value makes the logger send the stopped historian a request;
# the database must go on serving every other process: kxctl reads and
# writes while the historian stays stopped. SH_SHUTDOWN then stops both
# domains: LINE1's manager (stop wait 3 s) ends the stopped historian as a
# task that did not stop and exits 11, SHARED's exits 0, and nothing is left
# running, nor any shared object.
#
#   stopped_historian_test.sh SOURCE_DIR INSTALLATION_ROOT
#
# Every wait is bounded only against a hang; no duration is asserted.
set -euo pipefail
src=$(cd "${1:?usage: stopped_historian_test.sh SOURCE_DIR INSTALLATION_ROOT}" && pwd)
install=$(cd "${2:?usage: stopped_historian_test.sh SOURCE_DIR INSTALLATION_ROOT}" && pwd)
. "$src/examples/lib/proc.sh" "$install"
. "$src/examples/tests/guard.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/kxstophist.XXXXXX")
prefix="kxstophist$$_"
# The managers (this script's children) and the tasks' processes, each with
# its start time: a task's pid may name a later process once the task has
# ended and been collected, and that one is never signalled.
pids=()
declare -A start_of=()
cleanup() {
  for p in "${pids[@]}"; do
    proc_lives "$p" "${start_of[$p]-}" || continue
    kill -CONT "$p" 2>/dev/null || true
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$work"
  rm -f /dev/shm/"$prefix"* 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "stopped historian: $*" >&2
  for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; sed 's/^/   /' "$f" >&2; }; done
  exit 1
}

cp -r "$src/examples/minimal" "$work/myplant"
cd "$work/myplant"
export PATH="$install/bin:$PATH" KXSHMPREFIX="$prefix"
export KXAPP="$PWD" KXNAME=MYPLANT KXUSER=op
unset KXHOME KXPATH KXDOMAIN
for f in domains tags tasks globals logging; do
  sqlrun . "config/$f.sql" >/dev/null
done
KXPATH="$KXAPP,$install" tabmill -Gi -V1 >/dev/null

running() {
  for _ in $(seq 600); do
    grep -q "System monitoring started" "$1" && return 0
    sleep 0.1
  done
  fail "$1: the manager did not start"
}
KXDOMAIN=SHARED overseer -L >"$work/shared.out" 2>&1 &
shared=$!
pids+=("$shared")
start_of[$shared]=$(proc_start "$shared") || true
running "$work/shared.out"
KXDOMAIN=LINE1 overseer -L -T3 >"$work/line1.out" 2>&1 &
line1=$!
pids+=("$line1")
start_of[$line1]=$(proc_start "$line1") || true
running "$work/line1.out"
export KXDOMAIN=LINE1
kx() { timeout "$(kx_guard 60)" kxctl "$@"; }
kx wait 'L1_TASK_MSG[3]' 'Data Point Logger running' >/dev/null || fail "the logger did not start"
kx write SPEED 150 >/dev/null
kx wait L1_ROWS 3 >/dev/null || fail "the first rows were not logged"

# The tasks' processes, from the control task's list (slot name active pid).
kx list >"$work/list.out"
hist=$(awk '$2 == "histsrv" { print $4 }' "$work/list.out")
tasks=$(awk 'NR > 1 && $3 == 1 && $2 != "overseer" { print $4 }' "$work/list.out")
[ -n "$hist" ] && [ "$hist" != 0 ] || fail "no histsrv process in the list"
for p in $tasks; do
  pids+=("$p")
  start_of[$p]=$(proc_start "$p") || fail "the task process $p does not run"
done
kill -STOP "$hist"
# The state letter of a process from one look; "gone" or "unseen" when the
# look saw none.
state() {
  proc_look "$1"
  echo "${proc_state:-$proc_life}"
}
for _ in $(seq 600); do [ "$(state "$hist")" = T ] && break; sleep 0.1; done
[ "$(state "$hist")" = T ] || fail "histsrv did not stop"

# A logged value: the logger sends the stopped historian its request.
kx write SPEED 160 >/dev/null || fail "the write of SPEED did not get through"
# Every other process still gets the lock, again and again.
for v in 1 2 3; do
  kx read L1_SECTIME >/dev/null || fail "kxctl read did not answer while the historian is stopped"
  kx write PARTS "$v" >/dev/null || fail "kxctl write did not get through while the historian is stopped"
  [ "$(kx read PARTS)" = "$v" ] || fail "PARTS does not read back $v"
done
[ "$(state "$hist")" = T ] || fail "histsrv ran meanwhile"

# True once the background process $1 has ended (bash collects it then, so
# that kill -0 fails), within 120 s against a hang; the `wait` that follows
# only reads its exit code, and never waits without a bound.
ended() {
  for _ in $(seq 1200); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

# The domain stop: LINE1 ends the stopped historian and exits 11.
KXDOMAIN=SHARED kx write SH_SHUTDOWN 1 >/dev/null || fail "SH_SHUTDOWN could not be written"
rc=0
ended "$line1" || fail "LINE1's manager did not end"
wait "$line1" || rc=$?
[ "$rc" = 11 ] || fail "LINE1's manager ended with $rc, not 11"
grep -q "Task histsrv (pid $hist) did not stop within 3 s: SIGTERM sent" "$work/line1.out" ||
  fail "the historian's forced end is not reported"
rc=0
ended "$shared" || fail "SHARED's manager did not end"
wait "$shared" || rc=$?
[ "$rc" = 0 ] || fail "SHARED's manager ended with $rc"
# A task process that has ended may wait a moment for whoever collects it:
# it counts as gone, and so does its pid when it names a later process.
for p in $tasks; do
  for _ in $(seq 600); do proc_running "$p" "${start_of[$p]}" || break; sleep 0.1; done
  proc_running "$p" "${start_of[$p]}" && fail "process $p ($(cat "/proc/$p/comm" 2>/dev/null)) is still running"
done
left=$(ls /dev/shm | grep -c "^$prefix" || true)
[ "$left" = 0 ] || fail "$left shared object(s) left behind"
echo "stopped historian: the database served every other process and the stop ended it"
