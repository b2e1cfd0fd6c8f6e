// Files the translator writes besides the procedures' C files: the tag
// definition files tagsN.bin, the procedure tables tovrenprocN.c and the
// global files glvars.c / glvars.h, all in the domain's tovren folder.
//
// tag definition record (44 bytes, little-endian):
//    0 i32 tag id less the element offset of subscripts in the tag's name
//    4 i32 the tag id's low 16 bits (data type); -99 in the end record
//    8 i32 number of dimensions 0..8
//   12 8 x i32 dimension sizes, unused ones 0
// Each file holds at most 500 tag records and one end record; the tag of
// ordinal o is record o % 500 of tags<o / 500>.bin.
//
// Every file is written whole to a temporary file and renamed over the old
// one. The text files other than the procedures' C files replace the old
// file only when their text changed, so an unchanged header never makes the
// build driver recompile.
#pragma once

#include <stdint.h>

#include "common/ct/ct.h"
#include "mathlogic/lang/loom.h"
#include "mathlogic/loom/cgen.h"

constexpr int TAGDEF_SIZE = 44;
constexpr int TAGS_PER_FILE = 500;
constexpr int PROCS_PER_FILE = 512;

// Encodes one tag definition record (end record: tag_type -99, rest 0).
void tagdef_encode(uint8_t out[TAGDEF_SIZE], uint32_t tag_id, int32_t tag_type, int ndims,
                   const int16_t* sizes);

// Writes `text` to `path` (a system path text): temporary file and rename.
// With only_if_changed an identical existing file is left alone. 1 when the
// file was written, 0 when it was left alone, -1 on failure.
int write_text_file(const char* path, const char* data, size_t len, int only_if_changed);

// Writes tags0.bin .. from the selected tag table of `ct` into `outdir`
// (a null ct: tags0.bin with the end record only), and beside them the
// records they were made from (PELDA_BUILD_TAGS). Returns T, the number of
// tag lists, or -1 after a fatal condition ("RECSIZE", "CTTAGREC",
// "INVTAGSYN", "INVDIMSYN", "NOOUTFILE").
int write_tag_files(LoomCtx* ctx, CtFile* ct, const char* outdir);

// Writes tovrenproc0.c .. from the first procedure table (type 2) of the
// domain's file (null: none). Returns P, or -1 after a fatal condition
// ("INVTABSIZ", "NOTFDPROC", "CTPROCREC", "NOOUTFILE").
int write_proc_tables(LoomCtx* ctx, CtFile* ct, const char* outdir);

// The texts of glvars.c and glvars.h for T tag lists and P procedure tables.
void glvars_c_text(LoomCtx* ctx, OutBuf* out, int tag_lists, int proc_tables);
void glvars_h_text(LoomCtx* ctx, OutBuf* out, int tag_lists, int proc_tables);
// Write glvars.c / glvars.h (only when changed); a file that cannot be
// written is fatal "NOOUTFILE". 0 or -1.
int write_glvars_c(LoomCtx* ctx, const char* outdir, int tag_lists, int proc_tables);
int write_glvars_h(LoomCtx* ctx, const char* outdir, int tag_lists, int proc_tables);
