// Message files and lookup by key (see msg.h).
//
// The process-wide tree is an unbalanced binary search tree ordered by a
// case-insensitive byte comparison; no two nodes of one tree have keys that
// compare equal. Loads only add keys or replace texts; nothing removes a
// single key. A text handed out by msg_get stays valid until its tree is
// freed or its key's text is replaced.
//
// Lines are read whole, however long, so the tail of a long line never turns
// into a key of its own. When the text of an existing key cannot be replaced
// for lack of memory, the old text stays.
#include "common/msg/msg.h"

#include <link.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/linereader.h"
#include "common/base/progopt.h"
#include "common/files/path.h"
#include "common/msg/lang.h"
#include "common/msg/msgbuiltin.h"

namespace {

// Process-wide state.
MsgTree* g_root = nullptr;
char g_msg_root[MSG_ROOT_MAX + 1] = "";
int g_added = 0;          // keys added by the load under way
int g_console_mode = -1;  // -1 automatic, 0 off, 1 on
unsigned char* g_xlat = nullptr;

// Trees dropped by a later msg_init stay allocated (texts handed out from
// them must stay valid); they are kept here so that they remain reachable.
struct Retired {
  MsgTree* root;
  Retired* next;
};
Retired* g_retired = nullptr;

// Where the last msg_load_file looked: its root list and relative name, for
// the one line msg_init prints when a file is missing.
std::string g_last_roots, g_last_rel;
bool g_missing_told = false;
// A message file that was found but whose read failed (its name and errno):
// its texts are not all there, and no built-in text stands in for them.
std::string g_unread;
int g_unread_errno = 0;

// Without KXHOME the installation is the one the program runs from (the
// folder above its bin/). A relative KXHOME names a folder under the current
// directory. It is made absolute in the environment at start, so that the
// message files are found and every program started later, from whatever
// folder, sees the same root.
void kxhome_absolute() {
  kx_home_find();
  const char* home = getenv("KXHOME");
  if (!home || !*home || home[0] == '/') return;
  if (char* full = realpath(home, nullptr)) {
    setenv("KXHOME", full, 1);
    free(full);
    return;
  }
  char cwd[PATH_FULL_SIZE];
  if (path_cwd_text(cwd) != 0) return;
  std::string joined = std::string(cwd) + "/" + home;
  setenv("KXHOME", joined.c_str(), 1);
}

int lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

int key_compare(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; x++, y++) {
    // Keys share long prefixes ("gro_"): equal bytes need no case fold.
    if (*x == *y) {
      if (*x == 0) return 0;
      continue;
    }
    int cx = lower(*x), cy = lower(*y);
    if (cx != cy) return cx - cy;
  }
}

char* dup_text(const char* s) {
  size_t n = strlen(s) + 1;
  char* p = static_cast<char*>(malloc(n));
  if (p) memcpy(p, s, n);
  return p;
}

// Reads one whole line (without its line end) into *buf: RD_DATA, RD_END,
// or RD_ERROR (errno) when a read failed.
ReadRc read_line(FILE* f, char** buf, size_t* cap) {
  size_t n = 0;
  const ReadRc rc = rd_getline(f, buf, cap, &n);
  if (rc != RD_DATA) return rc;
  char* s = *buf;
  // A line ends at the first line feed; a carriage return before it belongs
  // to the line end.
  char* lf = static_cast<char*>(memchr(s, '\n', n));
  if (lf) {
    if (lf > s && lf[-1] == '\r') lf--;
    *lf = '\0';
  }
  return RD_DATA;
}

// Inserts a key or replaces the text of an equal key in one descent;
// *added says which. The node, or null when memory runs out (a replaced
// key then keeps its old text).
MsgTree* insert_key(MsgTree** tree, const char* key, const char* text, bool* added) {
  *added = false;
  MsgTree** link = tree;
  while (*link) {
    int c = key_compare(key, (*link)->key);
    if (c == 0) {
      char* t = dup_text(text);
      if (!t) return nullptr;  // the old text stays
      free((*link)->text);
      (*link)->text = t;
      return *link;
    }
    link = c < 0 ? &(*link)->less : &(*link)->greater;
  }
  MsgTree* n = msg_node_new(key, text);
  if (!n) return nullptr;
  *link = n;
  *added = true;
  return n;
}

