// ctwrite: writes an application's configuration tables from a small text
// description, through the table writer: tests that need pinned tag addresses or
// changed table layouts without a configuration database use it.
//
//   ctwrite [-A<application directory>] [-O | --online] <description>
//
// The application directory defaults to KXAPP.  Written files (extension
// "cto" instead of "ct" with -O / --online):
//   ct/domain.ct   one DomainRecord per domain, in description order
//   ct/type.ct     one TypeCtRecord per segment, in segment order
//   ct/object.ct   one ObjectRecord per tag, in byte order of the names,
//                  tables "TAG" of at most 65535 records
//   ct/sys.ct, ct/global.ct   empty (no tables): the application level of
//                  the per-domain table files, as the table generator leaves
//   <domain>/ct/sys.ct     the domain's tasks (record 0: its run-time manager)
//   <domain>/ct/global.ct  the domain's global tags
//   <domain>/ct/defval.ct  the default values of the domain's tags
//   <domain>/ct/<name>.ct  a task's own table (table statements): one table
//                  "TEXT" of 80-byte text records, in description order
//   ct/<name>.ct   present, no tables: the application level of every task
//                  table name, where the on-line manager finds the names of
//                  the tables to install
// Domain folders are the domain names in lower case.
//
// Description: one statement per line, '#' starts a comment; words are
// separated by blanks; a value in double quotes may hold blanks.
//   domain NAME [parent=NAME] [instances=N]
//   type NAME logical=N [size=N]        (DIGITAL ANALOG FLOAT MESSAGE
//                                        LONGANA MAILBOX are predefined)
//   segment N TYPE [domain=NAME]        a segment of a type, declared ahead
//   tag NAME TYPE DOMAIN [dim=A,B] [at=SEG:OFF] [default=TEXT] [msglen=N]
//       [desc=TEXT] [flags=TEXT] [persist=WORD] [chgbits=ON|OFF]
//   task DOMAIN NAME [flags=R] [program=P] [args=TEXT] [order=N]
//       [priority=N] [desc=TEXT] [apppath=P] [progpath=P] [command=TAG]
//       [status=TAG] [message=TAG] [stattext=TAG] [nametag=TAG] [desctag=TAG]
//   global DOMAIN NUMBER TAG
//   table DOMAIN NAME [TEXT]            a record of the task table NAME
//                                       (letters, digits, '_', at most 8)
// A TAG reference is a tag name, optionally with element indexes (NAME[2],
// NAME[1][0]); a tag of a task or global line must belong to that domain or
// one of its ancestors.
//
// Tag addresses: pinned tags (at=) keep their address; every other tag, in
// description order, takes the next free offset of the first segment of its
// type that is unbound or bound to its domain and still has room (offsets
// start at 1, an array takes consecutive offsets), else opens a new segment
// numbered one above the highest.  A segment's tag count in type.ct is its
// next free offset, so it exceeds the highest offset given.  Segments must
// end up numbered 0..n-1 without gaps.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/base/linereader.h"
#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/files/path.h"
#include "common/msg/msg.h"

namespace {

struct TypeDef {
  std::string name;
  uint16_t logical;
  uint16_t size;
};

struct Segment {
  int number;
  std::string type;
  std::string domain;  // empty while unbound
  uint32_t count = 1;  // next free offset
};

struct Tag {
  std::string name, type, domain, dims, def, desc, flags, persist, chgbits;
  uint16_t msglen = 0;
  uint16_t elements = 1;
  bool pinned = false;
  uint16_t segment = 0xFFFF, offset = 0xFFFF;
  int line = 0;
};

struct Domain {
  std::string name, parent;
  uint32_t instances = 1;
};

struct TaskDef {
  std::string domain;
  SysTaskRecord rec{};
  std::string refs[6];
  int line = 0;
};

struct GlobalDef {
  std::string domain, tag;
  uint32_t number = 0;
  uint32_t id = CT_TAG_NONE;
  int line = 0;
};

// A task's own table in one domain.
struct TaskTable {
  std::string domain, name;  // name in lower case
  std::vector<std::string> records;
};

constexpr size_t kTableText = 80;

struct Model {
  std::vector<Domain> domains;
  std::vector<TypeDef> types;
  std::vector<Segment> segments;
  std::vector<Tag> tags;
  std::vector<TaskDef> tasks;
  std::vector<GlobalDef> globals;
  std::vector<TaskTable> tables;
  std::map<std::string, size_t> tag_index;  // name -> index in tags
};

std::string g_file;

// Prints the text of a key filled with the arguments on the error output.
template <typename... A>
void complain(const char* key, A... args) {
  char text[2048];
  msg_format(text, sizeof text, msg_get(key), args...);
  fputs(text, stderr);
}

void fail(int line, const char* key, const std::string& arg) {
  fprintf(stderr, "%s:%d: ", g_file.c_str(), line);
  complain(key, arg.c_str());
  exit(1);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}
bool same(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// Splits a line into words; "..." keeps blanks, also after key=.
bool split(const std::string& line, std::vector<std::string>* out) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string w;
    while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) {
      if (line[i] == '"') {
        size_t end = line.find('"', i + 1);
        if (end == std::string::npos) return false;
        w += line.substr(i + 1, end - i - 1);
        i = end + 1;
      } else {
        w += line[i++];
      }
    }
    out->push_back(w);
  }
  return true;
}

