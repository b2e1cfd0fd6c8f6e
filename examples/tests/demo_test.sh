#!/usr/bin/env bash
# Runs the sample application (examples/run, what scripts/demo runs) with a
# temporary folder of its own and checks that it leaves nothing there, and
# no shared object.
#
#   demo_test.sh SOURCE_DIR INSTALLATION_ROOT
set -euo pipefail
src=$(cd "${1:?usage: demo_test.sh SOURCE_DIR INSTALLATION_ROOT}" && pwd)
install=$(cd "${2:?usage: demo_test.sh SOURCE_DIR INSTALLATION_ROOT}" && pwd)
. "$src/examples/tests/guard.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kxdemotest.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/tmp"
rc=0
TMPDIR="$tmp/tmp" timeout "$(kx_guard 600)" "$src/examples/run" "$install" >"$tmp/out" 2>&1 || rc=$?
sed 's/^/   /' "$tmp/out"
[ "$rc" = 0 ] || { echo "demo: examples/run ended with exit code $rc" >&2; exit 1; }
left=$(find "$tmp/tmp" -mindepth 1 | head -5)
[ -z "$left" ] || { echo "demo: left behind in its temporary folder: $left" >&2; exit 1; }
grep -q "seconds since 1980-01-01" "$tmp/out" || { echo "demo: SECTIME is not explained" >&2; exit 1; }
echo "demo: ran and left nothing behind"