// Handles one message line (cut in place). Returns 1 when a key was added,
// 0 when the line added nothing or replaced a text, -1 when memory ran out.
int handle_line(MsgTree** tree, char* line) {
  for (char* c = line; *c; c++)
    if (*c == '\t') *c = ' ';
  if (line[0] == '*' || line[0] == '#') return 0;
  char* p = line;
  while (*p == ' ') p++;
  if (*p == '\0') return 0;
  char* key = p;
  while (*p && *p != ' ' && *p != '|') p++;
  if (*p == '\0') return 0;  // a key and nothing else
  *p++ = '\0';
  while (*p == ' ' || *p == '|') p++;
  if (*p == '\0') return 0;
  bool closed = false;
  char* text = p;
  if (*p == '"') {
    text = ++p;
    if (*text == '\0') return 0;  // only an opening quote
    char* q = strchr(text, '"');
    if (q) {
      *q = '\0';
      closed = true;
    }
  }
  // Escapes, in place.
  char* w = text;
  for (char* r = text; *r; r++) {
    if (*r == '\\') {
      char e = r[1];
      char v = 0;
      switch (e) {
        case '\\': v = '\\'; break;
        case 'a': v = 7; break;
        case 'b': v = 8; break;
        case 'n': v = 10; break;
        case 'r': v = 13; break;
        case 't': v = 9; break;
        default: break;
      }
      if (v) {
        *w++ = v;
        r++;
        continue;
      }
    }
    *w++ = *r;
  }
  *w = '\0';
  if (!closed) {
    while (w > text && w[-1] == ' ') *--w = '\0';
  }
  if (g_xlat) {
    for (unsigned char* c = reinterpret_cast<unsigned char*>(text); *c; c++) *c = g_xlat[*c];
  }
  bool added = false;
  if (!insert_key(tree, key, text, &added)) return -1;
  return added ? 1 : 0;
}

bool kernel_loaded() {
  auto cb = [](struct dl_phdr_info* info, size_t, void* data) -> int {
    const char* n = info->dlpi_name;
    if (n && strstr(n, "librtcore.so")) {
      *static_cast<bool*>(data) = true;
      return 1;
    }
    return 0;
  };
  bool found = false;
  dl_iterate_phdr(cb, &found);
  return found;
}

// Windows code page 1252 to console code pages 850 and 437: (from, to) pairs
// for the bytes 128..255, ending with (0, 0).
const int32_t kXlat850[] = {
    128, 126, 129, 126, 130, 44,  131, 159, 132, 126, 133, 126, 134, 126, 135, 126, 136, 94,
    137, 126, 138, 83,  139, 60,  140, 126, 141, 126, 142, 126, 143, 126, 144, 126, 145, 96,
    146, 239, 147, 34,  148, 34,  149, 250, 150, 45,  151, 196, 152, 126, 153, 126, 154, 115,
    155, 62,  156, 126, 157, 126, 158, 126, 159, 89,  160, 32,  161, 173, 162, 189, 163, 156,
    164, 126, 165, 190, 166, 124, 167, 245, 168, 249, 169, 184, 170, 126, 171, 174, 172, 170,
    173, 240, 174, 169, 175, 238, 176, 248, 177, 241, 178, 253, 179, 252, 180, 239, 181, 230,
    182, 244, 183, 250, 184, 126, 185, 251, 186, 126, 187, 175, 188, 172, 189, 171, 190, 243,
    191, 168, 192, 183, 193, 181, 194, 182, 195, 199, 196, 142, 197, 143, 198, 146, 199, 128,
    200, 212, 201, 144, 202, 210, 203, 211, 204, 222, 205, 214, 206, 215, 207, 216, 208, 209,
    209, 165, 210, 227, 211, 224, 212, 226, 213, 229, 214, 153, 215, 158, 216, 157, 217, 235,
    218, 233, 219, 234, 220, 154, 221, 237, 222, 232, 223, 225, 224, 133, 225, 160, 226, 131,
    227, 126, 228, 132, 229, 134, 230, 145, 231, 135, 232, 138, 233, 130, 234, 136, 235, 137,
    236, 141, 237, 161, 238, 140, 239, 139, 240, 208, 241, 164, 242, 149, 243, 162, 244, 147,
    245, 228, 246, 148, 247, 246, 248, 155, 249, 151, 250, 163, 251, 150, 252, 129, 253, 236,
    254, 231, 255, 152, 0,   0};

