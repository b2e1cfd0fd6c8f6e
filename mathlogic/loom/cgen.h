// C generator: the token streams of parsed procedures become C source that
// drives the math-and-logic run-time library's value stack.
//
// Text goes into an OutBuf (a growing buffer), only through the writers
// emit_text (as it stands), emit_line (one tab per indentation level, at
// most 31, then the text), emit_open (emit_line, one level deeper) and
// emit_close (one level shallower, then emit_line). The caller decides
// where the text ends up (files are replaced whole, see outfiles.h).
//
// Tag ordinal o is entry o % 500 of the tag list KXtags<o / 500>.
#pragma once

#include <stddef.h>

#include "mathlogic/lang/loom.h"

struct OutBuf {
  char* data;
  size_t len;
  size_t cap;
  int failed;  // an allocation failed: the text is incomplete
};

void out_init(OutBuf* b);
void out_free(OutBuf* b);
void out_put(OutBuf* b, const char* text);
void out_add(OutBuf* b, const void* data, size_t n);
void out_printf(OutBuf* b, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct CGen {
  LoomCtx* ctx;
  OutBuf* out;
  int indent;
};

void emit_text(CGen* g, const char* text);
void emit_line(CGen* g, const char* text);
void emit_open(CGen* g, const char* text);
void emit_close(CGen* g, const char* text);

// The header lines of a procedure source's C file.
void gen_file_head(CGen* g);
// The lines of the current top-level stream's C blocks, as read.
void gen_top_level(CGen* g);
// One procedure (its C function). Fatal conditions are recorded in the
// context ("INVTYPE", "INVTOKEN", "ASGNTYPERR", "INVVARTYPE").
void gen_procedure(CGen* g, PrgSymbol* proc);
// Every procedure of scope 0 with a body not yet generated, newest first:
// generated into g when g is given, marked as generated in any case.
void gen_pending_procedures(CGen* g, LoomCtx* ctx);

// The whole C file of the source just parsed: header lines, the top-level
// C block lines and the procedures not yet generated.
void gen_source_file(CGen* g);

// A floating constant as C text: "%.10g" when that reads back as the same
// double, else the shortest of "%.11g" .. "%.17g" that does.
void format_double(char* buf, size_t size, double v);
// The token-stream dump of a procedure (verbosity 5), through ctx->say.
void dump_procedure(LoomCtx* ctx, PrgSymbol* proc);
