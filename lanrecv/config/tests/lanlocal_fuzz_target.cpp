// Fuzz target of the readers of net/local and net/groups: the input up to
// its first NUL byte is net/local, the rest net/groups (no NUL: net/groups
// is missing). Whatever the text, a configuration that is read holds
// settings within their ranges and stations that are members of "ALL".
// A refused setting is also written to standard output (libFuzzer's
// -close_fd_mask=1 silences it).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lanrecv/config/netcfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(memchr(text, '\0', size));
  size_t local_len = nul ? static_cast<size_t>(nul - text) : size;
  // Each file in a buffer of its own size, so a read past it is caught.
  char* local = static_cast<char*>(malloc(local_len ? local_len : 1));
  memcpy(local, text, local_len);
  size_t groups_len = nul ? size - local_len - 1 : 0;
  char* groups = nul ? static_cast<char*>(malloc(groups_len ? groups_len : 1)) : nullptr;
  if (groups) memcpy(groups, nul + 1, groups_len);
  NwConfig cfg;
  nw_init_config(&cfg, "/nonexistent");
  if (nw_parse_netconfig(&cfg, local, local_len, groups, groups_len) == NW_OK) {
    const NwSettings& s = cfg.settings;
    if (s.tx_ms <= 0 || s.rx_ms <= 0 || s.call_ms <= 0 || s.numbuf < 0 || s.maxsess < 0 ||
        s.maxsess > 1024 || s.init < 0 || s.ack < 0 || s.ack > 32767 || s.st < 1 || s.sd < 0 ||
        s.maxlen < 512 || s.maxlen > (1u << 20) || s.bufsize != static_cast<int32_t>(s.maxlen))
      abort();
    NwGroup* all = nw_find_group(&cfg, "ALL", false);
    if (!all || cfg.nstations < 1 || all->members != cfg.nstations) abort();
    for (int i = 0; i < cfg.nstations; i++)
      if (cfg.stations[i].groups[0] != all || cfg.stations[i].index != i || !cfg.stations[i].name[0]) abort();
  }
  nw_free_config(&cfg);
  free(groups);
  free(local);
  return 0;
}