bool number(const std::string& s, unsigned long max, unsigned long* v) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  *v = strtoul(s.c_str(), nullptr, 10);
  return *v <= max;
}

uint16_t num16(int line, const std::string& s) {
  unsigned long v;
  if (!number(s, 0xFFFF, &v)) fail(line, "CTW_NUMBER", s);
  return static_cast<uint16_t>(v);
}

// key=value options of a statement, each key allowed once and known.
std::map<std::string, std::string> options(int line, const std::vector<std::string>& w,
                                           size_t from, std::initializer_list<const char*> known) {
  std::map<std::string, std::string> o;
  for (size_t i = from; i < w.size(); ++i) {
    size_t eq = w[i].find('=');
    if (eq == std::string::npos) fail(line, "CTW_WORD", w[i]);
    std::string k = lower(w[i].substr(0, eq));
    bool ok = false;
    for (const char* kn : known) ok = ok || k == kn;
    if (!ok || o.count(k)) fail(line, "CTW_WORD", w[i]);
    o[k] = w[i].substr(eq + 1);
  }
  return o;
}

const Domain* find_domain(const Model& m, const std::string& name) {
  for (const Domain& d : m.domains)
    if (same(d.name, name)) return &d;
  return nullptr;
}

const TypeDef* find_type(const Model& m, const std::string& name) {
  for (const TypeDef& t : m.types)
    if (same(t.name, name)) return &t;
  return nullptr;
}

Segment* find_segment(Model& m, int number) {
  for (Segment& s : m.segments)
    if (s.number == number) return &s;
  return nullptr;
}

void text_field(int line, char* field, size_t size, const std::string& v) {
  if (v.size() >= size) fail(line, "CTW_LONG", v);
  snprintf(field, size, "%s", v.c_str());
}

