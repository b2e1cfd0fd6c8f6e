// Fuzz target of the translator's readers. The first byte picks the input:
//   0 (and anything not listed): the rest is a procedure source, read by the
//     reader, lexer and parser with a fixed keyword set and tag table; what
//     parses without errors is also run through the C generator and the
//     global file texts;
//   1: the rest is a keyword file;
//   2: the rest is a pelda.ct file whose first tag table is loaded.
// Includes resolve in an empty folder. Each input works in a fresh folder
// under the temporary directory (TMPDIR, else /tmp), removed with what it
// holds before the input returns: nothing is kept between inputs, and a run
// of any length leaves nothing behind.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/ct/ct.h"
#include "mathlogic/lang/lexer.h"
#include "mathlogic/lang/parser.h"
#include "mathlogic/lang/pelda.h"
#include "mathlogic/lang/symtab.h"
#include "mathlogic/loom/cgen.h"
#include "mathlogic/loom/outfiles.h"

namespace {

const char kKeywords[] =
    "PROC 279 DECLARE 314 CONST 355 CBEGIN 364 INCLUDE 366 INT 319 LONG 320 FLOAT 321 "
    "STRING 322 DIGITAL 287 ANALOG 286 LANALOG 312 FLOATING 288 MESSAGE 289 CFUNC 362 "
    "VOID 363 IF 274 THEN 309 ELSE 275 ENDIF 327 WHILE 276 WEND 328 BEGIN 277 END 278 "
    "CALL 281 LOCK 294 UNLOCK 295 PRINT 318 TRACE 329 EXIT 343 LINE 344 INPUT 345 NOT 262 "
    "OR 263 AND 264 MOD 308 SYSTEM 284 ABS 299 RND 300 SIN 301 COS 302 TAN 303 SQR 304 "
    "EXP 305 LOG 306 LN 307 GETDIR 330 GETDRIVE 331 SETDIR 332 SETDRIVE 333 SUBSTR 334 "
    "LEN 335 GETARG 336 CHR 337 ASC 338 ARGCNT 339 INSTR 340 LOWER 341 UPPER 342 TRIM 346 "
    "LTRIM 347 ALLTRIM 348";

// The input's folder, with the empty include folder "inc" inside.
class WorkDir {
 public:
  WorkDir() {
    std::error_code ec;
    const char* base = getenv("TMPDIR");
    tried_ = (base && *base) ? base : "/tmp";
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "loomfuzz.XXXXXX").string();
    if (ec || !mkdtemp(tmpl.data())) return;
    path_ = tmpl;
    mkdir((path_ + "/inc").c_str(), 0700);
  }
  ~WorkDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The temporary directory the folder was to be made in.
  const std::string& tried() const { return tried_; }

 private:
  std::string path_;
  std::string tried_;
};

void quiet(void*, const char*) {}

void write_all(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

void add_fixed_tags(LoomCtx* ctx) {
  static DimRecord dims = {0x00050001, 2, 0, {3, 4, 0, 0, 0, 0, 0, 0}};
  tag_index_add(&ctx->tags, "T1", T_ANA, SYM_TAG, 0x00010001, nullptr, 0, nullptr);
  tag_index_add(&ctx->tags, "D1", T_DIG, SYM_TAG, 0x00010000, nullptr, 0, nullptr);
  tag_index_add(&ctx->tags, "M1", T_MSG, SYM_TAG, 0x00010003, nullptr, 0, nullptr);
  tag_index_add(&ctx->tags, "ARR", T_ANA_ARRAY, SYM_TAG_ARRAY, 0x00050001, &dims, 0, nullptr);
  tag_index_add(&ctx->tags, "A2.m", T_FLP_ARRAY, SYM_TAG_ARRAY, 0x00060001, &dims, 0, nullptr);
  tag_index_rebalance(&ctx->tags);
}

void fuzz_source(LoomCtx* ctx, const WorkDir& dir, const uint8_t* data, size_t size) {
  load_keyword_text(ctx, kKeywords, sizeof kKeywords - 1);
  add_fixed_tags(ctx);
  ctx->verbosity = size % 3 == 0 ? 4 : 0;
  std::string path = dir.path() + "/src.prg";
  write_all(path, data, size);
  snprintf(ctx->srcdir, sizeof ctx->srcdir, "%s/inc", dir.path().c_str());
  if (parse_top_level(ctx, path.c_str()) != 1 || ctx->fatal || ctx->errors) return;
  OutBuf out;
  out_init(&out);
  CGen g{ctx, &out, 0};
  gen_source_file(&g);
  glvars_c_text(ctx, &out, 1, 1);
  glvars_h_text(ctx, &out, 1, 1);
  out_free(&out);
}

void fuzz_tag_table(LoomCtx* ctx, const WorkDir& dir, const uint8_t* data, size_t size) {
  std::string path = dir.path() + "/pelda.ct";
  write_all(path, data, size);
  CtFile ct{};
  if (ct_open(&ct, dir.path().c_str(), "pelda.ct") != CT_OK) return;
  if (ct_select_table(&ct, 0) == CT_OK) load_tag_table(ctx, &ct);
  ct_close(&ct);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const WorkDir dir;
  if (!dir.ok()) {
    // No working folder: nothing would be tested, so the run stops and says
    // where the folder was to be made.
    fprintf(stderr, "loom_fuzz: cannot make a working folder in %s\n", dir.tried().c_str());
    abort();
  }
  LoomCtx* ctx = loom_ctx_new();
  if (!ctx) return 0;
  ctx->say = quiet;
  uint8_t mode = size ? data[0] : 0;
  const uint8_t* rest = size ? data + 1 : data;
  size_t n = size ? size - 1 : 0;
  if (mode == 1)
    load_keyword_text(ctx, reinterpret_cast<const char*>(rest), n);
  else if (mode == 2)
    fuzz_tag_table(ctx, dir, rest, n);
  else
    fuzz_source(ctx, dir, rest, n);
  loom_ctx_free(ctx);
  return 0;
}
