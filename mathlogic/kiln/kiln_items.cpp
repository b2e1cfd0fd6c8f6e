// Items of make values and the procedure list of LOGICKILN (see kiln.h).
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "common/ct/ct.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "mathlogic/kiln/kiln.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int push_item(PtrList* list, int kw, const char* text, size_t n) {
  KilnItem* it = static_cast<KilnItem*>(calloc(1, sizeof(KilnItem)));
  char* copy = static_cast<char*>(malloc(n + 1));
  if (!it || !copy || list_push_back(list, it) != 0) {
    free(it);
    free(copy);
    return KILN_NOMEM;
  }
  memcpy(copy, text, n);
  copy[n] = 0;
  it->kw = kw;
  it->text = copy;
  return KILN_OK;
}

// Every file of `dir` that matches `pattern` (its extension replaced by the
// source suffix), in name order, as items without their extension.
int push_pattern(PtrList* list, int kw, const char* pattern, const char* srcsuffix, const char* dir) {
  char pat[PATH_NAME_SIZE];
  if (strlen(pattern) >= sizeof pat) return KILN_OK;  // matches no file name
  strcpy(pat, pattern);
  if (path_replace_ext(pat, sizeof pat, srcsuffix) != 0) return KILN_OK;
  PathObj* p = path_set_dir(nullptr, dir);
  if (!p) return KILN_NOMEM;
  if (!path_set_name_pattern(p, pat)) {
    path_free(p);
    return KILN_OK;
  }
  int rc = KILN_OK;
  // The scan is a snapshot sorted by name: the response file never depends
  // on the order in which the folder lists its entries. A folder that
  // cannot be read is no folder without matches: KILN_FAIL (errno).
  errno = 0;
  int more = path_find_first(p);
  if (more != 0 && errno != ENOENT && errno != ENOTDIR) rc = KILN_FAIL;
  for (; more == 0 && rc == KILN_OK; more = path_find_next(p)) {
    if (p->kind != PATH_KIND_FILE) continue;
    const char* dot = strrchr(p->name, '.');
    size_t n = dot ? static_cast<size_t>(dot - p->name) : strlen(p->name);
    rc = push_item(list, kw, p->name, n);
  }
  path_find_close(p);
  path_free(p);
  return rc;
}

}  // namespace

void kiln_item_free(void* item) {
  KilnItem* it = static_cast<KilnItem*>(item);
  if (!it) return;
  free(it->text);
  free(it);
}

int kiln_expand_items(PtrList* list, const char* value, int kw, const char* srcsuffix, const char* dir) {
  if (!value) return KILN_OK;
  const char* p = value;
  for (;;) {
    while (is_space(*p)) ++p;
    if (!*p) return KILN_OK;
    const char* b = p;
    const char* e;
    if (*p == '"') {
      // Runs to the next quote followed by white space or the end; an
      // unclosed quote runs to the end of the value.
      b = ++p;
      while (*p && !(*p == '"' && (is_space(p[1]) || !p[1]))) ++p;
      e = p;
      if (*p) ++p;
    } else {
      while (*p && !is_space(*p)) ++p;
      e = p;
    }
    size_t n = static_cast<size_t>(e - b);
    int rc;
    if (memchr(b, '*', n)) {
      char* pat = static_cast<char*>(malloc(n + 1));
      if (!pat) return KILN_NOMEM;
      memcpy(pat, b, n);
      pat[n] = 0;
      rc = push_pattern(list, kw, pat, srcsuffix ? srcsuffix : "", dir);
      free(pat);
    } else {
      rc = push_item(list, kw, b, n);
    }
    if (rc != KILN_OK) return rc;
  }
}

// ---- procedures ---------------------------------------------------------

bool kiln_proc_name_ok(const char* name) {
  size_t n = strlen(name);
  if (n < 1 || n > 18) return false;
  for (const char* c = name; *c; ++c) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

constexpr uint32_t ML_RECORD_SIZE = 26;
constexpr uint16_t ML_EMPTY_SLOT = 0xFFFF;
constexpr int ML_KIND_AT = 6;
constexpr int ML_NAME_AT = 8;
constexpr size_t ML_NAME_LEN = 18;

int same_name(const void* item, const void* key) {
  return strcmp(static_cast<const KilnProc*>(item)->name, static_cast<const char*>(key));
}

}  // namespace

int kiln_read_procs(PtrList* list, const char* ct_path, char* err) {
  CtFile ct{};
  if (ct_open(&ct, "", ct_path) != CT_OK) {
    snprintf(err, KILN_ERRTEXT_SIZE, "%s - %s", msg_get("NOCT"), ct_path);
    return KILN_FAIL;
  }
  int rc = KILN_OK;
  uint32_t table = ct.table_count;
  for (uint32_t i = 0; i < ct.table_count; ++i) {
    if (ct_select_table(&ct, i) != CT_OK) {
      snprintf(err, KILN_ERRTEXT_SIZE, "%s", msg_get("CTINDEX"));
      rc = KILN_FAIL;
      break;
    }
    if (ct.entry.type == 2) {
      table = i;
      break;
    }
  }
  if (rc == KILN_OK && table == ct.table_count) {
    snprintf(err, KILN_ERRTEXT_SIZE, "%s", msg_get("PELDAPMISS"));
    rc = KILN_FAIL;
  }
  if (rc == KILN_OK && ct.entry.record_size != ML_RECORD_SIZE) {
    msg_format(err, KILN_ERRTEXT_SIZE, msg_get("CTSIZE"), "ML record", static_cast<int>(ML_RECORD_SIZE),
               static_cast<long>(ct.entry.record_size));
    rc = KILN_FAIL;
  }
  for (uint32_t r = 0; rc == KILN_OK && r < ct.entry.record_count; ++r) {
    uint8_t rec[ML_RECORD_SIZE];
    if (ct_read_record(&ct, rec, r) != CT_OK) {
      snprintf(err, KILN_ERRTEXT_SIZE, "%s", msg_get("CTHEADER"));
      rc = KILN_FAIL;
      break;
    }
    if (ct_get_u16(rec) == ML_EMPTY_SLOT) continue;
    int kind = static_cast<int16_t>(ct_get_u16(rec + ML_KIND_AT));
    if (kind != 1 && kind != 2) continue;
    char name[ML_NAME_LEN + 1];
    ct_get_text(name, rec + ML_NAME_AT, ML_NAME_LEN);
    // The name becomes a file name and a compiler argument: a "/", ".." or
    // leading "-" would reach outside the build folder or into the options.
    if (!kiln_proc_name_ok(name)) {
      msg_format(err, KILN_ERRTEXT_SIZE, msg_get("BADPROCNAME"), name);
      rc = KILN_FAIL;
      break;
    }
    str_lower(name);
    if (list_find(list, name, same_name)) continue;
    KilnProc* p = static_cast<KilnProc*>(calloc(1, sizeof(KilnProc)));
    if (!p || list_push_back(list, p) != 0) {
      free(p);
      rc = KILN_NOMEM;
      break;
    }
    memcpy(p->name, name, sizeof p->name);
    p->kind = kind;
  }
  ct_close(&ct);
  return rc;
}
