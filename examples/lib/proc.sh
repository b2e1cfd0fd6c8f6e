# Sourced by examples/run and the example tests, not run on its own: whether
# a process still runs, asked of the system's one reader of a process's life
# through the installation's kxctl (kxctl proc PID [START]). The argument is
# the installation root, found as the sourcing script finds its other
# programs:
#
#   . examples/lib/proc.sh INSTALLATION_ROOT
#
# A script never reads /proc itself: one reader decides for the whole
# system. A process lives while any of its threads lives (one whose first
# thread ended while a worker runs on included); it is gone only on proof:
# no process has the pid, it has ended (a zombie, waiting for its parent to
# collect it), or the pid now names a later process (another start time).
# A look that cannot tell (no descriptor left, no permission, a /proc that
# hides the process, a kxctl that failed or could not be started) proves
# nothing, and the process counts as running.
#
# The start time (clock ticks since boot), taken while the process was known
# to run, tells the process asked about from a later one under the same pid.
proc_kxctl="${1:?usage: . proc.sh INSTALLATION_ROOT}/bin/kxctl"

# proc_look PID [START]: one look. Sets proc_life to lives (it runs; with
# START: the one that started then), gone (proven) or unseen (the look
# could not tell), and proc_state and proc_start to the state letter (R
# running, S sleeping, D in an uninterruptible wait, T or t stopped, Z ended
# but not collected, X being collected) and start time that the look saw
# under the pid, both empty when it saw none. What is not a pid names no
# process: gone.
proc_look() {
  local out="" rc=0 life="" state="" start=""
  proc_life=gone proc_state="" proc_start=""
  [[ $1 =~ ^[1-9][0-9]{0,9}$ ]] || return 0
  out=$("$proc_kxctl" proc "$1" ${2:+"$2"}) || rc=$?
  case $rc in
    0) proc_life=lives ;;
    5) proc_life=gone ;;
    *) proc_life=unseen ;;
  esac
  read -r life state start <<<"$out" || true
  # The line must agree with the exit code, or it is not kxctl's answer.
  [ "$life" = "$proc_life" ] || return 0
  [ "$state" = - ] || proc_state=$state
  [ "$start" = 0 ] || proc_start=$start
}

# proc_start PID: prints the start time of the process PID when it is seen
# to run; fails otherwise (gone, or the look could not tell).
proc_start() {
  proc_look "$1"
  [ "$proc_life" = lives ] && [ -n "$proc_start" ] || return 1
  echo "$proc_start"
}

# proc_running PID START: false only when the process PID that started at
# START (as proc_start printed it) is proven gone: it has ended, no process
# has the pid, or the pid now names another process. True when it runs (a
# stopped one included) and when the look cannot tell. Without START (empty)
# whatever process has the pid counts.
proc_running() {
  proc_look "$1" "${2-}"
  [ "$proc_life" != gone ]
}

# proc_lives PID START: true only when the look proves that the process PID
# that started at START runs (a stopped one included); false when it is
# gone, when the look cannot tell and when START is empty. What a script
# signals must pass this: a pid that may now name another process is left
# alone.
proc_lives() {
  [ -n "${2-}" ] || return 1
  proc_look "$1" "$2"
  [ "$proc_life" = lives ]
}