void parse(Model& m, FILE* f) {
  const char* std_types[] = {"DIGITAL", "ANALOG", "FLOAT", "MESSAGE", "LONGANA", "MAILBOX"};
  const uint16_t std_sizes[] = {2, 2, 8, 8, 4, 22};
  for (uint16_t i = 0; i < 6; ++i) m.types.push_back({std_types[i], i, std_sizes[i]});
  char buf[4096];
  int line = 0;
  ReadRc rc;
  while ((rc = rd_line(f, buf, sizeof buf)) == RD_DATA) {
    ++line;
    std::vector<std::string> w;
    if (!split(buf, &w)) fail(line, "CTW_QUOTE", "");
    if (w.empty()) continue;
    std::string kw = lower(w[0]);
    if (kw == "domain" && w.size() >= 2) {
      auto o = options(line, w, 2, {"parent", "instances"});
      Domain d;
      d.name = w[1];
      if (d.name.size() > 15 || find_domain(m, d.name)) fail(line, "CTW_DOMAIN", d.name);
      d.parent = o["parent"];
      if (!d.parent.empty() && !find_domain(m, d.parent)) fail(line, "CTW_NODOMAIN", d.parent);
      if (o.count("instances")) d.instances = num16(line, o["instances"]);
      m.domains.push_back(d);
    } else if (kw == "type" && w.size() >= 2) {
      auto o = options(line, w, 2, {"logical", "size"});
      if (find_type(m, w[1]) || w[1].size() > 8 || !o.count("logical")) fail(line, "CTW_TYPE", w[1]);
      TypeDef t{w[1], num16(line, o["logical"]), 2};
      if (o.count("size")) t.size = num16(line, o["size"]);
      if (t.size % 2 == 1 && t.size != 1 && t.size != 3) fail(line, "CTW_SIZE", o["size"]);
      m.types.push_back(t);
    } else if (kw == "segment" && w.size() >= 3) {
      auto o = options(line, w, 3, {"domain"});
      Segment s;
      s.number = num16(line, w[1]);
      if (find_segment(m, s.number)) fail(line, "CTW_SEGMENT", w[1]);
      const TypeDef* t = find_type(m, w[2]);
      if (!t) fail(line, "CTW_NOTYPE", w[2]);
      s.type = t->name;
      if (!o["domain"].empty()) {
        const Domain* d = find_domain(m, o["domain"]);
        if (!d) fail(line, "CTW_NODOMAIN", o["domain"]);
        s.domain = d->name;
      }
      m.segments.push_back(s);
    } else if (kw == "tag" && w.size() >= 4) {
      auto o = options(line, w, 4, {"dim", "at", "default", "msglen", "desc", "flags", "persist",
                                    "chgbits"});
      Tag t;
      t.line = line;
      t.name = w[1];
      if (t.name.size() > 32) fail(line, "CTW_LONG", t.name);
      if (m.tag_index.count(t.name)) fail(line, "CTW_DUPTAG", t.name);
      const TypeDef* ty = find_type(m, w[2]);
      if (!ty) fail(line, "CTW_NOTYPE", w[2]);
      t.type = ty->name;
      const Domain* d = find_domain(m, w[3]);
      if (!d) fail(line, "CTW_NODOMAIN", w[3]);
      t.domain = d->name;
      t.dims = o["dim"];
      if (t.dims.size() > 16) fail(line, "CTW_LONG", t.dims);
      // Read as the table generator reads it, so that the storage given
      // here and the default values agree with a generated application.
      const long n = object_element_count(t.dims.c_str());
      if (n == OBJ_DIM_TOO_MANY) fail(line, "CTW_DIMMANY", t.dims);
      if (n == OBJ_DIM_NONE) fail(line, "CTW_DIMNONE", t.dims);
      if (n < 1) fail(line, "CTW_DIMS", t.dims);
      t.elements = static_cast<uint16_t>(n);
      if (o.count("at")) {
        size_t colon = o["at"].find(':');
        if (colon == std::string::npos) fail(line, "CTW_ADDRESS", o["at"]);
        t.segment = num16(line, o["at"].substr(0, colon));
        t.offset = num16(line, o["at"].substr(colon + 1));
        if (t.offset == 0 || t.segment == 0xFFFF || t.offset + n > 65535)
          fail(line, "CTW_ADDRESS", o["at"]);
        t.pinned = true;
      }
      t.def = o["default"];
      if (o.count("msglen")) t.msglen = num16(line, o["msglen"]);
      t.desc = o["desc"];
      t.flags = o["flags"];
      t.persist = o["persist"];
      t.chgbits = o["chgbits"];
      if (t.desc.size() > 80 || t.flags.size() > 4) fail(line, "CTW_LONG", t.desc + t.flags);
      m.tag_index[t.name] = m.tags.size();
      m.tags.push_back(t);
    } else if (kw == "task" && w.size() >= 3) {
      auto o = options(line, w, 3, {"flags", "program", "args", "order", "priority", "desc",
                                    "apppath", "progpath", "command", "status", "message",
                                    "stattext", "nametag", "desctag"});
      TaskDef t;
      t.line = line;
      const Domain* d = find_domain(m, w[1]);
      if (!d) fail(line, "CTW_NODOMAIN", w[1]);
      t.domain = d->name;
      SysTaskRecord& r = t.rec;
      text_field(line, r.flags, sizeof r.flags, o["flags"]);
      text_field(line, r.name, sizeof r.name, w[2]);
      text_field(line, r.description, sizeof r.description, o["desc"]);
      text_field(line, r.program, sizeof r.program, o["program"]);
      text_field(line, r.app_path, sizeof r.app_path, o["apppath"]);
      text_field(line, r.program_path, sizeof r.program_path, o["progpath"]);
      text_field(line, r.arguments, sizeof r.arguments, o["args"]);
      if (o.count("order")) r.start_order = num16(line, o["order"]);
      if (o.count("priority")) r.priority = num16(line, o["priority"]);
      const char* keys[6] = {"command", "status", "message", "stattext", "nametag", "desctag"};
      for (int k = 0; k < 6; ++k) t.refs[k] = o[keys[k]];
      m.tasks.push_back(t);
    } else if (kw == "global" && w.size() == 4) {
      GlobalDef g;
      g.line = line;
      const Domain* d = find_domain(m, w[1]);
      if (!d) fail(line, "CTW_NODOMAIN", w[1]);
      g.domain = d->name;
      unsigned long v;
      if (!number(w[2], 0xFFFFFFFFul, &v)) fail(line, "CTW_NUMBER", w[2]);
      g.number = static_cast<uint32_t>(v);
      g.tag = w[3];
      m.globals.push_back(g);
    } else if (kw == "table" && (w.size() == 3 || w.size() == 4)) {
      const Domain* d = find_domain(m, w[1]);
      if (!d) fail(line, "CTW_NODOMAIN", w[1]);
      // The name becomes a file name: plain characters only, and none of
      // the names of the application's own tables.
      std::string name = lower(w[2]);
      bool ok = !name.empty() && name.size() <= 8;
      for (char c : name) ok = ok && (isalnum(static_cast<unsigned char>(c)) || c == '_');
      for (const char* own : {"domain", "type", "object", "sys", "global", "defval"})
        ok = ok && name != own;
      if (!ok) fail(line, "CTW_TABLE", w[2]);
      std::string text = w.size() == 4 ? w[3] : "";
      if (text.size() >= kTableText) fail(line, "CTW_LONG", text);
      TaskTable* t = nullptr;
      for (TaskTable& x : m.tables)
        if (same(x.domain, d->name) && x.name == name) t = &x;
      if (!t) {
        m.tables.push_back(TaskTable{d->name, name, {}});
        t = &m.tables.back();
      }
      t->records.push_back(text);
    } else {
      fail(line, "CTW_STATEMENT", w[0]);
    }
  }
  // A description read in part would write tables without its rest.
  if (rc == RD_ERROR) {
    fprintf(stderr, "ctwrite: cannot read %s: %s\n", g_file.c_str(), strerror(errno));
    exit(1);
  }
  if (m.domains.empty()) fail(line, "CTW_NODOMAINS", "");
}

