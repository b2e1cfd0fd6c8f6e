#!/usr/bin/env bash
# The folders each program takes, over a table of folder lengths: every
# program works in a folder up to the limit it states and refuses a longer
# one with one message that names the folder and that limit (and does
# nothing else).
#
#   folder_limits_test.sh SOURCE_DIR INSTALLATION_ROOT
#
# sqlrun: a database folder named by at most 491 characters (as given; a
# relative name works in a folder of any depth). tabmill: an application
# folder of at most 235 characters, a KXPATH of at most 511 (a longer one
# is named first: without it neither messages nor scripts are found). livemend and
# overseer: the 63 characters the real-time database keeps (a folder they
# take runs the whole guide: the guide tests).
set -euo pipefail
src=$(cd "${1:?usage: folder_limits_test.sh SOURCE_DIR INSTALLATION_ROOT}" && pwd)
install=$(cd "${2:?usage: folder_limits_test.sh SOURCE_DIR INSTALLATION_ROOT}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kxfolders.XXXXXX")
prefix="kxfolders$$_"
trap 'rm -rf "$work"; rm -f /dev/shm/"$prefix"* 2>/dev/null || true' EXIT
fail() {
  echo "folder_limits: $*" >&2
  exit 1
}
sqlrun_max=491 tabmill_max=235 kept_max=63 kxpath_max=511
bin="$install/bin"
unset KXHOME KXPATH KXAPP KXNAME KXDOMAIN KXUSER
export KXSHMPREFIX="$prefix" KXUSER=op

