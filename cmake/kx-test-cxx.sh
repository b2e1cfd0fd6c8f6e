#!/bin/sh
# kx-test-cxx.sh TEST_CXX PCH_DIR COMPILER ARG...: the compiler launcher of
# the targets that hold the tests' own code (cmake/kx.cmake, KX_TEST_CXX). A
# source marked -DKX_TEST_OWN_CODE is compiled by TEST_CXX with the same
# arguments; every other source by COMPILER, the project's compiler.
#
# A C++ source of the tests' own code that includes gtest.h also takes the
# GoogleTest header precompiled (PCH_DIR/kx_test_pch.h): parsing it was
# most of the cost of a test file. One precompiled header serves every
# compile of the same options; the macros of the project (-DKX_..., which
# name one program's helpers) are left out of it, as GoogleTest does not
# read them. The first compile that needs the header makes it, under a lock
# that the others wait on; a header the compiler finds out of date is made
# again once. PCH_DIR "-": no precompiled header.
test_cxx=$1
pch_dir=$2
shift 2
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

# quote ARG: ARG in single quotes, for sh -c.
quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# The source (the argument after -c) and the header's options: every
# argument but the source, the object, the dependency file and -DKX_...
src=
opts=
skip=
for arg in "$@"; do
  case $skip in
    value) skip= ; continue ;;
    source) skip= ; src=$arg; continue ;;
  esac
  case $arg in
    -c) skip=source ;;
    -o | -MT | -MF) skip=value ;;
    -MD | -DKX_*) ;;
    *) opts="$opts $(quote "$arg")" ;;
  esac
done

case $src in
  *.cpp | *.cc | *.cxx) ;;
  *) exec "$test_cxx" "$@" ;;
esac
if [ "$pch_dir" = - ] ||
   ! grep -q '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]gtest/gtest\.h[>"]' "$src"; then
  exec "$test_cxx" "$@"
fi

key=$(printf '%s\n' "$test_cxx$opts" | cksum | cut -d' ' -f1)
pch=$pch_dir/$key.pch

# make_pch [again]: makes the header unless another compile made it
# meanwhile (with "again": in place of the one there, put in whole).
make_pch() {
  test=
  [ "$1" = again ] || test="[ -f $(quote "$pch") ] ||"
  flock "$pch.lock" sh -c "$test { $(quote "$test_cxx")$opts -x c++-header \
$(quote "$pch_dir/kx_test_pch.h") -o $(quote "$pch.tmp") && mv -f $(quote "$pch.tmp") $(quote "$pch"); }"
}

[ -f "$pch" ] || make_pch || exit 1
err=$(mktemp "${TMPDIR:-/tmp}/kx-test-cxx.XXXXXX") || exit 1
"$test_cxx" -include-pch "$pch" "$@" 2>"$err"
rc=$?
if [ "$rc" -ne 0 ] && grep -q 'precompiled header\|PCH file' "$err"; then
  # Made by another compiler or over headers since changed: made again.
  make_pch again || { rm -f "$err"; exit 1; }
  "$test_cxx" -include-pch "$pch" "$@" 2>"$err"
  rc=$?
fi
cat "$err" >&2
rm -f "$err"
exit "$rc"