// Gives every tag its address.
void allocate(Model& m) {
  // Pinned tags first: they reserve their ranges.
  std::vector<std::pair<uint32_t, uint32_t>> used;  // (segment << 16 | first, last) ranges
  for (Tag& t : m.tags) {
    if (!t.pinned) continue;
    Segment* s = find_segment(m, t.segment);
    if (!s) {
      m.segments.push_back(Segment{t.segment, t.type, t.domain});
      s = &m.segments.back();
    }
    if (!same(s->type, t.type)) fail(t.line, "CTW_SEGTYPE", t.name);
    if (!s->domain.empty() && !same(s->domain, t.domain)) fail(t.line, "CTW_SEGDOMAIN", t.name);
    s->domain = t.domain;
    for (const Tag& o : m.tags) {
      if (&o == &t) break;
      if (o.pinned && o.segment == t.segment && t.offset < o.offset + o.elements &&
          o.offset < t.offset + t.elements)
        fail(t.line, "CTW_OVERLAP", t.name);
    }
    s->count = std::max<uint32_t>(s->count, uint32_t{t.offset} + t.elements);
  }
  for (Tag& t : m.tags) {
    if (t.pinned) continue;
    std::sort(m.segments.begin(), m.segments.end(),
              [](const Segment& a, const Segment& b) { return a.number < b.number; });
    Segment* chosen = nullptr;
    for (Segment& s : m.segments) {
      if (!same(s.type, t.type)) continue;
      if (!s.domain.empty() && !same(s.domain, t.domain)) continue;
      if (s.count + t.elements < 65535) {
        chosen = &s;
        break;
      }
    }
    if (!chosen) {
      int next = 0;
      for (const Segment& s : m.segments) next = std::max(next, s.number + 1);
      if (next >= 0xFFFF) fail(t.line, "CTW_SEGMENTS", t.name);
      m.segments.push_back(Segment{next, t.type, t.domain});
      chosen = &m.segments.back();
    }
    t.segment = static_cast<uint16_t>(chosen->number);
    t.offset = static_cast<uint16_t>(chosen->count);
    chosen->count += t.elements;
    chosen->domain = t.domain;
  }
  std::sort(m.segments.begin(), m.segments.end(),
            [](const Segment& a, const Segment& b) { return a.number < b.number; });
  for (size_t i = 0; i < m.segments.size(); ++i)
    if (m.segments[i].number != static_cast<int>(i))
      fail(0, "CTW_GAP", std::to_string(i));
}

