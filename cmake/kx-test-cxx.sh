#!/bin/sh
# kx-test-cxx.sh TEST_CXX PCH_DIR OBJECT_CACHE TREE SOURCE_ROOT COMPILER ARG...:
# the compiler launcher of the targets that hold the tests' own code
# (cmake/kx.cmake, KX_TEST_CXX). A source marked -DKX_TEST_OWN_CODE is
# compiled by TEST_CXX with the same arguments; every other source by
# COMPILER, the project's compiler.
#
# A C++ source of the tests' own code that includes gtest.h also takes the
# GoogleTest header precompiled (PCH_DIR/kx_test_pch.h): parsing it was
# most of the cost of a test file. One precompiled header serves every
# compile of the same options; the macros of the project (-DKX_..., which
# name one program's helpers) are left out of it, as GoogleTest does not
# read them. The first compile that needs the header makes it, under a lock
# that the others wait on; a header the compiler finds out of date is made
# again once. PCH_DIR "-": no precompiled header.
#
# The tests' own code compiles without the sanitizers in the sanitizer tree
# too (its options end in -fno-sanitize=all), so it makes the same object in
# both trees. OBJECT_CACHE (a folder; "-": none) keeps each C++ object of
# the tests' own code with what it was made of, and a compile that finds
# there an object of the same compiler and arguments whose every input file
# is as it was (the content of each file of SOURCE_ROOT or of the tree, the
# size, time and inode of any other, such as the system's headers) takes
# that object and its dependency file in place of compiling. TREE is the
# build tree: its own paths count as the same in every tree. So the second
# tree compiles none of what the first compiled. An entry is its key's
# files: .o, .d, .deps (touched at each use) and .lock. The lock is held
# only while an entry is read or written; a compile that cannot have it
# within 300 s (its holder stopped) compiles without the entry, and a
# holder that dies lets it go with its descriptor.
test_cxx=$1
pch_dir=$2
cache=$3
tree=$4
src_root=$5
shift 5
own=no
for arg in "$@"; do
  if [ "$arg" = -DKX_TEST_OWN_CODE ]; then
    own=yes
    break
  fi
done
if [ "$own" = no ]; then
  exec "$@"
fi
shift

# quote ARG: sets q to ARG in single quotes, for sh -c and eval (without a
# process: this runs for every argument of every compile).
quote() {
  q=
  rest=$1
  while :; do
    case $rest in
      *\'*) q="$q${rest%%\'*}'\\''"; rest=${rest#*\'} ;;
      *) q="'$q$rest'"; return ;;
    esac
  done
}

# The arguments as compiled. With -fno-sanitize=all (the tests' own code
# in the sanitizer tree) the sanitizer options before it change nothing and
# are left out; of several optimisation levels only the last one, which
# decides, is kept, and at -O0 -fno-omit-frame-pointer says what -O0 does
# anyway. What is left is the same in both trees.
plain=no
levels=0
last_level=
for arg in "$@"; do
  case $arg in
    -fno-sanitize=all) plain=yes ;;
    -O*) levels=$((levels + 1)); last_level=$arg ;;
  esac
done
args=
seen=0
for arg in "$@"; do
  case $arg in
    -O*)
      seen=$((seen + 1))
      [ "$seen" = "$levels" ] || continue
      ;;
    -fsanitize=* | -fno-sanitize=* | -fsanitize-recover* | -fno-sanitize-recover*)
      [ "$plain" = yes ] && continue
      ;;
    -fno-omit-frame-pointer)
      [ "$plain" = yes ] && [ "$last_level" = -O0 ] && continue
      ;;
  esac
  quote "$arg"
  args="$args $q"
done
eval "set -- $args"

# The source (the argument after -c), the object (-o), the dependency file
# (-MF) and its target (-MT); the header's options: every argument but
# these and -DKX_...; the key's text: every argument but the object, the
# dependency file and its target, the tree's include folders named alike in
# every tree.
src=
obj=
depfile=
target=
opts=
keytext=
skip=
for arg in "$@"; do
  case $skip in
    source) skip= ; src=$arg; keytext="$keytext
