// net/local, net/groups and the monitor table (see netcfg.h).
//
// Both text files are read with one tokenizer: a token starts at the first
// byte that is not a blank (0..32 or above 126) and ends before a blank, a
// line end or one of the separators "," ";" "=", which are tokens of their
// own; at most 256 characters of a token are kept. A line whose first token
// starts with "#" is a comment line.
//
// net/groups grammar:  GROUP "=" [STATION {"," {NL} STATION}] ";"
// A line end is allowed only after a ","; anything else out of place is
// BADGFILE.
#include "lanrecv/config/netcfg.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/strcopy.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "lanrecv/session/landiag.h"

namespace {

constexpr size_t kMaxTextFile = 16u << 20;  // net/local and net/groups

const char* const kKeys[] = {
    "", "NOLOCAL", "BADLFILE", "NOGROUPS", "BADGFILE", "NOSTATIONS", "INTERNAL1", "NODOMAIN",
    "MONRDERR", "NORECVCT", "NORECVREC", "RECVCTNDX", "RECVCTHDR", "RECVCTREC", "INVRCT",
    "INVRGROUP", "CANTOPENBINFILE", "MEMORY", "BADCACHE", "LOCALRDERR", "GROUPSRDERR"};
static_assert(sizeof kKeys / sizeof kKeys[0] == NW_GROUPSRDERR + 1, "one key per code");

enum TokKind { TK_WORD, TK_COMMA, TK_SEMI, TK_EQ, TK_NL, TK_END };

struct Token {
  TokKind kind;
  char text[NW_NAME_MAX + 1];
};

struct Lexer {
  const char* p;
  const char* end;
  bool line_start;
};

bool is_blank(unsigned char c) { return c <= 32 || c > 126; }

void skip_line(Lexer* lx) {
  while (lx->p < lx->end && *lx->p != '\n') lx->p++;
}

void next_token(Lexer* lx, Token* t) {
  t->text[0] = '\0';
  for (;;) {
    while (lx->p < lx->end && *lx->p != '\n' && is_blank(static_cast<unsigned char>(*lx->p))) lx->p++;
    if (lx->p >= lx->end) {
      t->kind = TK_END;
      return;
    }
    if (*lx->p == '\n') {
      lx->p++;
      bool was_start = lx->line_start;
      lx->line_start = true;
      if (was_start) continue;  // empty and comment lines give no line end
      t->kind = TK_NL;
      return;
    }
    if (lx->line_start && *lx->p == '#') {
      skip_line(lx);
      continue;
    }
    break;
  }
  lx->line_start = false;
  char c = *lx->p;
  if (c == ',' || c == ';' || c == '=') {
    lx->p++;
    t->kind = c == ',' ? TK_COMMA : c == ';' ? TK_SEMI : TK_EQ;
    t->text[0] = c;
    t->text[1] = '\0';
    return;
  }
  size_t n = 0;
  while (lx->p < lx->end && !is_blank(static_cast<unsigned char>(*lx->p)) && *lx->p != ',' &&
         *lx->p != ';' && *lx->p != '=') {
    if (n < NW_NAME_MAX) t->text[n++] = *lx->p;
    lx->p++;
  }
  t->text[n] = '\0';
  t->kind = TK_WORD;
}

// Reads a text file of the application folder whole. 1 read; 0 when it is
// not there; -1 when it is there but cannot be read (a failed look, open or
// read, or a folder on the way that cannot be read), or is too large: a
// file read in part never passes for the whole.
int read_text_file(const char* app_dir, const char* rel, std::string* out) {
  char text[PATH_FULL_SIZE];
  char real[PATH_FULL_SIZE];
  if (path_make_full(text, app_dir, rel) != 0 || path_resolve_text(text, real, sizeof real) != 0) return -1;
  FILE* f = fopen(real, "rbe");
  if (!f) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() <= kMaxTextFile) out->append(buf, n);
  const bool failed = ferror(f) != 0;
  fclose(f);
  return !failed && out->size() <= kMaxTextFile ? 1 : -1;
}

void upper(char* s) {
  for (; *s; s++) *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
}

void task_message(NwConfig* cfg, const char* text) {
  if (cfg->task_message) cfg->task_message(cfg->hook_ctx, text);
}

// "<value> <text of key>" to the task's message tag.
void task_message_with(NwConfig* cfg, const char* value, const char* key) {
  char line[NW_MESSAGE_MAX * 4];
  snprintf(line, sizeof line, "%s %s", value, msg_get(key));
  task_message(cfg, line);
}