bool is_ancestor_or_self(const Model& m, const std::string& ancestor, std::string d) {
  for (int guard = 0; guard < 64 && !d.empty(); ++guard) {
    if (same(ancestor, d)) return true;
    const Domain* dom = find_domain(m, d);
    d = dom ? dom->parent : "";
  }
  return false;
}

// Tag id of a reference NAME[i][j] seen from `domain`; empty text: none.
uint32_t tag_ref(const Model& m, int line, const std::string& domain, const std::string& ref) {
  if (ref.empty() || same(ref, "none")) return CT_TAG_NONE;
  std::string name = ref.substr(0, ref.find('['));
  auto it = m.tag_index.find(name);
  if (it == m.tag_index.end()) fail(line, "CTW_NOTAG", ref);
  const Tag* tag = &m.tags[it->second];
  if (!is_ancestor_or_self(m, tag->domain, domain)) fail(line, "CTW_TAGDOMAIN", ref);
  std::vector<uint32_t> dims, idx;
  for (const char* p = tag->dims.c_str(); *p;)
    if (isdigit(static_cast<unsigned char>(*p)))
      dims.push_back(static_cast<uint32_t>(strtoul(p, const_cast<char**>(&p), 10)));
    else
      ++p;
  for (size_t pos = ref.find('['); pos != std::string::npos; pos = ref.find('[', pos + 1)) {
    size_t end = ref.find(']', pos);
    unsigned long v = 0;
    if (end == std::string::npos || !number(ref.substr(pos + 1, end - pos - 1), 65535, &v))
      fail(line, "CTW_INDEX", ref);
    idx.push_back(static_cast<uint32_t>(v));
  }
  uint32_t element = 0;
  if (!idx.empty()) {
    if (idx.size() != dims.size()) fail(line, "CTW_INDEX", ref);
    for (size_t k = 0; k < idx.size(); ++k) {
      if (idx[k] >= dims[k]) fail(line, "CTW_INDEX", ref);
      element = element * dims[k] + idx[k];
    }
  }
  return ct_tag_id(tag->segment, static_cast<uint16_t>(tag->offset + element));
}

// Turns every tag reference of the tasks and global tags into its tag id,
// before anything is written.
void resolve(Model& m) {
  for (TaskDef& t : m.tasks) {
    uint32_t* ids[6] = {&t.rec.command_tag,     &t.rec.status_tag, &t.rec.message_tag,
                        &t.rec.status_text_tag, &t.rec.name_tag,   &t.rec.description_tag};
    for (int k = 0; k < 6; ++k) *ids[k] = tag_ref(m, t.line, t.domain, t.refs[k]);
  }
  for (GlobalDef& g : m.globals) g.id = tag_ref(m, g.line, g.domain, g.tag);
  for (const Domain& d : m.domains) {
    uint32_t n = 0;
    for (const TaskDef& t : m.tasks) n += same(t.domain, d.name) ? 1 : 0;
    if (n > SYS_TASK_MAX) fail(0, "CTW_TASKS", d.name);
  }
}

// ---- writing ----

std::string g_app;
std::string g_ext;

void make_dirs(const std::string& dir) {
  PathObj* p = path_set_dir(nullptr, dir.c_str());
  bool ok = p && path_mkdirs(p) == 0;
  path_free(p);
  if (!ok) fail(0, "CTW_MKDIR", dir);
}

void remove_file(const std::string& file) {
  char path[PATH_MAX];
  if (path_resolve_text(file.c_str(), path, sizeof path) == 0) unlink(path);
}

