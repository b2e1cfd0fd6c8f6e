#!/usr/bin/env bash
# Runs docs/your-application.md as a new user would: from an empty folder,
# on the installed tree, the guide's own commands as they stand.
#
#   guide_test.sh SOURCE_DIR INSTALLATION_ROOT
#
# The guide's fenced blocks are read in order:
#   ```sh            commands, run in one bash in the order they stand;
#   ```<kind> PATH   a file of the application (PATH relative to the
#                    application folder, which the guide calls myplant),
#                    written there before the commands run; it must equal
#                    examples/minimal/PATH, so the guide and the minimal
#                    application cannot drift apart;
#   any other block  text that is only shown.
# The test then checks that the value the guide writes was logged and read
# back with sqlrun, that every process has ended and that no shared object
# is left.
set -euo pipefail
src=$(cd "${1:?usage: guide_test.sh SOURCE_DIR INSTALLATION_ROOT}" && pwd)
install=$(cd "${2:?usage: guide_test.sh SOURCE_DIR INSTALLATION_ROOT}" && pwd)
guide="$src/docs/your-application.md"
minimal="$src/examples/minimal"

. "$src/examples/lib/proc.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/kxguide.XXXXXX")
prefix="kxguide$$_"
cleanup() {
  # Whatever the guide's commands left running (only on a failure): each
  # noted with its start time, so that a pid that now names a later process
  # is left alone.
  if [ -f "$work/pids" ]; then
    while read -r p start; do
      if proc_running "$p" "$start"; then kill -TERM "$p" 2>/dev/null || true; fi
    done <"$work/pids"
  fi
  rm -rf "$work"
  rm -f /dev/shm/"$prefix"* 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "guide: $*" >&2
  exit 1
}

# The blocks: files into files/, commands into commands.sh.
mkdir -p "$work/files" "$work/app"
awk -v files="$work/files" -v cmds="$work/commands.sh" -v list="$work/filelist" '
  BEGIN { mode = "" }
  /^```/ {
    if (mode != "") { mode = ""; next }
    n = split(substr($0, 4), w, " ")
    if (n >= 2) {
      mode = "file"; out = files "/" w[2]
      print w[2] >> list
      system("mkdir -p \"$(dirname \"" out "\")\"")
      printf "" > out
    } else if (w[1] == "sh") {
      mode = "sh"
    } else {
      mode = "text"
    }
    next
  }
  mode == "file" { print >> out; next }
  mode == "sh" { print >> cmds; next }
' "$guide"
[ -s "$work/commands.sh" ] || fail "the guide has no sh block"
[ -s "$work/filelist" ] || fail "the guide shows no file of the application"

# Every file the guide shows is the minimal application's, byte for byte,
# and the minimal application has no file that the guide does not show.
while read -r f; do
  [ -f "$minimal/$f" ] || fail "the guide shows $f, which examples/minimal does not have"
  cmp -s "$work/files/$f" "$minimal/$f" || {
    diff "$minimal/$f" "$work/files/$f" >&2 || true
    fail "the guide's $f differs from examples/minimal/$f"
  }
done <"$work/filelist"
(cd "$minimal" && find . -type f | sed 's|^\./||' | sort) >"$work/minimal-files"
sort -u "$work/filelist" >"$work/guide-files"
cmp -s "$work/minimal-files" "$work/guide-files" || {
  diff "$work/minimal-files" "$work/guide-files" >&2 || true
  fail "examples/minimal and the files the guide shows are not the same set"
}

# The commands, from the empty application folder, with only TAVOLAN (the
# installation) given: no KXHOME, no KXPATH, nothing else of the system.
mkdir -p "$work/app/myplant"
cp -r "$work/files/." "$work/app/myplant/"
{
  echo 'set -euo pipefail'
  # Every process started in the background is noted with its start time,
  # so that a failing run leaves none behind.
  printf '. %q\n' "$src/examples/lib/proc.sh"
  echo 'trap '"'"'for p in $(jobs -p); do echo "$p $(proc_start "$p")"; done >>"$GUIDE_PIDS"'"'"' EXIT'
  cat "$work/commands.sh"
} >"$work/run.sh"
set +e
(
  cd "$work/app"
  env -u KXHOME -u KXPATH -u KXAPP -u KXNAME -u KXDOMAIN -u KXUSER \
    TAVOLAN="$install" KXSHMPREFIX="$prefix" GUIDE_PIDS="$work/pids" \
    timeout 300 bash "$work/run.sh"
) >"$work/out" 2>&1
rc=$?
set -e
sed 's/^/   /' "$work/out"
[ "$rc" = 0 ] || fail "the guide's commands ended with exit code $rc"

# The value the guide writes (SPEED = 150) comes back from the log table.
grep -Eq '^SPEED\|[0-9]{14}\|150\.000$' "$work/out" || fail "no logged row of SPEED = 150 read back"
grep -Eq '^SPEED\|[0-9]{14}\|120\.000$' "$work/out" || fail "no logged row of the first SPEED (120)"
left=$(ls /dev/shm | grep -c "^$prefix" || true)
[ "$left" = 0 ] || fail "$left shared object(s) left behind"
echo "guide: the minimal application ran as the guide says"