// The numeric settings of net/local and the values each may take. A time
// in seconds is kept in milliseconds in 32 signed bits and added to the
// millisecond tick, whose comparisons hold for less than 2^31 ms: at most
// 2147483 s; 0 keeps the default. ACK goes to the station in 16 signed
// bits. ST 0 would be a send time-out of nothing (the session layer would
// take 10 s instead). MAXSESS and MAXLEN size the session layer's read-ahead
// areas (one of at least 32 KiB per session): at most 1024 sessions and
// packets of at most 1 MiB. The others are counts or times that a negative
// value or one past 32 bits cannot mean.
struct SettingRange {
  const char* name;
  int32_t NwSettings::*field;  // null: MAXLEN (unsigned, below 512 takes 512)
  long min;
  long max;
  bool seconds;  // stored in ms; 0 keeps the default
};

constexpr long kMaxSeconds = INT32_MAX / 1000;
constexpr long kMaxMaxlen = 1L << 20;

const SettingRange kSettings[] = {
    {"TX", &NwSettings::tx_ms, 0, kMaxSeconds, true},
    {"RX", &NwSettings::rx_ms, 0, kMaxSeconds, true},
    {"CALL", &NwSettings::call_ms, 0, kMaxSeconds, true},
    {"NUMBUF", &NwSettings::numbuf, 0, 65535, false},
    {"BUFSIZE", &NwSettings::bufsize, 0, INT32_MAX, false},
    {"MAXSESS", &NwSettings::maxsess, 0, 1024, false},
    {"INIT", &NwSettings::init, 0, INT32_MAX, false},
    {"ACK", &NwSettings::ack, 0, INT16_MAX, false},
    {"ST", &NwSettings::st, 1, kMaxSeconds, false},
    {"SD", &NwSettings::sd, 0, 60000, false},
    {"MAXLEN", nullptr, LONG_MIN, kMaxMaxlen, false},
};

const SettingRange* find_setting(const char* key) {
  for (const SettingRange& k : kSettings)
    if (strcmp(key, k.name) == 0) return &k;
  return nullptr;
}

