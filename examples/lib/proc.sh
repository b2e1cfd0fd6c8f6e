# Sourced by examples/run and the example tests, not run on its own: whether
# a process still runs, from one read of /proc/PID/stat.
#
# A process that has ended stays a zombie (state Z) until its parent
# collects it, which may happen at any moment; its /proc entry then goes,
# and a read of it fails or reads empty. A test that the file is readable,
# followed by a second read of the state, can see the entry and then read
# nothing, and take an ended process for a running one. So one read decides:
# what cannot be read, or reads empty, is a process that is gone.
#
# Once collected, a pid may be given to a new process. The start time
# (field 22, clock ticks since boot), taken while the process was known to
# run, tells the process asked about from a later one under the same pid.

# proc_look PID: one read of /proc/PID/stat. Sets proc_state to the state
# letter (R running, S sleeping, D in an uninterruptible wait, T or t
# stopped, Z ended but not collected, X being collected) and proc_start to
# the start time; both are empty when the process is gone. The command name
# (field 2) may hold blanks, parentheses and line ends: the whole file is
# read, and the fields are counted from the last ") ".
proc_look() {
  local stat="" rest
  local -a f
  proc_state="" proc_start=""
  [[ $1 =~ ^[1-9][0-9]*$ ]] || return 0
  # One open of the file, read to its end (read -d '' stops only there, and
  # then fails: what it read counts); no child process. ($(<file) would end
  # a script under set -e when the file is missing.)
  { IFS= read -r -d '' stat <"/proc/$1/stat"; } 2>/dev/null || true
  rest=${stat##*) }
  [ -n "$stat" ] && [ "$rest" != "$stat" ] || return 0
  read -r -a f <<<"$rest"
  [ "${#f[@]}" -ge 20 ] || return 0
  proc_state=${f[0]} proc_start=${f[19]}
}

# proc_start PID: prints the start time of the process PID when it runs (it
# exists and has not ended); fails otherwise.
proc_start() {
  proc_look "$1"
  case $proc_state in
    "" | Z | X) return 1 ;;
  esac
  echo "$proc_start"
}

# proc_running PID START: true when the process PID runs (a stopped one
# included) and started at START (as proc_start printed it); false when it
# is gone, has ended, or the pid now names another process.
proc_running() {
  proc_look "$1"
  case $proc_state in
    "" | Z | X) return 1 ;;
  esac
  [ -n "$2" ] && [ "$proc_start" = "$2" ]
}
