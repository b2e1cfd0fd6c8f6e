// The kit's storage error hook, severe hook and code table.
//
// Hook steps on every failure: make sure the message file "cbase45" is
// loaded (looked for once per failure until it is; a failed load is tried
// again at the next failure), clear the engine text and keep the code, and
// when messages are on build "CB4_DBERR"(code, text of the code's key) plus
// the further texts (each preceded by a blank while the whole stays below
// 255 characters) and print it on standard error. A duplicate-key failure
// (-340) is not printed while the quiet flag is set. A text printed once is
// not printed again until the next dbk_hook_flush (the engine's database
// closes, or the process ends): the same failure met again and again (a
// damaged index behind every lookup of a run) is counted, and the flush
// prints each such text once more with its count; a count that reaches a
// multiple of kRepeatReport is printed at once, so that a long-running
// program still shows a failure that goes on.
#include "sql/dbase/dbkhook.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/msg/msg.h"

const DbkCodeKey kDbkCodeTable[] = {
    {E4CREATE, "E4CREATE"},         {E4OPEN, "E4OPEN"},
    {E4READ, "E4READ"},             {E4SEEK, "E4SEEK"},
    {E4WRITE, "E4WRITE"},           {E4CLOSE, "E4CLOSE"},
    {E4REMOVE, "E4REMOVE"},         {E4LOCK, "E4LOCK"},
    {E4UNLOCK, "E4UNLOCK"},         {E4LEN, "E4LEN"},
    {E4LEN_SET, "E4LEN_SET"},       {E4RENAME, "E4RENAME"},
    {E4DATA, "E4DATA"},             {E4RECORD_LEN, "E4RECORD_LEN"},
    {E4FIELD_NAME, "E4FIELD_NAME"}, {E4FIELD_TYPE, "E4FIELD_TYPE"},
    {E4INDEX, "E4INDEX"},           {E4ENTRY, "E4ENTRY"},
    {E4UNIQUE, "E4UNIQUE"},         {E4TAG_NAME, "E4TAG_NAME"},
    {E4KEYSIZE, "E4KEYSIZE"},       {E4COMMA_EXPECTED, "E4COMMA_EXPECTED"},
    {E4COMPLETE, "E4COMPLETE"},     {E4DATA_NAME, "E4DATA_NAME"},
    {E4NUM_PARMS, "E4NUM_PARMS"},   {E4OVERFLOW, "E4OVERFLOW"},
    {E4RIGHT_MISSING, "E4RIGHT_MISSING"}, {E4TYPE_SUB, "E4TYPE_SUB"},
    {E4UNREC_FUNCTION, "E4UNREC_FUNCTION"}, {E4UNREC_OPERATOR, "E4UNREC_OPERATOR"},
    {E4UNREC_VALUE, "E4UNREC_VALUE"}, {E4UNTERMINATED, "E4UNTERMINATED"},
    {E4MEMORY, "E4MEMORY"},         {E4INFO, "E4INFO"},
    {E4PARM, "E4PARM"},             {E4RESULT, "E4RESULT"},
    {0, nullptr},
};

const char* dbk_code_key(int code) {
  for (const DbkCodeKey* r = kDbkCodeTable; r->code != 0; ++r)
    if (r->code == code) return r->key;
  return nullptr;
}