// The value text as a whole decimal number; false for anything else (an
// empty value, trailing characters, or past the range of a long).
bool parse_number(const char* text, long* v) {
  if (!text[0]) return false;
  char* end = nullptr;
  errno = 0;
  *v = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

// "net/local line N: KEY = VALUE refused (MIN to MAX)" to the task's
// message tag, standard output and the trace; the setting keeps its value.
void refuse_setting(NwConfig* cfg, int line, const SettingRange* k, const char* value) {
  char text[NW_NAME_MAX * 2];
  long min = k->field ? k->min : 512;
  msg_format(text, sizeof text, msg_get("BADVALUE"), line, k->name, value, min, k->max);
  task_message(cfg, text);
  printf("NETWHARF: %s\n", text);
  fflush(stdout);
  LAN_TRACE(LAN_MOD, 'I', 0, "ERROR: %s", text);
}

// One numeric setting of net/local, checked against its range.
void apply_setting(NwConfig* cfg, int line, const SettingRange* k, const char* value) {
  long v = 0;
  if (!parse_number(value, &v) || v > k->max || (k->field && v < k->min)) {
    refuse_setting(cfg, line, k, value);
    return;
  }
  NwSettings* s = &cfg->settings;
  if (!k->field) {  // MAXLEN: below 512 takes 512
    if (v < 512) {
      task_message_with(cfg, value, "BADMAXLEN");
      v = 512;
    }
    s->maxlen = static_cast<uint32_t>(v);
  } else if (k->seconds) {
    if (v != 0) s->*k->field = static_cast<int32_t>(v * 1000);
  } else {
    s->*k->field = static_cast<int32_t>(v);
  }
}

NwRc parse_local(NwConfig* cfg, const char* p, const char* end) {
  bool have_name = false;
  int line = 0;
  while (p < end) {
    line++;
    const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    Lexer lx{p, eol, true};
    const char* first = p;
    while (first < eol && is_blank(static_cast<unsigned char>(*first))) first++;
    p = eol < end ? eol + 1 : end;
    if (first < eol && *first == '#') continue;  // comment line
    Token t;
    next_token(&lx, &t);
    if (!have_name) {
      // Only comment lines may stand before the node name.
      if (t.kind != TK_WORD) return NW_NOLOCAL;
      str_copy_cut(cfg->local_name, sizeof cfg->local_name, t.text);
      upper(cfg->local_name);
      have_name = true;
      continue;
    }
    if (t.kind == TK_END) continue;  // empty or comment line
    if (t.kind != TK_WORD) return NW_BADLFILE;
    char key[NW_NAME_MAX + 1];
    str_copy_cut(key, sizeof key, t.text);
    next_token(&lx, &t);
    if (t.kind != TK_EQ) return NW_BADLFILE;
    next_token(&lx, &t);
    const char* value = t.text;  // empty at the line end
    if (const SettingRange* k = find_setting(key)) apply_setting(cfg, line, k, value);
    else task_message_with(cfg, key, "BADOPT");
  }
  if (!have_name) return NW_NOLOCAL;
  // BUFSIZE is read and checked, and not used: the buffer size is MAXLEN.
  cfg->settings.bufsize = static_cast<int32_t>(cfg->settings.maxlen);
  return NW_OK;
}

struct GroupEntry {
  std::string group;
  std::vector<std::string> stations;
};

NwRc parse_groups(const std::string& text, const char* local, std::vector<GroupEntry>* out) {
  bool talk_local = getenv("TALK_LOCAL") != nullptr;
  Lexer lx{text.data(), text.data() + text.size(), true};
  Token t;
  for (;;) {
    next_token(&lx, &t);
    if (t.kind == TK_END) return NW_OK;
    if (t.kind == TK_NL) continue;
    if (t.kind != TK_WORD) return NW_BADGFILE;
    GroupEntry ge;
    ge.group = t.text;
    next_token(&lx, &t);
    if (t.kind != TK_EQ) return NW_BADGFILE;
    next_token(&lx, &t);
    if (t.kind != TK_SEMI) {
      for (;;) {
        if (t.kind != TK_WORD) return NW_BADGFILE;
        upper(t.text);
        if (talk_local || strcmp(t.text, local) != 0) ge.stations.push_back(t.text);
        next_token(&lx, &t);
        if (t.kind == TK_SEMI) break;
        if (t.kind != TK_COMMA) return NW_BADGFILE;
        do next_token(&lx, &t);
        while (t.kind == TK_NL);
      }
    }
    out->push_back(ge);
  }
}

NwRc build_stations(NwConfig* cfg, const std::vector<GroupEntry>& entries) {
  size_t total = 0;
  for (const GroupEntry& ge : entries) {
    if (!nw_find_group(cfg, ge.group.c_str(), true)) return NW_MEMORY;
    total += ge.stations.size();
  }
  if (total == 0) return NW_NOSTATIONS;
  cfg->stations = static_cast<NwStation*>(calloc(total, sizeof(NwStation)));
  if (!cfg->stations) return NW_MEMORY;
  int slots = static_cast<int>(total);
  for (NwGroup* g = cfg->groups; g; g = g->next) {
    g->member_table = static_cast<NwStation**>(calloc(total, sizeof(NwStation*)));
    if (!g->member_table) return NW_MEMORY;
  }
  int used = 0;
  for (const GroupEntry& ge : entries) {
    NwGroup* g = nw_find_group(cfg, ge.group.c_str(), false);
    for (const std::string& name : ge.stations) {
      NwStation* s = nullptr;
      for (int i = 0; i < used && !s; i++)
        if (strcmp(cfg->stations[i].name, name.c_str()) == 0) s = &cfg->stations[i];
      if (!s) {
        if (used >= slots) return NW_INTERNAL1;
        s = &cfg->stations[used++];
        str_copy_cut(s->name, sizeof s->name, name.c_str());
      }
      if (!s->groups) {
        s->groups = static_cast<NwGroup**>(calloc(static_cast<size_t>(cfg->ngroups), sizeof(NwGroup*)));
        if (!s->groups) return NW_MEMORY;
      }
      s->groups[g->number] = g;
      if (!g->member_table[s - cfg->stations]) g->members++;
      g->member_table[s - cfg->stations] = s;
    }
  }
  NwGroup* all = nw_find_group(cfg, "ALL", false);
  cfg->nstations = used;
  for (int i = 0; i < used; i++) {
    NwStation* s = &cfg->stations[i];
    s->index = i;
    s->rid = -1;
    s->state = -1;
    s->groups[0] = all;
    if (!all->member_table[i]) all->members++;
    all->member_table[i] = s;
    for (int k = 0; k < NW_MON_COUNT; k++) s->mon[k] = 0xFFFFFFFFu;
  }
  return NW_OK;
}

}  // namespace

const char* nw_key(NwRc rc) {
  return rc >= 0 && rc <= NW_GROUPSRDERR ? kKeys[rc] : "INTERNAL";
}

void nw_init_config(NwConfig* cfg, const char* app_dir) {
  *cfg = NwConfig{};
  str_copy_cut(cfg->app_dir, sizeof cfg->app_dir, app_dir);
}