const int32_t kXlat437[] = {
    128, 126, 129, 126, 130, 44,  131, 159, 132, 126, 133, 126, 134, 126, 135, 126, 136, 94,
    137, 126, 138, 83,  139, 60,  140, 126, 141, 126, 142, 126, 143, 126, 144, 126, 145, 96,
    146, 39,  147, 34,  148, 34,  149, 249, 150, 45,  151, 196, 152, 126, 153, 126, 154, 115,
    155, 62,  156, 126, 157, 126, 158, 126, 159, 89,  160, 32,  161, 173, 162, 155, 163, 156,
    164, 126, 165, 157, 166, 124, 167, 126, 168, 126, 169, 126, 170, 126, 171, 174, 172, 170,
    173, 126, 174, 126, 175, 126, 176, 248, 177, 241, 178, 126, 179, 126, 180, 39,  181, 230,
    182, 126, 183, 250, 184, 126, 185, 126, 186, 126, 187, 175, 188, 172, 189, 171, 190, 126,
    191, 168, 192, 65,  193, 65,  194, 65,  195, 65,  196, 142, 197, 143, 198, 146, 199, 128,
    200, 69,  201, 144, 202, 69,  203, 69,  204, 73,  205, 73,  206, 73,  207, 73,  208, 68,
    209, 165, 210, 79,  211, 79,  212, 79,  213, 79,  214, 153, 215, 126, 216, 79,  217, 85,
    218, 85,  219, 85,  220, 154, 221, 89,  222, 126, 223, 225, 224, 133, 225, 97,  226, 131,
    227, 97,  228, 132, 229, 134, 230, 145, 231, 135, 232, 138, 233, 130, 234, 136, 235, 137,
    236, 141, 237, 105, 238, 140, 239, 139, 240, 126, 241, 164, 242, 149, 243, 162, 244, 147,
    245, 111, 246, 148, 247, 246, 248, 237, 249, 151, 250, 163, 251, 150, 252, 129, 253, 121,
    254, 126, 255, 152, 0,   0};

}  // namespace

MsgTree* msg_node_new(const char* key, const char* text) {
  MsgTree* n = static_cast<MsgTree*>(malloc(sizeof(MsgTree)));
  if (!n) return nullptr;
  n->less = n->greater = nullptr;
  n->key = dup_text(key);
  n->text = dup_text(text);
  if (!n->key || !n->text) {
    free(n->key);
    free(n->text);
    free(n);
    return nullptr;
  }
  return n;
}

MsgTree* msg_tree_insert(MsgTree** tree, const char* key, const char* text) {
  bool added;
  return insert_key(tree, key, text, &added);
}

const char* msg_find(const MsgTree* tree, const char* key) {
  if (!key) return key;
  const MsgTree* n = tree;
  while (n) {
    int c = key_compare(key, n->key);
    if (c == 0) return n->text;
    n = c < 0 ? n->less : n->greater;
  }
  return key;
}

const char* msg_tree_find(const MsgTree* tree, const char* key) { return msg_find(tree, key); }

const char* msg_get(const char* key) { return msg_find(g_root, key); }

void msg_free_tree(MsgTree* tree) {
  if (!tree) return;
  if (tree == g_root) g_root = nullptr;
  MsgTree* less = tree->less;
  MsgTree* greater = tree->greater;
  free(tree->key);
  free(tree->text);
  free(tree);
  msg_free_tree(less);
  msg_free_tree(greater);
}

MsgTree* msg_get_tree() { return g_root; }

MsgTree* msg_set_tree(MsgTree* tree) {
  MsgTree* old = g_root;
  g_root = tree;
  return old;
}