// Directory of a domain's tables ("" = application level), relative.
std::string ct_dir(const std::string& domain) {
  return domain.empty() ? "ct" : lower(domain) + "/ct";
}

void check(int rc, const std::string& file) {
  if (rc != CT_OK) {
    complain("CTW_WRITE", file.c_str(), rc);
    exit(1);
  }
}

// Writes one table file with records split into tables of at most 65535.
void write_file(const std::string& domain, const char* base, const char* table,
                uint32_t rec_size, const std::vector<std::vector<uint8_t>>& recs,
                bool no_tables = false) {
  std::string dir = g_app + "/" + ct_dir(domain);
  make_dirs(dir);
  std::string name = std::string(base) + "." + g_ext;
  CtFile ct{};
  check(ct_create(&ct, dir.c_str(), name.c_str()), dir + "/" + name);
  if (!no_tables) check(ct_add_table(&ct, table, 0, 0, rec_size), name);
  for (const auto& r : recs) {
    if (ct.entry.record_count == CT_TABLE_MAX_RECORDS)
      check(ct_add_table(&ct, table, 0, 0, rec_size), name);
    check(ct_write_record(&ct, r.data(), ct.entry.record_count), name);
  }
  check(ct_close(&ct), dir + "/" + name);
}

void write_all(Model& m) {
  // domain.ct
  std::vector<std::vector<uint8_t>> recs;
  for (const Domain& d : m.domains) {
    DomainRecord r{};
    snprintf(r.name, sizeof r.name, "%s", d.name.c_str());
    snprintf(r.parent, sizeof r.parent, "%s", d.parent.c_str());
    r.instances = d.instances;
    recs.emplace_back(DOMAIN_RECORD_SIZE);
    domain_record_encode(recs.back().data(), &r);
  }
  write_file("", "domain", "DOMAIN", DOMAIN_RECORD_SIZE, recs);

  // type.ct: an unbound segment belongs to the first domain without parent.
  std::string root = m.domains[0].name;
  for (const Domain& d : m.domains)
    if (d.parent.empty()) {
      root = d.name;
      break;
    }
  recs.clear();
  for (const Segment& s : m.segments) {
    const TypeDef* t = find_type(m, s.type);
    TypeCtRecord r{};
    r.logical_type = t->logical;
    r.type_number = static_cast<uint16_t>(s.number);
    r.value_size = t->size;
    r.tag_count = static_cast<uint16_t>(s.count);
    snprintf(r.domain, sizeof r.domain, "%s", (s.domain.empty() ? root : s.domain).c_str());
    recs.emplace_back(TYPE_CT_RECORD_SIZE);
    type_ct_encode(recs.back().data(), &r);
  }
  write_file("", "type", "TYPE", TYPE_CT_RECORD_SIZE, recs);

  // object.ct in the byte order the lookup relies on.
  std::vector<const Tag*> order;
  for (const Tag& t : m.tags) order.push_back(&t);
  std::sort(order.begin(), order.end(), [](const Tag* a, const Tag* b) {
    return object_name_cmp(a->name.c_str(), b->name.c_str()) < 0;
  });
  for (size_t i = 1; i < order.size(); ++i)
    if (object_name_cmp(order[i - 1]->name.c_str(), order[i]->name.c_str()) == 0)
      fail(order[i]->line, "CTW_DUPTAG", order[i]->name);
  recs.clear();
  for (const Tag* t : order) {
    ObjectRecord r{};
    snprintf(r.name, sizeof r.name, "%s", t->name.c_str());
    snprintf(r.domain, sizeof r.domain, "%s", t->domain.c_str());
    snprintf(r.type, sizeof r.type, "%s", t->type.c_str());
    snprintf(r.description, sizeof r.description, "%s", t->desc.c_str());
    snprintf(r.dimensions, sizeof r.dimensions, "%s", t->dims.c_str());
    snprintf(r.flags, sizeof r.flags, "%s", t->flags.c_str());
    r.persistence = object_persistence_code(t->persist.c_str());
    r.change_bits = object_change_bits(t->chgbits.c_str());
    r.segment = t->segment;
    r.offset = t->offset;
    recs.emplace_back(OBJECT_RECORD_SIZE);
    object_record_encode(recs.back().data(), &r);
  }
  write_file("", "object", "TAG", OBJECT_RECORD_SIZE, recs);

  // Application level of the per-domain table files: present, no tables.
  write_file("", "sys", "SYS", SYS_TASK_RECORD_SIZE, {}, true);
  write_file("", "global", "GLOBAL", GLOBAL_CT_RECORD_SIZE, {}, true);

  for (const Domain& d : m.domains) {
    std::string dir = g_app + "/" + ct_dir(d.name);
    // Old per-domain table files of this name go first, as in a generator run.
    remove_file(dir + "/sys." + g_ext);
    remove_file(dir + "/global." + g_ext);
    recs.clear();
    for (TaskDef& t : m.tasks) {
      if (!same(t.domain, d.name)) continue;
      recs.emplace_back(SYS_TASK_RECORD_SIZE);
      sys_task_encode(recs.back().data(), &t.rec);
    }
    if (!recs.empty()) write_file(d.name, "sys", "SYS", SYS_TASK_RECORD_SIZE, recs);

    recs.clear();
    for (const GlobalDef& g : m.globals) {
      if (!same(g.domain, d.name)) continue;
      GlobalCtRecord r{g.number, g.id};
      recs.emplace_back(GLOBAL_CT_RECORD_SIZE);
      global_ct_encode(recs.back().data(), &r);
    }
    if (!recs.empty()) write_file(d.name, "global", "GLOBAL", GLOBAL_CT_RECORD_SIZE, recs);

    // Every domain gets its default-value table, in object order.
    recs.clear();
    for (const Tag* t : order) {
      if (t->domain != d.name) continue;
      DefvalRecord r{};
      if (defval_build(&r, t->type.c_str(), t->segment, t->offset, t->msglen, t->dims.c_str(),
                       t->def.c_str()) != 1)
        continue;
      recs.emplace_back(DEFVAL_RECORD_SIZE);
      defval_record_encode(recs.back().data(), &r);
    }
    write_file(d.name, "defval", "DEF", DEFVAL_RECORD_SIZE, recs);
  }

  // Task tables: the domain's records, and the name at the application level.
  for (const TaskTable& t : m.tables) {
    recs.clear();
    for (const std::string& text : t.records) {
      recs.emplace_back(kTableText);
      ct_put_text(recs.back().data(), kTableText, text.c_str());
    }
    write_file(t.domain, t.name.c_str(), "TEXT", kTableText, recs);
    write_file("", t.name.c_str(), "TEXT", kTableText, {}, true);
  }
}

}  // namespace