# folder LENGTH: a new folder whose full path has exactly LENGTH characters
# (components of 100 characters, then one of the rest).
folder() {
  local d="$work/f$1"
  while [ $((${#d} + 101)) -lt "$1" ]; do d="$d/$(printf '%100s' '' | tr ' ' d)"; done
  d="$d/$(printf '%*s' $(($1 - ${#d} - 1)) '' | tr ' ' x)"
  [ ${#d} -eq "$1" ] || fail "made a folder of ${#d} characters, not $1"
  mkdir -p "$d"
  printf '%s' "$d"
}

# expect_only WHAT FILE TEXT: FILE holds TEXT as its one line.
expect_only() {
  [ "$(cat "$2")" = "$3" ] || {
    sed 's/^/   /' "$2" >&2
    fail "$1: expected only: $3"
  }
}

# The minimal application's database in one statement file, and a query.
for f in domains tags tasks globals logging; do cat "$src/examples/minimal/config/$f.sql"; done >"$work/all.sql"
echo "SELECT DMNNAME FROM DOMAIN;" >"$work/q.sql"

# check LENGTH: every program in a new folder of LENGTH characters.
check() {
  local len=$1 dir out err rc list
  dir=$(folder "$len")
  cp -r "$src/examples/minimal/." "$dir/"
  out="$work/out.$len" err="$work/err.$len"

  # sqlrun, the folder given by its full path.
  rc=0
  "$bin/sqlrun" "$dir" "$work/all.sql" >"$out" 2>"$err" || rc=$?
  if [ "$len" -le "$sqlrun_max" ]; then
    [ "$rc" = 0 ] || { cat "$err" >&2; fail "sqlrun in a folder of $len characters: exit code $rc"; }
    "$bin/sqlrun" "$dir" "$work/q.sql" >"$out" 2>"$err" || fail "sqlrun read nothing back at $len"
    grep -qx LINE1 "$out" || fail "sqlrun at $len: no row LINE1 read back"
  else
    [ "$rc" = 1 ] || fail "sqlrun in a folder of $len characters: exit code $rc, not 1"
    expect_only "sqlrun at $len" "$err" \
      "sqlrun: database directory $dir has $len characters: sqlrun takes at most $sqlrun_max"
    [ -z "$(ls "$dir" | grep -i '\.cdb$')" ] || fail "sqlrun made files in a folder it refused"
    # Named relative to a deep current folder, the database works.
    (cd "$dir" && "$bin/sqlrun" . config/domains.sql) >"$out" 2>"$err" ||
      { cat "$err" >&2; fail "sqlrun . in a folder of $len characters failed"; }
  fi

  # tabmill, as the guide runs it.
  list="$dir,$install"
  rc=0
  (cd "$dir" && KXAPP="$dir" KXNAME=FOLDERS KXPATH="$list" "$bin/tabmill" -Gi) >"$out" 2>"$err" || rc=$?
  if [ ${#list} -gt "$kxpath_max" ]; then
    [ "$rc" = 1 ] || fail "tabmill with a KXPATH of ${#list} characters: exit code $rc, not 1"
    expect_only "tabmill at $len" "$err" \
      "tabmill: KXPATH has ${#list} characters: at most $kxpath_max are searched"
    # Without KXPATH the folder itself is refused.
    rc=0
    (cd "$dir" && KXAPP="$dir" KXNAME=FOLDERS "$bin/tabmill" -Gi) >"$out" 2>"$err" || rc=$?
    [ "$rc" = 1 ] || fail "tabmill in a folder of $len characters: exit code $rc, not 1"
    expect_only "tabmill at $len" "$err" \
      "the application folder $dir has $len characters: tabmill takes at most $tabmill_max"
  elif [ "$len" -gt "$tabmill_max" ]; then
    [ "$rc" = 1 ] || fail "tabmill in a folder of $len characters: exit code $rc, not 1"
    expect_only "tabmill at $len" "$err" \
      "the application folder $dir has $len characters: tabmill takes at most $tabmill_max"
  else
    [ "$rc" = 0 ] || { cat "$out" "$err" >&2; fail "tabmill in a folder of $len characters: exit code $rc"; }
    for f in ct/domain.ct ct/object.ct shared/ct/sys.ct line1/ct/sys.ct line1/ct/valscribe.ct; do
      [ -f "$dir/$f" ] || fail "tabmill at $len wrote no $f"
    done
  fi
  [ "$len" -gt "$tabmill_max" ] && [ -n "$(find "$dir" -name '*.ct' | head -1)" ] &&
    fail "tabmill wrote tables in a folder it refused"

  # livemend: no application runs; past the database's limit that is why.
  rc=0
  (cd "$dir" && KXAPP="$dir" "$bin/livemend" -IFOLDERS) >"$out" 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "livemend at $len: exit code $rc, not 1"
  if [ "$len" -le "$kept_max" ]; then
    expect_only "livemend at $len" "$out" \
      "the real-time database FOLDERS does not exist (start the owner domain first)"
  else
    expect_only "livemend at $len" "$out" \
      "The application folder $dir has $len characters: the real-time database keeps at most $kept_max; nothing was started"
  fi
  if [ "$len" -gt "$kept_max" ] && [ "$len" -le "$kxpath_max" ]; then
    # The run-time manager refuses the same folder, by the same words (a
    # KXAPP past 511 characters it calls too long a value).
    rc=0
    (cd "$dir" && KXAPP="$dir" KXNAME=FOLDERS KXDOMAIN=SHARED "$bin/overseer") >"$out" 2>&1 || rc=$?
    [ "$rc" != 0 ] || fail "overseer started in a folder of $len characters"
    grep -qxF "The application folder $dir has $len characters: the real-time database keeps at most $kept_max; nothing was started" "$out" ||
      { cat "$out" >&2; fail "overseer at $len: no refusal by name"; }
  fi
  rm -rf "$work/f$len"
  echo "folder_limits: $len characters: as stated"
}

# The lengths side by side (each in folders of its own), each waited for.
lengths=(60 "$kept_max" $((kept_max + 1)) 200 "$tabmill_max" $((tabmill_max + 1)) 242 243 255 256 400
         "$sqlrun_max" $((sqlrun_max + 1)) 600)
declare -A job
for len in "${lengths[@]}"; do
  check "$len" >"$work/log.$len" 2>&1 &
  job[$len]=$!
done
failed=0
for len in "${lengths[@]}"; do
  wait "${job[$len]}" || failed=1
  cat "$work/log.$len"
done
[ "$failed" = 0 ] || fail "a program did not keep to its stated folder limit"
left=$(ls /dev/shm | grep -c "^$prefix" || true)
[ "$left" = 0 ] || fail "$left shared object(s) left behind"
