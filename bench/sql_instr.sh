#!/bin/bash
# Instruction counts (valgrind --tool=callgrind) of the SQL engine's cases
# for one build folder, so that two builds can be set side by side:
#
#   bench/sql_instr.sh BUILD [CASE...]        (default: every case)
#
# The statements run through the build's own sqlrun on a database made by
# that same sqlrun (made outside callgrind). A case's figure is the cost of
# one statement once its table is open: a file of N statements and one of
# 2N are counted as whole runs and the difference is divided by N, so that
# the start of the program and the first open of the tables drop out.
#
#   int_update   UPDATE ... WHERE V = n, INT column V, 2 000 rows scanned
#   int_select   SELECT ... WHERE V = n, likewise
#   small_select SELECT ... WHERE S = n, SMALLINT column S, 2 000 rows
#   dec_update   UPDATE ... WHERE D = n.nn, DEC(10,2) column D, 2 000 rows
#   dec_select   SELECT ... WHERE D = n.nn, likewise
#   noidx_select SELECT ... WHERE V = n on a table of 100 rows with no index
#   noidx_update UPDATE ... WHERE V = n, likewise
#   key_select   SELECT * ... WHERE K = n, K indexed (2 000 rows)
#   key_insert   INSERT of a new key into the indexed table
#   open_10, open_100, open_1000
#                a whole sqlrun run of one SELECT on a database of 10, 100
#                or 1 000 tables (each with a unique index): the program's
#                start, the first open of the database with its check of
#                the catalogue against the folder, and the statement
#   tabmill_first, tabmill_later
#                the tabmill program over an application of 10 000 tags in
#                four domains (one run, then one that finds it up to date),
#                whole process; split into the instructions run inside the
#                SQL engine (called from outside sql/) and the rest.
#
# Two builds side by side: an older commit's sqlrun is built from that
# commit's own sources in a folder of its own (the build options as the
# build folder's, the program alone), then both are counted:
#
#   git -C REPO archive COMMIT | tar -x -C OLD
#   cmake -S OLD -B OLD/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#         -DKX_DEBUG_INFO=lines -DKX_LINKER=lld
#   cmake --build OLD/build --target sqlrun
#   bench/sql_instr.sh OLD/build open_10 open_100 open_1000
#   bench/sql_instr.sh BUILD open_10 open_100 open_1000
#
# Output: one line per case: name, instructions, and for tabmill the engine's
# and the rest's share. Needs valgrind and python3; KX_INSTR_TAGS changes the
# tag count, KX_INSTR_N the statements per file (default 10).
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD [CASE...]}" && pwd)
shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(int_update int_select small_select dec_update dec_select noidx_select
                                 noidx_update key_select key_insert open_10 open_100 open_1000
                                 tabmill_first tabmill_later)
