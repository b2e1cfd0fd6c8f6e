#!/usr/bin/env bash
# Runs docs/your-application.md as a new user would: from an empty folder,
# on the installed tree, the guide's own commands as they stand.
#
#   guide_test.sh SOURCE_DIR INSTALLATION_ROOT [FOLDER_LENGTH]
#
# With FOLDER_LENGTH the application folder (myplant) lies that deep: its
# full path has exactly that many characters. The guide must then either
# run as it does anywhere, or stop where a stored layout cannot hold the
# folder, with one message that names the folder and the limit; every step
# before that must have done its work.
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
depth=${3:-}
guide="$src/docs/your-application.md"
minimal="$src/examples/minimal"

. "$src/examples/lib/proc.sh" "$install"
. "$src/examples/tests/guard.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/kxguide.XXXXXX")
prefix="kxguide$$_"
cleanup() {
  # Whatever the guide's commands left running (only on a failure): each
  # noted with its start time, so that a pid that now names a later process
  # is left alone.
  if [ -f "$work/pids" ]; then
    while read -r p start; do
      if proc_lives "$p" "$start"; then kill -TERM "$p" 2>/dev/null || true; fi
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
# The folder in which the guide's commands run (myplant is made inside it).
apps="$work/app"
if [ -n "$depth" ]; then
  # Padding components of 9 characters, then one of the rest, so that
  # $apps/myplant has exactly $depth characters.
  pad=$((depth - ${#work} - 12))  # 12: "/app/myplant"
  [ "$pad" -ge 2 ] || fail "the temporary folder $work is too deep for a folder of $depth characters"
  apps="$work"
  while [ "$pad" -gt 12 ]; do
    apps="$apps/deepdeep"
    pad=$((pad - 9))
  done
  apps="$apps/$(printf '%*s' $((pad - 1)) '' | tr ' ' d)/app"
  [ ${#apps} -eq $((depth - 8)) ] || fail "made a folder of ${#apps} characters, not $((depth - 8))"
fi
mkdir -p "$work/files" "$apps"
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
mkdir -p "$apps/myplant"
cp -r "$work/files/." "$apps/myplant/"
{
  echo 'set -euo pipefail'
  # Every process started in the background is noted with its start time,
  # so that a failing run leaves none behind.
  printf '. %q %q\n' "$src/examples/lib/proc.sh" "$install"
  echo 'trap '"'"'for p in $(jobs -p); do echo "$p $(proc_start "$p")"; done >>"$GUIDE_PIDS"'"'"' EXIT'
  cat "$work/commands.sh"
} >"$work/run.sh"
set +e
(
  cd "$apps"
  env -u KXHOME -u KXPATH -u KXAPP -u KXNAME -u KXDOMAIN -u KXUSER \
    TAVOLAN="$install" KXSHMPREFIX="$prefix" GUIDE_PIDS="$work/pids" \
    timeout "$(kx_guard 300)" bash "$work/run.sh"
) >"$work/out" 2>&1
rc=$?
set -e
sed 's/^/   /' "$work/out"
if [ -n "$depth" ] && [ "$rc" != 0 ]; then
  # Refused with one message naming the folder and the limit: by tabmill
  # past the deepest folder it takes (nothing of the tables is written), else
  # by the run-time manager, whose database keeps the folder in a field of
  # 64 bytes. Every step before the refusal has done its work.
  if [ "$depth" -gt 235 ]; then
    refusal="the application folder $apps/myplant has $depth characters: tabmill takes at most 235"
    made=(DOMAIN.cdb OBJECT.cdb LOGJOB.cdb)
    [ -z "$(find "$apps/myplant" -name '*.ct' | head -1)" ] || fail "tabmill wrote tables in a folder it refused"
  else
    refusal="The application folder $apps/myplant has $depth characters: the real-time database keeps at most 63"
    made=(DOMAIN.cdb ct/domain.ct shared/ct/sys.ct line1/ct/sys.ct line1/ct/valscribe.ct)
  fi
  n=$(grep -cF "$refusal" "$work/out" || true)
  [ "$n" -ge 1 ] || fail "the guide's commands ended with exit code $rc, without the refusal of the folder"
  if grep -Eiq 'cannot open|file exists|no configuration database|error|too long|not found' "$work/out"; then
    fail "the refusal is not the only message"
  fi
  for f in "${made[@]}"; do
    [ -n "$(find "$apps/myplant" -ipath "$apps/myplant/$f" | head -1)" ] || fail "no $f in the deep folder"
  done
  left=$(ls /dev/shm | grep -c "^$prefix" || true)
  [ "$left" = 0 ] || fail "$left shared object(s) left behind"
  echo "guide: a folder of $depth characters is refused by $( [ "$depth" -gt 235 ] && echo tabmill || echo "the run-time manager"), by name"
  exit 0
fi
[ "$rc" = 0 ] || fail "the guide's commands ended with exit code $rc"

# The value the guide writes (SPEED = 150) comes back from the log table.
grep -Eq '^SPEED\|[0-9]{14}\|150\.000$' "$work/out" || fail "no logged row of SPEED = 150 read back"
grep -Eq '^SPEED\|[0-9]{14}\|120\.000$' "$work/out" || fail "no logged row of the first SPEED (120)"
# The task of one's own, built from the guide against the installation
# alone, counted the new speed in PARTS and left its last words.
grep -Eq '^PARTS\|[0-9]{14}\|1\.000$' "$work/out" || fail "no logged row of PARTS = 1, counted by partcount"
grep -qx 'stopped: 1 changes of SPEED counted' "$work/out" || fail "partcount's last words are not in its message tag"
left=$(ls /dev/shm | grep -c "^$prefix" || true)
[ "$left" = 0 ] || fail "$left shared object(s) left behind"
echo "guide: the minimal application ran as the guide says"