// The usage: asked for (--help, or no argument at all) on standard output
// with exit code 0; after a wrong argument on standard error with 2.
int usage(bool asked) {
  fputs(msg_get("CTW_USAGE"), asked ? stdout : stderr);
  return asked ? 0 : 2;
}

int main(int argc, char** argv) {
  msg_init("ctwrite");
  const char* app = getenv("KXAPP");
  const char* desc = nullptr;
  bool online = false;
  if (argc < 2 || (argc == 2 && strcmp(argv[1], "--help") == 0)) return usage(true);
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--online") == 0) {
      online = true;
    } else if ((a[0] == '-' || a[0] == '/') && (a[1] == 'O' || a[1] == 'o') && !a[2]) {
      online = true;
    } else if ((a[0] == '-' || a[0] == '/') && (a[1] == 'A' || a[1] == 'a')) {
      app = a[2] ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
    } else if (a[0] == '-' || desc) {
      fprintf(stderr, "ctwrite: %s '%s'\n", a[0] == '-' ? "unknown option" : "a second description", a);
      return usage(false);
    } else {
      desc = a;
    }
  }
  if (!desc) {
    fprintf(stderr, "ctwrite: no description file given\n");
    return usage(false);
  }
  if (!app || !*app) {
    fprintf(stderr, "ctwrite: no application directory: give -A<directory> or set KXAPP\n");
    return usage(false);
  }
  g_file = desc;
  g_app = app;
  g_ext = online ? "cto" : "ct";
  char desc_path[PATH_MAX];
  FILE* f = path_resolve_text(desc, desc_path, sizeof desc_path) == 0 ? fopen(desc_path, "re")
                                                                       : nullptr;
  if (!f) {
    complain("cantopen", desc);
    return 1;
  }
  Model m;
  parse(m, f);
  fclose(f);
  allocate(m);
  resolve(m);
  write_all(m);
  return 0;
}