sqlrun=$build/home/bin/sqlrun
[ -x "$sqlrun" ] || sqlrun=$(find "$build" -name sqlrun -type f -perm -u+x | head -1)
[ -x "$sqlrun" ] || { echo "no sqlrun in $build" >&2; exit 2; }
n=${KX_INSTR_N:-10}
tags=${KX_INSTR_TAGS:-10000}
work=$(mktemp -d "${TMPDIR:-/tmp}/sqlinstr.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Total instructions of a callgrind output file.
total() { sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$1" | head -1; }

# Runs `sqlrun DB FILE` under callgrind; prints the total.
counted() {
  local out=$work/cg.$RANDOM
  valgrind --tool=callgrind --callgrind-out-file="$out" "$sqlrun" "$1" "$2" >/dev/null 2>"$out.err" ||
    { cat "$out.err" >&2; exit 1; }
  total "$out"
  rm -f "$out" "$out.err"
}

# The tables: T of 2 000 rows with an index on K, U of 100 rows without one.
make_db() {
  local db=$1 f=$work/setup.sql
  mkdir -p "$db"
  {
    echo "CREATE TABLE T (K INT, V INT, S SMALLINT, D DEC(10,2), C CHAR(16));"
    echo "CREATE UNIQUE INDEX TK ON T (K);"
    echo "CREATE TABLE U (K INT, V INT, C CHAR(16));"
    for ((i = 0; i < 2000; ++i)); do
      echo "INSERT INTO T VALUES ($i, $((i * 3)), $((i % 500)), $((i / 4)).$((i % 4 * 25)), 'row $i');"
    done
    for ((i = 0; i < 100; ++i)); do echo "INSERT INTO U VALUES ($i, $((i * 3)), 'row $i');"; done
  } >"$f"
  "$sqlrun" "$db" "$f" >/dev/null
}

# The statement of case $1, number $2 (each one different where it matters).
statement() {
  local i=$2
  case $1 in
    int_update) echo "UPDATE T SET C = 'u$i' WHERE V = $((i * 30 + 3000));" ;;
    int_select) echo "SELECT K, C FROM T WHERE V = $((i * 30 + 3001));" ;;
    small_select) echo "SELECT K FROM T WHERE S = $((i + 600));" ;;
    dec_update) echo "UPDATE T SET C = 'u$i' WHERE D = $((i + 100)).25;" ;;
    dec_select) echo "SELECT K, C FROM T WHERE D = $((i + 100)).30;" ;;
    noidx_select) echo "SELECT K, C FROM U WHERE V = $((i * 3 + 1));" ;;
    noidx_update) echo "UPDATE U SET C = 'u$i' WHERE V = $((i * 3));" ;;
    key_select) echo "SELECT * FROM T WHERE K = $((i * 37 % 2000));" ;;
    key_insert) echo "INSERT INTO T VALUES ($((100000 + i)), 1, 1, 1.5, 'new $i');" ;;
  esac
}

sql_case() {
  local c=$1 a b
  for k in $n $((2 * n)); do
    rm -rf "$work/db.$k"
    cp -a "$work/db" "$work/db.$k"
    for ((i = 0; i < k; ++i)); do statement "$c" "$i"; done >"$work/$c.$k.sql"
  done
  a=$(counted "$work/db.$n" "$work/$c.$n.sql")
  b=$(counted "$work/db.$((2 * n))" "$work/$c.$((2 * n)).sql")
  echo "$c $(((b - a) / n))"
}

# ---- a whole run on a catalogue of N tables ------------------------------------
# A database of $2 tables T0 .. T<n-1>, each with a unique index and a row.
make_tables_db() {
  local db=$1 f=$work/tables.sql
  mkdir -p "$db"
  for ((i = 0; i < $2; ++i)); do
    echo "CREATE TABLE T$i (K INT, C CHAR(16));"
    echo "CREATE UNIQUE INDEX TK$i ON T$i (K);"
    echo "INSERT INTO T$i VALUES ($i, 'row $i');"
  done >"$f"
  "$sqlrun" "$db" "$f" >/dev/null
}

