// The tests' build of the generator (tabmill_stops, linked with
// -Wl,--wrap=rename): every rename of the process passes here, so that a
// test can end a run where a plant's kill would hurt most, just before a
// file takes its place. KXTM_KILL_AT=<n> kills the run (SIGKILL) just
// before its n-th rename, KXTM_STOP_AT=<n> stops it there (SIGSTOP; it
// goes on when continued); KXTM_RENAMES=1 names every rename on standard
// error as "rename <n> <target>". Installed programs have none of this.
#include <csignal>
#include <cstdio>
#include <cstdlib>

extern "C" int __real_rename(const char* from, const char* to);

extern "C" int __wrap_rename(const char* from, const char* to) {
  static long count = 0;  // renames of this process so far
  ++count;
  if (const char* at = getenv("KXTM_KILL_AT"); at && atol(at) == count) raise(SIGKILL);
  if (const char* at = getenv("KXTM_STOP_AT"); at && atol(at) == count) raise(SIGSTOP);
  if (getenv("KXTM_RENAMES")) fprintf(stderr, "rename %ld %s\n", count, to);
  return __real_rename(from, to);
}
