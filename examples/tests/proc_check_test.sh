#!/usr/bin/env bash
# The check of examples/lib/proc.sh that examples/run and the example tests
# use to see whether a process still runs (it asks the installation's
# kxctl proc), against real processes:
# - a table of cases: a running process, its pid under another start time
#   (a reused pid) or none, a stopped process, running ones whose command
#   names hold ") Z (" and a line end, an ended one that its parent has not collected yet,
#   and a collected one; a process whose first thread has ended while a
#   worker thread runs on (HELPER), running and stopped, and once it ended;
# - rounds in which a parent collects its ended child while the check looks
#   at the child again and again: at no moment, before, during or after the
#   collection, may the ended child count as running.
#
#   proc_check_test.sh SOURCE_DIR INSTALLATION_ROOT HELPER [ROUNDS]
#
# HELPER is the program proc_first_thread_ends (examples/tests/first_thread_ends.c).
#
# Every wait is bounded only against a hang; no duration is asserted.
set -euo pipefail
usage="usage: proc_check_test.sh SOURCE_DIR INSTALLATION_ROOT HELPER [ROUNDS]"
src=$(cd "${1:?$usage}" && pwd)
install=$(cd "${2:?$usage}" && pwd)
threads=${3:?$usage}
rounds=${4:-100}
. "$src/examples/lib/proc.sh" "$install"
work=$(mktemp -d "${TMPDIR:-/tmp}/kxproccheck.XXXXXX")
mkfifo "$work/to" "$work/from" "$work/hold"
started=()
cleanup() {
  # Only on a failure: whatever of this test still runs.
  for p in "${started[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "proc check: $*" >&2
  exit 1
}

# Waits (at most 60 s) until the process $1 shows the state $2.
state_is() {
  local k
  for ((k = 0; k < 6000; k++)); do
    proc_look "$1"
    [ "$proc_state" = "$2" ] && return 0
    sleep 0.01
  done
  return 1
}

# A parent (perl: a shell collects its children on its own) that, for each
# line it reads, starts a child that ends at once, waits until the child
# shows as ended (Z: its parent has not collected it), prints the child's
# pid, collects it at the next line and then prints "collected". It ends at
# the end of its input. Sets parent, to and from (its input and output).
start_parent() {
  perl -e '$| = 1;
    while (<STDIN>) {
      my $c = fork;
      defined $c or die "fork: $!";
      exit 0 if !$c;
      for (my $k = 0; ; ++$k) {
        open(my $f, "<", "/proc/$c/stat") or die "/proc/$c/stat: $!";
        my $s = <$f>;
        close $f;
        last if $s =~ /\) Z /;
        die "the child $c did not end" if $k > 60000;
        select(undef, undef, undef, 0.001);
      }
      print "$c\n";
      defined(<STDIN>) or exit 1;
      waitpid($c, 0) == $c or die "waitpid: $!";
      print "collected\n";
    }' <"$work/to" >"$work/from" &
  parent=$!
  started=("$parent")
  exec {to}>"$work/to" {from}<"$work/from"
}
end_parent() {
  exec {to}>&- {from}<&-
  wait "$parent" || fail "the parent $parent ended with an error"
  started=()
}
# An ended child of the parent, not yet collected: sets child and
# child_start.
ended_child() {
  echo >&"$to"
  read -r child <&"$from" || fail "the parent named no child"
  proc_look "$child"
  [ "$proc_state" = Z ] || fail "the child $child is not an ended one (state '$proc_state')"
  child_start=$proc_start
}

# A case: proc_running's answer, and proc_lives's, which signals may rely
# on: it proves that the process with that start time runs (so never
# without a start time).
case_() {  # name, expected (running or gone), pid, start time
  local got=gone lives=no want=no
  if proc_running "$3" "$4"; then got=running; fi
  [ "$got" = "$2" ] || fail "$1: $got, not $2"
  if proc_lives "$3" "$4"; then lives=yes; fi
  [ "$2" = running ] && [ -n "$4" ] && want=yes
  [ "$lives" = "$want" ] || fail "$1: proc_lives says $lives, not $want"
  echo "   $1: $got"
}

