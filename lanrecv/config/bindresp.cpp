// Bind responses and the name search over a station's receive tables.
//
// A BIND packet carries zero-terminated names of one logical type (header
// byte 5). The response holds one little-endian tag id per name, 0:0 for a
// name not published to the station, in the order asked. Bounds kept here:
// - at most (response size - 12) / 4 names are answered (ph_cnt says how
//   many), so the response never runs past its buffer;
// - a name is read only up to its zero inside the body; a last name without
//   one is not answered;
// - a name longer than 51 characters is answered 0:0 and reported "BADTAG".
#include <cstdio>
#include <cstring>

#include "common/ct/ct.h"
#include "common/msg/msg.h"
#include "lanrecv/config/lanpkt.h"
#include "lanrecv/config/netcfg.h"
#include "lanrecv/session/landiag.h"

namespace {

const char* const kTypeNames[NW_TYPES] = {"Digital", "Analog", "Float", "Message", "Long Analog",
                                          "Mailbox"};

bool search(const NwRecvTag* e, uint32_t count, const char* name, uint32_t* id) {
  if (count == 0) return false;
  int64_t low = 0, high = static_cast<int64_t>(count) - 1;
  while (high >= low) {
    int64_t mid = (low + high) / 2;
    int c = strcmp(e[mid].name, name);
    if (c == 0) {
      *id = e[mid].id;
      return true;
    }
    if (c < 0) low = mid + 1;
    else high = mid - 1;
  }
  return false;
}

void report_unbound(NwConfig* cfg, NwStation* station, const char* name, int type) {
  char shown[32];
  if (strlen(name) < 28) {
    snprintf(shown, sizeof shown, "%s", name);
  } else {
    snprintf(shown, sizeof shown, "%.24s...", name);
  }
  uint32_t id;
  bool elsewhere = strlen(name) <= NW_BIND_NAME_MAX && nw_find_tag(cfg, station, name, -1, &id);
  char text[NW_MESSAGE_MAX * 4];
  msg_format(text, sizeof text, msg_get(elsewhere ? "BADBINDTYPE" : "BADTAG"), shown,
             kTypeNames[type], station->name);
  LAN_TRACE(LAN_MOD, 'B', 1, "WARNING: %s", text);
  if (cfg->station_message) cfg->station_message(cfg->hook_ctx, station, text);
  if (cfg->task_message) cfg->task_message(cfg->hook_ctx, text);
}

}  // namespace

bool nw_find_tag(const NwConfig* cfg, const NwStation* station, const char* name, int type,
                 uint32_t* id) {
  int first = type >= 0 && type < NW_TYPES ? type : 0;
  int last = type >= 0 && type < NW_TYPES ? type : NW_TYPES - 1;
  for (int g = 0; g < cfg->ngroups; g++) {
    const NwGroup* group = station->groups ? station->groups[g] : nullptr;
    if (!group) continue;
    for (const NwRecvTable* t = group->tables; t; t = t->next)
      for (int ty = first; ty <= last; ty++)
        if (search(t->entries[ty], t->count[ty], name, id)) return true;
  }
  return false;
}

int nw_build_bind_response(NwConfig* cfg, NwStation* station, const uint8_t* request,
                           uint32_t body_len, uint8_t* resp, uint32_t resp_size) {
  if (resp_size < LAN_HDR_SIZE) return 0;
  memset(resp, 0, resp_size);
  int type = request[5];
  uint32_t room = (resp_size - LAN_HDR_SIZE) / 4;
  const uint8_t* body = request + LAN_HDR_SIZE;
  uint32_t pos = 0, count = 0;
  while (pos < body_len && count < room) {
    const uint8_t* end = static_cast<const uint8_t*>(memchr(body + pos, 0, body_len - pos));
    if (!end) break;  // the last name has no zero inside the body
    const char* name = reinterpret_cast<const char*>(body + pos);
    size_t len = static_cast<size_t>(end - (body + pos));
    if (len == 0) break;
    uint32_t id = 0;
    if (type >= NW_TYPES) {
      LAN_TRACE(LAN_MOD, 'B', 1, "WARNING: Invalid tag type, NO tag found");
    } else if (len > NW_REQ_NAME_MAX || !nw_find_tag(cfg, station, name, type, &id)) {
      id = 0;
      report_unbound(cfg, station, name, type);
    }
    ct_put_u32(resp + LAN_HDR_SIZE + 4 * count, id);
    count++;
    pos += static_cast<uint32_t>(len) + 1;
  }
  lan_put_be16(resp + 3, static_cast<uint16_t>(count));
  lan_put_be32(resp + 7, LAN_HDR_SIZE + 4 * count);
  return static_cast<int>(count);
}

void lan_dump_config(const NwConfig* cfg) {
  if (lan_level(LAN_MOD, 'I') <= 3) return;
  static const char kRule[] = "============================================================";
  lan_trace_at(__FILE__, __LINE__, "%s", kRule);
  lan_trace_at(__FILE__, __LINE__, "Total Stations %d", cfg->nstations);
  for (int i = 0; i < cfg->nstations; i++) {
    const NwStation* s = &cfg->stations[i];
    lan_trace_at(__FILE__, __LINE__, "  %s", s->name);
    for (int g = 0; g < cfg->ngroups; g++)
      if (s->groups && s->groups[g]) lan_trace_at(__FILE__, __LINE__, "    %s", s->groups[g]->name);
  }
  lan_trace_at(__FILE__, __LINE__, "Total Groups %d", cfg->ngroups);
  for (const NwGroup* g = cfg->groups; g; g = g->next) {
    lan_trace_at(__FILE__, __LINE__, "  %s number %d members %d", g->name, g->number, g->members);
    for (int i = 0; i < cfg->nstations; i++)
      if (g->member_table && g->member_table[i])
        lan_trace_at(__FILE__, __LINE__, "    %s", g->member_table[i]->name);
    lan_trace_at(__FILE__, __LINE__, "  Recv. CTs");
    for (const NwRecvTable* t = g->tables; t; t = t->next) {
      for (int ty = 0; ty < NW_TYPES; ty++) {
        if (t->count[ty] == 0) continue;
        lan_trace_at(__FILE__, __LINE__, "    %s: %u", kTypeNames[ty], t->count[ty]);
        if (lan_level(LAN_MOD, 'I') <= 4) continue;
        for (uint32_t k = 0; k < t->count[ty]; k++) {
          char id[16];
          lan_sprintf(id, sizeof id, "%p", t->entries[ty][k].id);
          lan_trace_at(__FILE__, __LINE__, "      %s %.48s", id, t->entries[ty][k].name);
        }
      }
    }
  }
  lan_trace_at(__FILE__, __LINE__, "%s", kRule);
}