-c $arg"; continue ;;
    -o) skip= ; obj=$arg; continue ;;
    -MF) skip= ; depfile=$arg; continue ;;
    -MT) skip= ; target=$arg; continue ;;
  esac
  case $arg in
    -c) skip=source; continue ;;
    -o | -MF | -MT) skip=$arg; continue ;;
    -MD) ;;
    -DKX_*) ;;
    *) quote "$arg"; opts="$opts $q" ;;
  esac
  case $arg in
    -I"$tree"/* | -I"$tree") keytext="$keytext
-I@TREE@${arg#-I"$tree"}" ;;
    *) keytext="$keytext
$arg" ;;
  esac
done

case $src in
  *.cpp | *.cc | *.cxx) ;;
  *) exec "$test_cxx" "$@" ;;
esac

# ---- the object cache ----
use_cache=no
if [ "$cache" != - ] && [ -n "$obj" ] && [ -n "$depfile" ] && [ -n "$target" ] &&
   mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; then
  compiler=$(readlink -f "$(command -v "$test_cxx")") &&
    compiler_id=$(stat -L -c '%s %.9Y %i' "$compiler") &&
    key=$(printf '%s\n' "kx-test-cxx 1" "$compiler $compiler_id" "$keytext" | md5sum | cut -c1-32) &&
    use_cache=yes
  entry=$cache/$key
fi

# neutral: its input with this tree's paths named @TREE@.
neutral() {
  awk -v t="$tree/" '{ while ((i = index($0, t)) > 0) $0 = substr($0, 1, i - 1) "@TREE@/" substr($0, i + length(t)); print }'
}
# here: its input with @TREE@ named as this tree.
here() {
  awk -v t="$tree/" '{ while ((i = index($0, "@TREE@/")) > 0) $0 = substr($0, 1, i - 1) t substr($0, i + 7); print }'
}
# inputs_of DEPFILE: the files the object was made of, one per line; fails
# on a name the simple reading below cannot take (a blank or another
# escaped character, a '$' or a '#' in it).
inputs_of() {
  if grep -q '\\.\|\$\|#' "$1"; then
    return 1
  fi
  sed -e '1s/^[^:]*:[[:space:]]*//' -e 's/[[:space:]]*\\$//' "$1" | tr -s ' \t' '\n\n' | grep -v '^$'
}
# signature LIST: for each file of LIST (one per line, this tree's names) a
# line that tells its content: the MD5 sum of a file of the sources or of
# the tree, size, time and inode of any other. Fails when a file cannot be
# read.
signature() {
  awk -v s="$src_root/" -v t="$tree/" 'index($0, s) == 1 || index($0, t) == 1' "$1" >"$work/own" &&
    awk -v s="$src_root/" -v t="$tree/" 'index($0, s) != 1 && index($0, t) != 1' "$1" >"$work/other" &&
    { [ ! -s "$work/own" ] || tr '\n' '\0' <"$work/own" | xargs -0 md5sum --; } >"$work/sum" &&
    { [ ! -s "$work/other" ] || tr '\n' '\0' <"$work/other" | xargs -0 stat -L -c '%s %.9Y %i %n' --; } >>"$work/sum" &&
    neutral <"$work/sum"
}