void nw_free_config(NwConfig* cfg) {
  nw_clear_recv_tables(cfg);
  for (int i = 0; i < cfg->nstations; i++) free(cfg->stations[i].groups);
  free(cfg->stations);
  for (NwGroup* g = cfg->groups; g;) {
    NwGroup* next = g->next;
    free(g->member_table);
    free(g);
    g = next;
  }
  char app[NW_NAME_MAX + 1];
  str_copy_cut(app, sizeof app, cfg->app_dir);
  NwTaskMessageHook tm = cfg->task_message;
  NwStationMessageHook sm = cfg->station_message;
  void* ctx = cfg->hook_ctx;
  nw_init_config(cfg, app);
  cfg->task_message = tm;
  cfg->station_message = sm;
  cfg->hook_ctx = ctx;
}

NwRc nw_read_netconfig(NwConfig* cfg) {
  std::string local;
  const int have_local = read_text_file(cfg->app_dir, "net/local", &local);
  if (have_local < 0) return NW_LOCALRDERR;
  if (have_local == 0) return NW_NOLOCAL;
  std::string groups;
  const int have = read_text_file(cfg->app_dir, "net/groups", &groups);
  if (have < 0) return NW_GROUPSRDERR;
  const bool have_groups = have > 0;
  return nw_parse_netconfig(cfg, local.data(), local.size(), have_groups ? groups.data() : nullptr,
                            groups.size());
}

NwRc nw_parse_netconfig(NwConfig* cfg, const char* local, size_t local_len, const char* groups,
                        size_t groups_len) {
  NwRc rc = parse_local(cfg, local, local + local_len);
  if (rc != NW_OK) return rc;
  if (!groups) return NW_NOGROUPS;
  NwGroup* all = nw_find_group(cfg, "ALL", true);
  if (!all) return NW_MEMORY;
  std::vector<GroupEntry> entries;
  rc = parse_groups(std::string(groups, groups_len), cfg->local_name, &entries);
  if (rc != NW_OK) return rc;
  return build_stations(cfg, entries);
}

NwGroup* nw_find_group(NwConfig* cfg, const char* name, bool create) {
  for (NwGroup* g = cfg->groups; g; g = g->next)
    if (strcmp(g->name, name) == 0) return g;
  if (!create) return nullptr;
  NwGroup* g = static_cast<NwGroup*>(calloc(1, sizeof(NwGroup)));
  if (!g) return nullptr;
  str_copy_cut(g->name, sizeof g->name, name);
  g->number = cfg->ngroups++;
  g->next = cfg->groups;
  cfg->groups = g;
  return g;
}

NwStation* nw_find_station(NwConfig* cfg, const char* name) {
  for (int i = 0; i < cfg->nstations; i++)
    if (strcmp(cfg->stations[i].name, name) == 0) return &cfg->stations[i];
  return nullptr;
}

NwStation* nw_find_station_by_rid(NwConfig* cfg, int32_t rid) {
  for (int i = 0; i < cfg->nstations; i++)
    if (cfg->stations[i].rid == rid) return &cfg->stations[i];
  return nullptr;
}

NwRc nw_load_monitor_tags(NwConfig* cfg) {
  for (int i = 0; i < cfg->nstations; i++)
    for (int k = 0; k < NW_MON_COUNT; k++) cfg->stations[i].mon[k] = 0xFFFFFFFFu;
  char domain[17];
  if (!kx_getvar("KXDOMAIN", domain, sizeof domain)) return NW_NODOMAIN;
  char dir[PATH_FULL_SIZE];
  if (snprintf(dir, sizeof dir, "%s/%s/ct", cfg->app_dir, domain) >= static_cast<int>(sizeof dir)) {
    task_message(cfg, msg_get("NOMONCT"));
    return NW_OK;
  }
  // Only a table that is not there means no monitor tags; one that cannot
  // be opened or looked at stops the task by name.
  CtFile ct{};
  errno = 0;
  if (const int rc = ct_open(&ct, dir, "kxlanmon.ct"); rc != CT_OK) {
    if (rc != CT_EOPEN || (errno != ENOENT && errno != ENOTDIR)) return NW_MONRDERR;
    task_message(cfg, msg_get("NOMONCT"));
    return NW_OK;
  }
  const char* problem = nullptr;
  if (ct_select_table(&ct, 0) != CT_OK) problem = "MONINDEX";
  else if (ct.entry.record_count == 0) problem = "NOMONREC";
  else if (ct.entry.record_size != NW_MON_RECORD_SIZE) problem = "INVMCT";
  if (problem) {
    task_message(cfg, msg_get(problem));
    ct_close(&ct);
    return NW_OK;
  }
  for (uint32_t r = 0; r < ct.entry.record_count; r++) {
    uint8_t raw[NW_MON_RECORD_SIZE];
    if (ct_read_record(&ct, raw, r) != CT_OK) {
      ct_close(&ct);
      return NW_MONRDERR;
    }
    NwMonRecord rec;
    nw_decode_mon_record(&rec, raw);
    NwStation* s = nw_find_station(cfg, rec.station);
    if (!s) continue;
    for (int k = 0; k < NW_MON_COUNT; k++) s->mon[k] = rec.ids[NW_MON_SLOT[k]];
  }
  ct_close(&ct);
  return NW_OK;
}

