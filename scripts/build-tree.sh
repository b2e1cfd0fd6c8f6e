# Sourced by scripts/test and scripts/demo, not run on its own: the packages
# the build needs and how they are installed, the one configuration of a
# build tree, and a build that shows its progress without its full output.
# Both commands configure build/ exactly alike, so whichever runs second
# rebuilds nothing that the first one built.

# clang: the compiler of the tests' own code and the benchmarks' drivers
# (cmake/kx.cmake, KX_TEST_CXX), which compiles them in less than half of
# g++'s time; the system itself is built by g++.
KX_PACKAGES=(cmake g++ clang make ninja-build lld pkg-config libgtest-dev libgmock-dev libbenchmark-dev
             zlib1g-dev libsqlite3-dev dbview)
KX_JOBS=${KX_JOBS:-$(nproc)}  # jobs of the build
# Jobs of ctest: most tests spend their time waiting on other processes (a
# stop wait, a peer, a restart), so two per CPU keep the CPUs busy; on 2
# cores this halves the tests' time against one per CPU.
KX_TEST_JOBS=${KX_TEST_JOBS:-$((2 * KX_JOBS))}

# Installs the missing packages when run as root with apt-get; otherwise
# names them and ends the script.
kx_install_packages() {
  local p missing=()
  for p in "${KX_PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing: ${missing[*]}"
    # Quiet: dpkg's unpacking lines would flood the output; errors still
    # reach standard error.
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o Dpkg::Use-Pty=0 "${missing[@]}" >/dev/null
  else
    echo "missing packages: ${missing[*]} (install them, then run again)" >&2
    exit 1
  fi
}

# kx_sweep_test_objects DIR: removes from the kept test objects
# (cmake/kx-test-cxx.sh) every entry unused for 14 days, so that objects of
# sources and options long changed do not pile up.
kx_sweep_test_objects() {
  local deps
  [ -d "$1" ] || return 0
  find "$1" -maxdepth 1 -name '*.deps' -mtime +14 -print | while IFS= read -r deps; do
    rm -f "${deps%.deps}.deps" "${deps%.deps}.o" "${deps%.deps}.d" "${deps%.deps}.lock"
  done
}

# kx_configure DIR [CMAKE OPTION...]: Ninja (no recursive make per target,
# one schedule over the whole tree), RelWithDebInfo, warnings as errors,
# line-table debug information, and the objects of the tests' own code kept
# in build-test-objects/ for every tree configured so (the release and the
# sanitizer tree compile them alike: the second takes them from there). A
# tree made earlier with another generator is configured afresh.
kx_configure() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    echo "$dir/ was configured for another generator: configuring it afresh for Ninja"
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  kx_sweep_test_objects build-test-objects
  cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_WERROR=ON -DKX_DEBUG_INFO=lines \
    -DKX_TEST_OBJECT_CACHE="$PWD/build-test-objects" "$@" >/dev/null
}

# Reads the build's output: every line but the generator's "[n/N] ..."
# progress lines passes as it stands (warnings, errors, "no work to do");
# of the progress lines one shows every 30 seconds, and when nothing was
# shown for 30 seconds a line says where the build stands, so a long build
# is seen alive: never a minute without a line. The wait for the next line
# ends when the next of those lines is due, counted from the last line
# shown (a wait counted from the last line read, shown or not, let a
# swallowed progress line put the next sign of life off by its age).
kx_build_progress() {
  local line pending="" last="" start=$SECONDS shown=$SECONDS rc wait
  while :; do
    wait=$((30 - (SECONDS - shown)))
    ((wait < 1)) && wait=1
    if IFS= read -r -t "$wait" line; then
      line=$pending$line
      pending=""
    else
      rc=$?
      if [ "$rc" -le 128 ]; then  # the end of the output
        [ -n "$pending$line" ] && printf '%s\n' "$pending$line"
        break
      fi
      pending+=$line  # no whole line yet
      if ((SECONDS - shown >= 30)); then
        printf '   building: %s, %d min so far\n' "${last:-[starting]}" $(((SECONDS - start) / 60))
        shown=$SECONDS
      fi
      continue
    fi
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
      last="[${BASH_REMATCH[1]}/${BASH_REMATCH[2]}]"
      if ((SECONDS - shown >= 30)) || [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ]; then
        printf '   building: %s, %d min so far\n' "$last" $(((SECONDS - start) / 60))
        shown=$SECONDS
      fi
    else
      printf '%s\n' "$line"
      shown=$SECONDS
    fi
  done
}

# kx_build DIR [TARGET...]: builds the targets (all without any) with one
# job per CPU, showing progress as kx_build_progress does; the build's exit
# code.
kx_build() {
  local dir=$1
  shift
  local t targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$dir" -j"$KX_JOBS" "${targets[@]}" 2>&1 | kx_build_progress
  local rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || echo "the build of $dir/ failed (exit code $rc): the step that failed and its reason are above"
  return "$rc"
}