int msg_set_root(const char* directory) {
  if (!directory) directory = "";
  snprintf(g_msg_root, sizeof g_msg_root, "%s", directory);
  return 0;
}

// Reads the lines of an open message file `name` into the tree and closes
// it: the number of keys added (also in g_added), or -1. A read that fails
// is kept in g_unread.
static int load_stream(MsgTree** tree, FILE* f, const char* name) {
  char* buf = nullptr;
  size_t cap = 0;
  int result = 0;
  ReadRc rc;
  while ((rc = read_line(f, &buf, &cap)) == RD_DATA) {
    int r = handle_line(tree, buf);
    if (r < 0) {
      result = -1;
      break;
    }
    g_added += r;
  }
  if (rc == RD_ERROR) {
    g_unread = name;
    g_unread_errno = errno;
    result = -1;
  }
  free(buf);
  fclose(f);
  return result < 0 ? -1 : g_added;
}

int msg_load_file(MsgTree** tree, const char* name, const char* language) {
  g_added = 0;
  if (!tree || !name) return -1;
  const char* roots;
  if (g_msg_root[0]) {
    roots = g_msg_root;
  } else if (const char* kp = getenv("KXPATH"); kp && *kp) {
    roots = kp;
  } else if (const char* kh = getenv("KXHOME"); kh && *kh) {
    roots = kh;
  } else {
    roots = "..";
  }
  std::string lang;
  if (language) {
    lang = language;
  } else {
    const char* cur = lang_get();
    lang = (cur && *cur) ? cur : "EN";
  }
  std::string rel = "msg/";
  rel += lang;
  if (!lang.empty() || language == nullptr) rel += "/";
  rel += name;
  if (!strchr(name, '.')) rel += ".txt";
  for (char& c : rel) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
  if (rel.size() > static_cast<size_t>(MSG_RELNAME_MAX)) return -1;
  g_last_roots = roots;
  g_last_rel = rel;

  // The first root that has the file wins; a root deeper than a path
  // record holds is searched at the text level; else the name itself, as a
  // path of its own with the extension "txt".
  PathObj* path = path_search(roots, rel.c_str());
  char deep[PATH_TEXT_SIZE];
  if (!path && path_search_text(roots, rel.c_str(), deep, sizeof deep) == 0) {
    FILE* f = fopen(deep, "re");
    return f ? load_stream(tree, f, deep) : -1;
  }
  if (!path) {
    path = path_parse(nullptr, name);
    if (!path) return -1;
    if (!path_set_ext(path, "txt")) {
      path_free(path);
      return -1;
    }
  }
  char where[PATH_TEXT_SIZE];
  if (path_resolve(path, where, sizeof where) != 0) snprintf(where, sizeof where, "%s", rel.c_str());
  FILE* f = path_fopen(path, "r");
  path_free(path);
  if (!f) return -1;
  return load_stream(tree, f, where);
}

namespace {

// Loads the built-in English text of message file `name` into the process
// tree. Returns the number of keys added, or -1 when none is built in.
int msg_load_builtin(const char* name) {
  std::string file = name;
  if (!strchr(name, '.')) file += ".txt";
  for (char& c : file) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
  for (const MsgBuiltin* b = kMsgBuiltin; b->name; ++b) {
    if (file != b->name) continue;
    FILE* f = fmemopen(const_cast<char*>(b->text), b->size, "r");
    if (!f) return -1;
    char* buf = nullptr;
    size_t cap = 0;
    int added = 0;
    while (read_line(f, &buf, &cap) == RD_DATA) {
      int r = handle_line(&g_root, buf);
      if (r < 0) break;
      added += r;
    }
    free(buf);
    fclose(f);
    return added;
  }
  return -1;
}

// Set by msg_init when even "master" is found under no root: the program
// runs without an installation's message files, and every file it loads
// later comes from the built-in texts as well.
bool g_builtin_mode = false;

// Loads message file `name` into the process tree: from the first root
// that has it, else (when `fallback`) its built-in English text (*builtin
// set), else -1.
int load_named(const char* name, bool fallback, bool* builtin) {
  *builtin = false;
  g_unread.clear();
  int n = msg_load_file(&g_root, name, nullptr);
  if (n >= 0 || !fallback || !g_unread.empty()) return n;
  n = msg_load_builtin(name);
  *builtin = n >= 0;
  return n;
}

}  // namespace