namespace {

constexpr int kRepeatRoom = 16;       // texts remembered between flushes
constexpr int kRepeatReport = 1000;   // repeats printed at once every this many

// A text printed since the last flush, and how many times it came again.
struct Printed {
  char text[kDbkEngineTextMax + 1];
  int more;
};

// Process-wide hook state (one program, one thread).
struct HookState {
  DbkMsgGet get = msg_get;
  DbkMsgLoad load = msg_load;
  bool msg_loaded = false;
  int display = 0;  // 0 on
  int quiet = 0;
  int code = 0;
  char text[kDbkEngineTextMax + 1] = {0};
  Printed printed[kRepeatRoom] = {};
  int nprinted = 0;
  bool at_exit = false;  // the flush is registered to run at exit
};
HookState g_hook;

void print_repeats(const Printed& p) { fprintf(stderr, "%s (%d more times)\n", p.text, p.more); }

void flush_at_exit() { dbk_hook_flush(); }

// Prints a text unless it was printed since the last flush, in which case
// it is counted (`count`; a note is not).
void print_once(const char* text, bool count) {
  for (int i = 0; i < g_hook.nprinted; ++i) {
    Printed& p = g_hook.printed[i];
    if (strcmp(p.text, text) != 0) continue;
    if (count && ++p.more % kRepeatReport == 0) {
      print_repeats(p);
      p.more = 0;
    }
    return;
  }
  fprintf(stderr, "%s\n", text);
  if (g_hook.nprinted == kRepeatRoom) return;  // full: printed every time
  Printed& p = g_hook.printed[g_hook.nprinted++];
  snprintf(p.text, sizeof p.text, "%s", text);
  p.more = 0;
  if (!g_hook.at_exit) g_hook.at_exit = atexit(flush_at_exit) == 0;
}

const char* msg(const char* key) { return g_hook.get(key); }

void ensure_messages() {
  if (g_hook.msg_loaded) return;
  const char* t = msg("E4OPEN");
  if (t && strcmp(t, "E4OPEN") != 0) {
    g_hook.msg_loaded = true;
  } else if (g_hook.load("cbase45") >= 0) {
    g_hook.msg_loaded = true;
  }
}

// Appends " text" when the result stays below the limit.
void append_texts(const char* const* texts) {
  if (!texts) return;
  for (; *texts; ++texts) {
    size_t have = strlen(g_hook.text);
    size_t add = strlen(*texts) + 1;
    if (have + add >= kDbkEngineTextMax) break;
    g_hook.text[have] = ' ';
    memcpy(g_hook.text + have + 1, *texts, add);  // with its NUL
  }
}

// Fills the "CB4_DBERR" format: its first %d takes the code, its first %s
// the key's text, %% stands for %. The format comes from a message file, so
// it is never handed to printf: any other % sequence is copied as it stands.
void format_text(const char* fmt, int code, const char* key_text) {
  char* out = g_hook.text;
  const size_t cap = sizeof g_hook.text;
  size_t n = 0;
  bool code_done = false, text_done = false;
  auto put = [&](const char* s, size_t len) {
    for (size_t i = 0; i < len && n + 1 < cap; ++i) out[n++] = s[i];
  };
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 'd' && !code_done) {
      char num[16];
      int k = snprintf(num, sizeof num, "%d", code);
      put(num, static_cast<size_t>(k));
      code_done = true;
      ++p;
    } else if (p[0] == '%' && p[1] == 's' && !text_done) {
      put(key_text, strlen(key_text));
      text_done = true;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      put("%", 1);
      ++p;
    } else {
      put(p, 1);
    }
  }
  out[n] = '\0';
}

void build_text(int code, const char* const* texts) {
  const char* key = dbk_code_key(code);
  if (!key) return;
  format_text(msg("CB4_DBERR"), code, msg(key));
  append_texts(texts);
}

}  // namespace

void dbk_hook_set_messages(DbkMsgGet get, DbkMsgLoad load) {
  g_hook.get = get ? get : msg_get;
  g_hook.load = load ? load : msg_load;
  g_hook.msg_loaded = false;
}

int dbk_hook_error(DbkContext*, int code, const char* const* texts) {
  ensure_messages();
  g_hook.text[0] = '\0';
  g_hook.code = code;
  if (g_hook.display == 0) {
    build_text(code, texts);
    if (!(code == E4UNIQUE && g_hook.quiet)) print_once(g_hook.text, true);
  }
  return code;
}

void dbk_hook_severe(int code, const char* const* texts) {
  ensure_messages();
  g_hook.text[0] = '\0';
  g_hook.code = code;
  fprintf(stderr, "%s", msg("CB4_SEVERR"));
  build_text(code, texts);
  fprintf(stderr, "%s\n", g_hook.text);
}

void dbk_hook_note(const char* text) {
  if (g_hook.display == 0 && text && *text) print_once(text, false);
}

void dbk_hook_install(DbkContext* ctx) {
  ctx->error_hook = dbk_hook_error;
  ctx->severe_hook = dbk_hook_severe;
}

const char* dbk_hook_text() { return g_hook.text; }
int dbk_hook_code() { return g_hook.code; }
void dbk_hook_clear_code() { g_hook.code = 0; }

int dbk_hook_display(int mode) {
  int prev = g_hook.display;
  if (mode != -1) g_hook.display = mode == 0 ? 0 : 1;
  return prev;
}

void dbk_hook_unique_quiet(int flag) { g_hook.quiet = flag; }

void dbk_hook_flush() {
  for (int i = 0; i < g_hook.nprinted; ++i)
    if (g_hook.printed[i].more > 0) print_repeats(g_hook.printed[i]);
  g_hook.nprinted = 0;
}

void dbk_hook_reset() {
  DbkMsgGet get = g_hook.get;
  DbkMsgLoad load = g_hook.load;
  const bool at_exit = g_hook.at_exit;
  g_hook = HookState{};
  g_hook.at_exit = at_exit;
  g_hook.get = get;
  g_hook.load = load;
}