# ---- the table ----
echo "the cases:"
start_parent
start=$(proc_start "$parent") || fail "the waiting parent does not count as running"
case_ "a running process" running "$parent" "$start"
case_ "its pid under another start time" gone "$parent" "$((start + 1))"
# Without a start time, whatever process has the pid counts: it runs.
case_ "its pid without a start time" running "$parent" ""
kill -STOP "$parent"
state_is "$parent" T || fail "the parent did not stop"
case_ "a stopped process" running "$parent" "$start"
kill -CONT "$parent"
ended_child
proc_start "$child" >/dev/null && fail "proc_start gives an ended process a start time"
case_ "an ended process not yet collected" gone "$child" "$child_start"
echo >&"$to"
read -r line <&"$from" && [ "$line" = collected ] || fail "the parent did not collect its child"
case_ "a collected process" gone "$child" "$child_start"
end_parent
case_ "a process that is gone" gone "$parent" "$start"
case_ "no pid" gone "" ""
# Running processes whose command names (at most 15 characters) hold blanks
# and ") Z (", and a line end too: the state is the field after the last
# ") " of the whole file.
for name in "a) Z 1 (b" $'a\nb) Z 1 (c'; do
  shown=${name//$'\n'/\\n}
  cp "$(command -v cat)" "$work/$name"
  "$work/$name" <"$work/hold" >/dev/null &
  named=$!
  started=("$named")
  exec {hold}>"$work/hold"
  comm=""
  for ((k = 0; k < 6000; k++)); do
    { IFS= read -r -d '' comm <"/proc/$named/comm"; } 2>/dev/null || true
    [ "$comm" = "$name"$'\n' ] && break
    sleep 0.01
  done
  [ "$comm" = "$name"$'\n' ] || fail "the process named '$shown' did not start"
  named_start=$(proc_start "$named") || fail "the process named '$shown' does not count as running"
  case_ "a command name '$shown'" running "$named" "$named_start"
  exec {hold}>&-
  wait "$named"
  started=()
done

# A process whose first thread has ended (pthread_exit) while a worker
# thread runs on: its own stat shows the first thread, in state Z, and yet
# it runs; stopped too; gone once the worker has ended it.
"$threads" <"$work/hold" >"$work/threads.out" &
tp=$!
started=("$tp")
exec {hold}>"$work/hold"
stat=""
for ((k = 0; k < 6000; k++)); do
  { IFS= read -r -d '' stat <"/proc/$tp/stat"; } 2>/dev/null || true
  [[ $stat == *") Z "* ]] && [ "$(cat "$work/threads.out")" = worker ] && break
  sleep 0.01
done
[[ $stat == *") Z "* ]] || fail "the first thread of $tp did not end"
tstart=$(proc_start "$tp") || fail "a process whose first thread ended does not count as running"
case_ "a process whose first thread ended, a worker running" running "$tp" "$tstart"
proc_look "$tp"
[ "$proc_state" != Z ] || fail "the process $tp whose worker runs shows state Z"
kill -STOP "$tp"
state_is "$tp" T || fail "the process $tp whose first thread ended did not stop"
case_ "the same, stopped" running "$tp" "$tstart"
kill -CONT "$tp"
exec {hold}>&-
wait "$tp" || fail "the process $tp ended with an error"
started=()
case_ "the same, once its worker ended it" gone "$tp" "$tstart"

# ---- the rounds ----
# The parent collects its ended child at some moment while the check looks;
# each look is one whole check as a script makes it.
looks=0
start_parent
for r in $(seq "$rounds"); do
  ended_child
  echo >&"$to"
  done=""
  for ((k = 0; k < 1000000; k++)); do
    proc_running "$child" "$child_start" && fail "round $r: the ended child $child counts as running"
    looks=$((looks + 1))
    [ -n "$done" ] && break
    # One more look once the parent has said it collected the child.
    read -r -t 0 -u "$from" && done=1
  done
  [ -n "$done" ] || fail "round $r: the parent did not collect its child"
  read -r line <&"$from" && [ "$line" = collected ] || fail "round $r: the parent said '$line'"
done
end_parent
echo "proc check: $rounds rounds, $looks looks while ended children were collected: none counted as running"
