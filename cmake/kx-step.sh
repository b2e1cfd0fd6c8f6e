#!/bin/sh
# Runs one build step (a compile, a link, a custom command: the build tree
# puts this before each) and, when the step fails, says how on standard
# error: a step killed by a signal or one that failed without a word would
# otherwise leave the build's output without any reason.
"$@"
rc=$?
if [ "$rc" -gt 128 ] && [ "$rc" -lt 160 ]; then
  echo "build step ended by signal $((rc - 128)) ($(kill -l $((rc - 128)) 2>/dev/null)): $1" >&2
elif [ "$rc" -ne 0 ]; then
  echo "build step failed with exit code $rc: $1" >&2
fi
exit "$rc"
