# Sourced by the example tests, not run on its own: the bound of a hang
# guard, in seconds, for a wait counted on an idle machine, stretched by the
# machine's load as it stands when the wait begins (the one-minute load
# average beyond two runnable processes per CPU), as the C++ tests' guards
# are. A guard ends a hang; it never fails a test because the machine is busy.
#
#   timeout "$(kx_guard 300)" program ...
kx_guard() {
  local base=${1:?usage: kx_guard SECONDS} load cpus
  read -r load _ </proc/loadavg || load=0
  cpus=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
  awk -v b="$base" -v l="$load" -v c="$cpus" 'BEGIN { f = l / (2 * c); if (f < 1) f = 1; printf "%d\n", b * f + 0.5 }'
}