namespace {

// The name of the tag with this id in the application's object table, or
// an empty text.
void tag_name_of(const char* app_dir, uint32_t id, char* name, size_t size) {
  name[0] = '\0';
  CtFile ct{};
  if (object_open(&ct, app_dir) != CT_OK) return;
  uint32_t total = 0;
  uint8_t raw[OBJECT_RECORD_SIZE];
  if (object_count(&ct, &total) == 0)
    for (uint32_t i = 0; i < total; i++) {
      if (object_read_range(&ct, raw, i, 1) != 0) break;
      ObjectRecord r;
      object_record_decode(&r, raw);
      if (r.segment == (id & 0xFFFFu) && r.offset == (id >> 16)) {
        str_copy_cut(name, size, r.name);
        break;
      }
    }
  ct_close(&ct);
}

const char* kind_name(int kind) {
  static const char* const kNames[] = {"DIGITAL", "ANALOG", "FLOAT", "MESSAGE", "LONGANA", "MAILBOX"};
  return kind >= 0 && kind < 6 ? kNames[kind] : "unknown";
}

}  // namespace

int nw_check_monitor_kinds(NwConfig* cfg) {
  static const char* const kRole[NW_MON_COUNT] = {"state", "packets", "next sequence", "sequence errors",
                                                  "network errors", "message"};
  int found = 0;
  for (int i = 0; i < cfg->nstations; i++) {
    NwStation* s = &cfg->stations[i];
    for (int k = 0; k < NW_MON_COUNT; k++) {
      if ((s->mon[k] & 0xFFFFu) == NW_NO_SEGMENT) continue;
      int16_t kind = -1;
      kx_get_tag_info(&s->mon[k], 1, &kind, nullptr);
      int want = k == NW_MON_MESSAGE ? KX_LT_MESSAGE : KX_LT_ANALOG;
      if (kind == want) continue;
      char name[40];
      tag_name_of(cfg->app_dir, s->mon[k], name, sizeof name);
      char line[512];
      snprintf(line, sizeof line,
               "WARNING: the %s monitor tag %s%s%04u:%04u of station %s is %s, not %s: it is not written",
               kRole[k], name, name[0] ? " " : "", s->mon[k] & 0xFFFFu, s->mon[k] >> 16, s->name,
               kind_name(kind), kind_name(want));
      printf("NETWHARF: %s\n", line);
      LAN_TRACE(LAN_MOD, 'I', 0, "%s", line);
      s->mon[k] = 0xFFFFFFFFu;
      found++;
    }
  }
  fflush(stdout);
  return found;
}

void nw_encode_recv_record(uint8_t out[NW_RECV_RECORD_SIZE], const NwRecvRecord* r) {
  memset(out, 0, NW_RECV_RECORD_SIZE);
  ct_put_u32(out, r->id);
  ct_put_text(out + 4, NW_BIND_NAME_MAX, r->name);
  ct_put_text(out + 52, NW_BIND_NAME_MAX, r->alias);
}

void nw_decode_recv_record(NwRecvRecord* r, const uint8_t in[NW_RECV_RECORD_SIZE]) {
  r->id = ct_get_u32(in);
  ct_get_text(r->name, in + 4, NW_BIND_NAME_MAX);
  ct_get_text(r->alias, in + 52, NW_BIND_NAME_MAX);
}

void nw_encode_mon_record(uint8_t out[NW_MON_RECORD_SIZE], const NwMonRecord* r) {
  memset(out, 0, NW_MON_RECORD_SIZE);
  ct_put_text(out, NW_NAME_MAX, r->station);
  for (int k = 0; k < 11; k++) ct_put_u32(out + NW_NAME_MAX + 4 * k, r->ids[k]);
}

void nw_decode_mon_record(NwMonRecord* r, const uint8_t in[NW_MON_RECORD_SIZE]) {
  ct_get_text(r->station, in, NW_NAME_MAX);
  for (int k = 0; k < 11; k++) r->ids[k] = ct_get_u32(in + NW_NAME_MAX + 4 * k);
}