work=
if [ "$use_cache" = yes ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kx-test-cxx.XXXXXX") || use_cache=no
fi
finish() {
  [ -z "$work" ] || rm -rf "$work"
  exit "$1"
}

# lock_entry: the entry's lock on descriptor 9 (a lock file that cannot be
# made is a failure, not the end of the shell, as a plain exec would make
# it); fails when the lock is not had within 300 s.
lock_entry() {
  { command exec 9>"$entry.lock"; } 2>/dev/null || return 1
  flock -w 300 9 && return 0
  exec 9>&-
  return 1
}

# take: the cached object and its dependency file, when the entry's inputs
# are all as they were; fails otherwise.
take() {
  [ -f "$entry.deps" ] || return 1
  lock_entry || return 1
  if awk '{ print $NF }' "$entry.deps" | here >"$work/list" &&
     signature "$work/list" >"$work/now" 2>/dev/null && cmp -s "$work/now" "$entry.deps" &&
     cp "$entry.o" "$obj.kx-tmp" && mv -f "$obj.kx-tmp" "$obj" &&
     here <"$entry.d" | awk -v m="$target" '{ i = index($0, "@TARGET@"); if (NR == 1 && i == 1) $0 = m substr($0, 9); print }' >"$depfile"; then
    touch "$entry.deps"  # used: kept from the folder's sweep (scripts/build-tree.sh)
    exec 9>&-
    return 0
  fi
  rm -f "$obj.kx-tmp"
  exec 9>&-
  return 1
}

# keep: the object just made, with its inputs and dependency file. A
# failure to keep it leaves the compile as it was.
keep() {
  inputs_of "$depfile" >"$work/list" 2>/dev/null || return 0
  signature "$work/list" >"$work/deps" 2>/dev/null || return 0
  awk -v m="$target" '{ if (NR == 1 && index($0, m ":") == 1) $0 = "@TARGET@" substr($0, length(m) + 1); print }' "$depfile" |
    neutral >"$work/d" || return 0
  lock_entry || return 0
  # The old inputs go first and the new ones last: an entry cut anywhere
  # between (the compile killed) has no inputs to match, never the old ones
  # beside the new object.
  rm -f "$entry.deps" &&
    { ln -f "$obj" "$entry.o.kx-tmp" 2>/dev/null || cp "$obj" "$entry.o.kx-tmp"; } &&
    mv -f "$entry.o.kx-tmp" "$entry.o" && mv -f "$work/d" "$entry.d" && mv -f "$work/deps" "$entry.deps" ||
    rm -f "$entry.deps"
  exec 9>&-
  return 0
}

if [ "$use_cache" = yes ] && take; then
  finish 0
fi

# ---- the compile ----
# compile: TEST_CXX over the arguments, with the precompiled header when the
# source takes it; its exit code.
compile() {
  if [ "$pch_dir" = - ] ||
     ! grep -q '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]gtest/gtest\.h[>"]' "$src"; then
    "$test_cxx" "$@"
    return
  fi
  key_pch=$(printf '%s\n' "$test_cxx$opts$pch_opts" | cksum | cut -d' ' -f1)
  pch=$pch_dir/$key_pch.pch
  [ -f "$pch" ] || make_pch || return 1
  err=$(mktemp "${TMPDIR:-/tmp}/kx-test-cxx.XXXXXX") || return 1
  "$test_cxx" -include-pch "$pch" "$@" 2>"$err"
  rc=$?
  if [ "$rc" -ne 0 ] && grep -q 'precompiled header\|PCH file' "$err"; then
    # Made by another compiler or over headers since changed: made again.
    make_pch again || { rm -f "$err"; return 1; }
    "$test_cxx" -include-pch "$pch" "$@" 2>"$err"
    rc=$?
  fi
  cat "$err" >&2
  rm -f "$err"
  return "$rc"
}

# Options of the header's own compile: clang instantiates GoogleTest's
# templates there once rather than in every test file (about a tenth of a
# test file's compile).
pch_opts=
case ${test_cxx##*/} in
  clang*) pch_opts=" -Xclang -fpch-instantiate-templates" ;;
esac

# make_pch [again]: makes the header unless another compile made it
# meanwhile (with "again": in place of the one there, put in whole).
make_pch() {
  quote "$pch"; q_pch=$q
  quote "$pch.tmp"; q_tmp=$q
  quote "$test_cxx"; q_cxx=$q
  quote "$pch_dir/kx_test_pch.h"; q_h=$q
  test=
  [ "${1-}" = again ] || test="[ -f $q_pch ] ||"
  flock "$pch.lock" sh -c "$test { $q_cxx$opts$pch_opts -x c++-header $q_h -o $q_tmp && mv -f $q_tmp $q_pch; }"
}

compile "$@"
rc=$?
if [ "$rc" = 0 ] && [ "$use_cache" = yes ]; then
  keep
fi
finish "$rc"