open_case() {
  local c=$1 n=${1#open_}
  [ -d "$work/tables.$n" ] || make_tables_db "$work/tables.$n" "$n"
  rm -rf "$work/db.$c"
  cp -a "$work/tables.$n" "$work/db.$c"
  echo "SELECT K, C FROM T$((n / 2)) WHERE K = $((n / 2));" >"$work/$c.sql"
  echo "$c $(counted "$work/db.$c" "$work/$c.sql")"
}

# ---- tabmill over an application of $tags tags ----------------------------
make_app() {
  local app=$1 f=$work/app.sql d t
  local types=(DIGITAL ANALOG FLOAT MESSAGE LONGANA MAILBOX) sizes=(2 2 8 8 4 22)
  mkdir -p "$app"
  {
    echo "CREATE TABLE DOMAIN (DMNNAME CHAR(16), DMNPARENT CHAR(16), DMNDESCR CHAR(40), DMNINST CHAR(4));"
    echo "CREATE UNIQUE INDEX DMNNAME ON DOMAIN (DMNNAME);"
    echo "CREATE TABLE TYPE (SEGTYPE CHAR(8), SEGSEGMENT CHAR(9), SEGELEMCNT CHAR(9), SEGELEMSIZ CHAR(9), SEGTYPENBR CHAR(9), SEGDOMAIN CHAR(16), SEGDELCNT CHAR(9));"
    echo "CREATE UNIQUE INDEX TYPESEG ON TYPE (SEGTYPE, SEGSEGMENT);"
    echo "CREATE TABLE OBJECT (TAGNAME CHAR(32), TAGDOMAIN CHAR(16), TAGTYPE CHAR(8), TAGDESCR CHAR(80), TAGDEFAULT CHAR(80), TAGSEGMENT CHAR(9), TAGOFFSET CHAR(9), TAGDIMEN CHAR(19), TAGMSGLEN CHAR(5), TAGPERWHEN CHAR(8), TAGCHGBITS CHAR(3), TAGFLAGS CHAR(4));"
    echo "CREATE UNIQUE INDEX OBJNAME ON OBJECT (TAGNAME);"
    echo "CREATE TABLE SYS (SYSDOMAIN CHAR(16), SYSSEQ CHAR(4), SYSFLAGS CHAR(8), SYSNAME CHAR(32), SYSDESCR CHAR(80), SYSCMDTAG CHAR(40), SYSSTATTAG CHAR(40), SYSMSGTAG CHAR(40), SYSTXTTAG CHAR(40), SYSNAMTAG CHAR(40), SYSDSCTAG CHAR(40), SYSORDER CHAR(5), SYSPRIO CHAR(5), SYSPROGRAM CHAR(128), SYSAPPPATH CHAR(128), SYSPGMPATH CHAR(128), SYSARGS CHAR(128));"
    echo "CREATE UNIQUE INDEX SYSSEQ ON SYS (SYSDOMAIN, SYSSEQ);"
    echo "CREATE TABLE GLOBAL (GLBDOMAIN CHAR(16), GLBNUMBER CHAR(9), GLBTAG CHAR(40));"
    echo "CREATE UNIQUE INDEX GLBNUMBER ON GLOBAL (GLBDOMAIN, GLBNUMBER);"
    echo "CREATE TABLE NDISP (DISPLAY CHAR(16), DRAWING CHAR(32), SEQ CHAR(4));"
    for t in 0 1 2 3 4 5; do
      printf "INSERT INTO TYPE VALUES ('%s', '%02d', '1', '%s', '%s', ' ', '0');\n" "${types[t]}" "$t" "${sizes[t]}" "$t"
    done
    for d in 0 1 2 3; do
      printf "INSERT INTO DOMAIN VALUES ('D%d', ' ', 'domain', '1');\n" "$d"
      printf "INSERT INTO SYS (SYSDOMAIN, SYSSEQ, SYSFLAGS, SYSNAME, SYSCMDTAG, SYSPROGRAM) VALUES ('D%d', '00', 'R', 'overseer', 'T%06d', 'overseer');\n" "$d" "$d"
      printf "INSERT INTO GLOBAL VALUES ('D%d', '1', 'T%06d');\n" "$d" "$d"
    done
    local names=(DIGITAL ANALOG FLOAT MESSAGE LONGANA LONGANA)
    local def
    for ((i = 0; i < tags; ++i)); do
      d=$((i % 4)) t=$((i / 4 % 6)) def=' '
      [ $((i % 3)) != 0 ] || def=1
      printf "INSERT INTO OBJECT (TAGNAME, TAGDOMAIN, TAGTYPE, TAGSEGMENT, TAGOFFSET, TAGDIMEN, TAGDEFAULT) VALUES ('T%06d', 'D%d', '%s', ' ', ' ', ' ', '%s');\n" \
        "$i" "$d" "${names[t]}" "$def"
    done
  } >"$f"
  "$sqlrun" "$app" "$f" >/dev/null
}

make_root() {
  mkdir -p "$1/tabmill"
  printf 'domain : DOMAIN\npoints : OBJECT\nsys : SYS OBJECT\nglobal : GLOBAL OBJECT\ntype : TYPE\nobject : OBJECT\n' \
    >"$1/tabmill/ctlist"
  printf '%s\n' 'TABLE 0, "POINTS", 0, 0 RECORD "OBJECT" SORT "TAGNAME" DOMAIN "TAGDOMAIN", S, 16 FIELD "TAGNAME", S, 32 FIELD "TAGNAME", T, 4' \
    >"$1/tabmill/points.tmg"
}

# Runs tabmill on $1 under callgrind into $2 (or outside it when $2 is empty).
tabmill_run() {
  local home=$build/home
  local cmd=(env -i "KXHOME=$home" "KXPATH=$work/root,$home" "PATH=/usr/bin:/bin")
  [ -n "$2" ] && cmd+=(valgrind --tool=callgrind --callgrind-out-file="$2")
  "${cmd[@]}" "$home/bin/tabmill" -Gi "-A$1" >"$work/tabmill.out" 2>&1 || { cat "$work/tabmill.out" >&2; exit 1; }
}

# Total, engine and rest of a callgrind file: the engine's share is the
# inclusive cost of every call from a function of the program's own code
# outside sql/ into a function of sql/.
split_engine() {
  python3 - "$1" <<'EOF'
import re, sys
names = {"fl": {}, "fn": {}}
def name(kind, text):
    m = re.match(r"\((\d+)\)(?: (.*))?", text)
    if not m:
        return text
    if m.group(2) is not None:
        names[kind][m.group(1)] = m.group(2)
    return names[kind][m.group(1)]
fn_file = {}
edges = []
cur_fl = cur_fn = None
call_fn = call_fl = None
pending = None
total = 0
for line in open(sys.argv[1], errors="replace"):
    line = line.rstrip("\n")
    if pending is not None:
        edges.append((cur_fn, pending, int(line.split()[-1])))
        pending = None
        continue
    if line.startswith("fl="):
        cur_fl = name("fl", line[3:])
    elif line.startswith(("fi=", "fe=")):
        name("fl", line[3:])
    elif line.startswith("fn="):
        cur_fn = name("fn", line[3:])
        fn_file.setdefault(cur_fn, cur_fl)
        call_fl = None
    elif line.startswith(("cfl=", "cfi=")):
        call_fl = name("fl", line[4:])
    elif line.startswith("cfn="):
        call_fn = name("fn", line[4:])
        if call_fl is not None:
            fn_file.setdefault(call_fn, call_fl)
    elif line.startswith("calls="):
        pending = call_fn
        call_fl = None
    elif line.startswith(("summary:", "totals:")):
        total = int(line.split()[1])
own = re.compile(r"/(common|kernel|tablegen|sql|logger|lan|testing)/")
engine = re.compile(r"/sql/")
def is_engine(f):
    return bool(f and engine.search(f))
def is_outside(f):
    return bool(f and own.search(f) and not engine.search(f))
inside = sum(c for a, b, c in edges if is_outside(fn_file.get(a)) and is_engine(fn_file.get(b)))
print(total, inside, total - inside)
EOF
}

tabmill_case() {
  local c=$1 app=$work/app.$1 out=$work/cg.$1
  rm -rf "$app"
  cp -a "$work/app" "$app"
  [ "$c" = tabmill_later ] && tabmill_run "$app" ""
  tabmill_run "$app" "$out"
  read -r all inside rest < <(split_engine "$out")
  echo "$c $all engine=$inside rest=$rest"
  [ -z "${KX_INSTR_KEEP:-}" ] || cp "$out" "$KX_INSTR_KEEP/callgrind.$c"
  rm -f "$out"
}

for c in "${cases[@]}"; do
  case $c in
    tabmill_*)
      if [ ! -d "$work/app" ]; then make_app "$work/app"; make_root "$work/root"; fi
      tabmill_case "$c" ;;
    open_*) open_case "$c" ;;
    *)
      [ -d "$work/db" ] || make_db "$work/db"
      sql_case "$c" ;;
  esac
done