// Names a message file whose read failed on standard error.
static void tell_unread() {
  fprintf(stderr, "%s: cannot read message file %s: %s\n", program_invocation_short_name, g_unread.c_str(),
          strerror(g_unread_errno));
}

int msg_load(const char* name) {
  bool builtin;
  const int n = load_named(name, g_builtin_mode, &builtin);
  if (!g_unread.empty()) tell_unread();
  return n;
}

MsgTree* msg_load_tree(MsgTree* tree, const char* name) {
  msg_load_file(&tree, name, nullptr);
  return tree;
}

MsgTree* msg_load_tree_lang(MsgTree* tree, const char* name, const char* language) {
  msg_load_file(&tree, name, language);
  return tree;
}

int msg_init(const char* name) {
  bool dbcs_off = dbcs_font_init() < 0 || !dbcs_mode();
  if (dbcs_off) {
    // Console code pages cannot be set on Linux: terminals take bytes as
    // they come, so the code page stays unknown.
    msg_console_adapt();
  }
  if (g_root) {
    Retired* r = static_cast<Retired*>(malloc(sizeof(Retired)));
    if (r) {
      r->root = g_root;
      r->next = g_retired;
      g_retired = r;
    }
    g_root = nullptr;
  }
  kxhome_absolute();
  bool master_builtin, own_builtin;
  // A message file that was found but could not be read ends the program
  // at its start, by name: its texts would be half there.
  int master = load_named("master", true, &master_builtin);
  if (!g_unread.empty()) {
    tell_unread();
    exit(1);
  }
  g_builtin_mode = master_builtin;
  std::string missing = master < 0 || master_builtin ? g_last_rel : "";
  std::string roots = g_last_roots;
  bool builtin_all = master >= 0;
  if (master < 0) master = 0;
  int own = load_named(name, true, &own_builtin);
  if (!g_unread.empty()) {
    tell_unread();
    exit(1);
  }
  if (own < 0 || own_builtin) {
    missing += (missing.empty() ? "" : " and ") + g_last_rel;
    roots = g_last_roots;
    if (own < 0) builtin_all = false;
  }
  if (!missing.empty() && !g_missing_told) {
    // Said once: without its file a program shows the English texts built
    // into it, or, for a file that is not built in, message keys.
    g_missing_told = true;
    fprintf(stderr, "%s: message file %s not found under %s (KXPATH, else KXHOME); %s\n", name, missing.c_str(),
            roots.empty() ? "(no root)" : roots.c_str(),
            builtin_all ? "using the English texts built into the program" : "texts show as their keys");
  }
  if (own < 0) return -1;
  return master + own;
}

int msg_set_console_mode(int mode) {
  g_console_mode = mode;
  return mode;
}

int msg_console_codepage() { return 0; }

void msg_console_adapt() {
  if (g_console_mode == -1) g_console_mode = kernel_loaded() ? 0 : 1;
  if (g_console_mode == 1) {
    int cp = msg_console_codepage();
    if (cp != 0 && cp != 1252) msg_console_table(cp);
  }
}

unsigned char* msg_build_xlat(const int32_t* pairs) {
  unsigned char* t = static_cast<unsigned char*>(malloc(256));
  if (!t) return nullptr;
  for (int i = 0; i < 256; i++) t[i] = static_cast<unsigned char>(i);
  for (const int32_t* p = pairs; p && p[0] != 0; p += 2) {
    if (p[0] >= 0 && p[0] <= 255 && p[1] >= 0 && p[1] <= 255)
      t[p[0]] = static_cast<unsigned char>(p[1]);
  }
  return t;
}

void msg_console_table(int codepage) {
  const int32_t* pairs = codepage == 850 ? kXlat850 : codepage == 437 ? kXlat437 : nullptr;
  if (!pairs) return;
  unsigned char* t = msg_build_xlat(pairs);
  if (!t) return;
  free(g_xlat);
  g_xlat = t;
}

const unsigned char* msg_console_xlat() { return g_xlat; }
