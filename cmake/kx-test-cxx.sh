#!/bin/sh
# kx-test-cxx.sh TEST_CXX COMPILER ARG...: the compiler launcher of the
# targets that hold the tests' own code (cmake/kx.cmake, KX_TEST_CXX). A
# source marked -DKX_TEST_OWN_CODE is compiled by TEST_CXX with the same
# arguments; every other source by COMPILER, the project's compiler.
test_cxx=$1
shift
for arg in "$@"; do
  if [ "$arg" = -DKX_TEST_OWN_CODE ]; then
    shift
    exec "$test_cxx" "$@"
  fi
done
exec "$@"
