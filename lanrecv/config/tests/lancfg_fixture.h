// Test support of the configuration tests and fuzz targets: a station and
// group layout built in memory, and cache images written byte by byte.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lanrecv/config/netcfg.h"

namespace lct {

// Writes the low byte first whatever the host's byte order, so 0x00020001 goes out as 01 00 02 00.
inline void put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>(v >> (8 * i)));
}

struct CacheTable {
  std::vector<std::pair<uint32_t, std::string>> by_type[NW_TYPES];  // in sorted order
};
struct CacheGroup {
  std::string name;
  std::vector<CacheTable> tables;
};

// Builds the image front to back: two times, the group count, then for each group its name and
// table count, and for each table a grand total followed by one counted list per type. The counts
// come from the vectors, so they agree with the data; a test that wants a damaged image has to
// alter the returned bytes.
inline std::string cache_image(uint32_t ct_time, uint32_t groups_time,
                               const std::vector<CacheGroup>& groups) {
  std::string out;
  put32(&out, ct_time);
  put32(&out, groups_time);
  put32(&out, static_cast<uint32_t>(groups.size()));
  for (const CacheGroup& g : groups) {
    std::string name = g.name;
    // The name field has a fixed width: a short name is filled up with NULs, a longer one would be
    // cut.
    name.resize(NW_NAME_MAX, '\0');
    out += name;
    put32(&out, static_cast<uint32_t>(g.tables.size()));
    for (const CacheTable& t : g.tables) {
      uint32_t total = 0;
      for (const auto& v : t.by_type) total += static_cast<uint32_t>(v.size());
      put32(&out, total);
      for (const auto& v : t.by_type) {
        put32(&out, static_cast<uint32_t>(v.size()));
        for (const auto& [id, n] : v) {
          put32(&out, id);
          // The stored length counts the NUL written after the name, so "A" is stored as length 2,
          // then 'A' and 0.
          put32(&out, static_cast<uint32_t>(n.size() + 1));
          out += n;
          out.push_back('\0');
        }
      }
    }
  }
  return out;
}

// Groups ALL (0), G1 (1), G2 (2); stations ALPHA {ALL, G1}, BETA {ALL, G1,
// G2}, GAMMA {ALL}.
inline void memory_config(NwConfig* cfg) {
  nw_init_config(cfg, "/nonexistent");
  nw_find_group(cfg, "ALL", true);
  nw_find_group(cfg, "G1", true);
  nw_find_group(cfg, "G2", true);
  const char* names[] = {"ALPHA", "BETA", "GAMMA"};
  const int member[3][3] = {{1, 1, 0}, {1, 1, 1}, {1, 0, 0}};
  cfg->nstations = 3;
  cfg->stations = static_cast<NwStation*>(calloc(3, sizeof(NwStation)));
  for (NwGroup* g = cfg->groups; g; g = g->next)
    g->member_table = static_cast<NwStation**>(calloc(3, sizeof(NwStation*)));
  for (int i = 0; i < 3; i++) {
    NwStation* s = &cfg->stations[i];
    strcpy(s->name, names[i]);
    s->index = i;
    s->rid = -1;
    s->groups = static_cast<NwGroup**>(calloc(3, sizeof(NwGroup*)));
    for (NwGroup* g = cfg->groups; g; g = g->next) {
      // The columns of member are group numbers, so this relies on the three groups having been
      // numbered 0, 1 and 2 in the order they were added.
      if (!member[i][g->number]) continue;
      s->groups[g->number] = g;
      g->member_table[i] = s;
      g->members++;
    }
  }
}

// Parses a cache image into the configuration; NW_OK or NW_BADCACHE.
inline NwRc load_image(NwConfig* cfg, const std::string& image) {
  // The copy has the exact size of the image, so a memory checker notices a read past its end; an
  // empty image still gets one byte, as malloc(0) may return null.
  uint8_t* copy = static_cast<uint8_t*>(malloc(image.size() ? image.size() : 1));
  memcpy(copy, image.data(), image.size());
  return nw_parse_cache(cfg, copy, image.size());
}

// The segment fills the low 16 bits and the offset the high 16: tag(1, 2) is 0x00020001.
inline uint32_t tag(int segment, int offset) {
  return static_cast<uint32_t>(segment) | static_cast<uint32_t>(offset) << 16;
}

}  // namespace lct
