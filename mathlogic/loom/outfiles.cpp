// Tag definition files, procedure tables and global files (see outfiles.h).
#include "mathlogic/loom/outfiles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/base/atomicfile.h"
#include "common/base/linereader.h"
#include "common/base/strcopy.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "mathlogic/lang/pelda.h"
#include "mathlogic/lang/symtab.h"

namespace {

// Builds DIR/NAME in the caller's buffer. The result is still a system path text: messages show it
// in that form, and write_text_file resolves it before opening anything.
void join(char* out, size_t size, const char* dir, const char* name) {
  str_copy_cut(out, size, dir);
  str_append_cut(out, size, "/");
  str_append_cut(out, size, name);
}

// Records the fatal condition with the path and gives -1, so a caller can report and leave in one
// return statement.
int fail_out(LoomCtx* ctx, const char* path) {
  loom_fatal_arg(ctx, "NOOUTFILE", path);
  return -1;
}

// Negative values keep their two's complement bits: the -99 of an end record is stored as
// 0xFFFFFF9D, low byte first.
void put_i32(uint8_t* p, int32_t v) { ct_put_u32(p, static_cast<uint32_t>(v)); }

// Closes one tag file: the end record, then the file written.
int flush_tag_file(LoomCtx* ctx, const char* outdir, int n, OutBuf* buf) {
  uint8_t end[TAGDEF_SIZE];
  // With 0 dimensions the encoder's loop does not run, so the null size array is not read.
  tagdef_encode(end, 0, -99, 0, nullptr);
  char name[32];
  snprintf(name, sizeof name, "tags%d.bin", n);
  char path[PATH_TEXT_SIZE];
  join(path, sizeof path, outdir, name);
  if (ctx->verbosity >= 2) {
    char line[PATH_TEXT_SIZE + 64];
    snprintf(line, sizeof line, "creating tag definition file: %s", path);
    loom_say(ctx, line);
  }
  size_t len = buf->len;
  // The end record makes the size at least 44, so a null result means memory ran out. Testing
  // buf->failed here also catches an out_add that failed while the records were gathered, since
  // write_tag_files does not test it there.
  char* data = static_cast<char*>(malloc(len + TAGDEF_SIZE));
  if (!data || buf->failed) {
    free(data);
    loom_fatal(ctx, "NOMEMORY");
    return -1;
  }
  // A list without records has nothing to copy, and buf->data may then be null, which memcpy must
  // not be given.
  if (len) memcpy(data, buf->data, len);
  memcpy(data + len, end, TAGDEF_SIZE);
  int rc = write_text_file(path, data, len + TAGDEF_SIZE, 0);
  free(data);
  // The caller goes on with the same buffer for the next list, so it has to start empty.
  buf->len = 0;
  return rc < 0 ? fail_out(ctx, path) : 0;
}

// glvars.h has to come before the table: it holds the prototypes of the procedures that the
// table's initializers name.
const char* const kProcHead =
    "#include\t<stdio.h>\n#include\t<stdlib.h>\n#include\t<kxlib.h>\n#include\t<tovren.h>\n"
    "#include\t\"glvars.h\"\n\n";

// Ends the table with a { 0 } entry, the mark by which its end can be found, since no entry count
// is written. The buffer is emptied after a successful write, ready for open_proc_file.
int close_proc_file(LoomCtx* ctx, const char* outdir, int n, OutBuf* b) {
  out_put(b, "\t{ 0 }\n};\n");
  char name[40], path[PATH_TEXT_SIZE];
  snprintf(name, sizeof name, "tovrenproc%d.c", n);
  join(path, sizeof path, outdir, name);
  if (b->failed) return loom_fatal(ctx, "NOMEMORY"), -1;
  if (write_text_file(path, b->data, b->len, 1) < 0) return fail_out(ctx, path);
  b->len = 0;
  return 0;
}

void open_proc_file(OutBuf* b, int n) {
  b->len = 0;
  if (b->data) b->data[0] = 0;
  out_put(b, kProcHead);
  // The number in KXprocsN has to follow the file number, because glvars_h_text and glvars_c_text
  // refer to the tables as KXprocs0 up to P - 1.
  out_printf(b, "PROCLIST FAR\tKXprocs%d[] = \n{\n", n);
}

// A variable or array definition ("extern\t" first in the header).
void var_line(OutBuf* b, const PrgSymbol* s, bool header) {
  static const char* const kWord[] = {"short\tFAR\t", "long\tFAR\t", "double\tFAR\t",
                                      "char\tFAR\t"};
  // Both type ranges run in the order of kWord, so subtracting the first type of the range gives
  // the index. Any other type writes nothing, which lets glvars_c_text pass procedures and
  // constants through here too.
  int t = s->type;
  int k;
  if (token_is_var(t))
    k = t - T_IVAR;
  else if (token_is_var_array(t))
    k = t - T_IARR;
  else
    return;
  if (header) out_put(b, "extern\t");
  out_put(b, kWord[k]);
  out_put(b, s->name);
  // Declared sizes come first and the text length last: STRING w[2] becomes char FAR w[2][MAXMSG],
  // while FLOAT v[3][4] becomes double FAR v[3][4].
  if (token_is_var_array(t) && s->dims)
    for (int i = 0; i < s->dims->count; ++i) out_printf(b, "[%d]", s->dims->sizes[i]);
  out_put(b, k == 3 ? "[MAXMSG];\n" : ";\n");
}

}  // namespace

void tagdef_encode(uint8_t out[TAGDEF_SIZE], uint32_t tag_id, int32_t tag_type, int ndims,
                   const int16_t* sizes) {
  // Clearing the record first gives the unused dimension sizes their 0.
  memset(out, 0, TAGDEF_SIZE);
  ct_put_u32(out, tag_id);
  put_i32(out + 4, tag_type);
  put_i32(out + 8, ndims);
  // Each 16-bit size is widened to four bytes: size 0 lands at offset 12, size 2 at 20. `sizes`
  // may be null when ndims is 0.
  for (int i = 0; i < ndims && i < LOOM_MAX_DIMS; ++i) put_i32(out + 12 + 4 * i, sizes[i]);
}

int write_text_file(const char* path, const char* data, size_t len, int only_if_changed) {
  char real[PATH_TEXT_SIZE];
  if (path_resolve_text(path, real, sizeof real) != 0) return -1;
  // The old file is compared block by block instead of being loaded whole. If it cannot be opened,
  // for instance because it does not exist yet, the text is simply written.
  if (only_if_changed) {
    FILE* f = fopen(real, "rb");
    if (f) {
      bool same = true;
      char buf[8192];
      size_t at = 0, n = 0;
      ReadRc rc = RD_DATA;
      while (same && (rc = rd_block(f, buf, sizeof buf, &n)) == RD_DATA) {
        // The length test has to come before memcmp, or an old file longer than the new text would
        // make the comparison read past the end of `data`.
        if (at + n > len || memcmp(buf, data + at, n) != 0) same = false;
        at += n;
      }
      // A file that could not be read whole is written anew.
      if (rc == RD_ERROR) same = false;
      fclose(f);
      // Equal blocks are not enough, as the old file may be just the beginning of the new text:
      // 9000 matching bytes against a len of 10000 leave `at` at 9000, and the file is written.
      if (same && at == len) return 0;
    }
  }
  return afile_replace(real, data, len, AFILE_MODE_TARGET, 0) == AFILE_OK ? 1 : -1;
}

namespace {

// "tags.ct" in `outdir`: one table of the tag records the tag lists were
// made from, in their order (record k is entry k % 500 of list k / 500), so
// that the program can find each tag's present address by its name when the
// tables have changed since the build. True when `names` is open.
bool open_names_file(LoomCtx* ctx, const char* outdir, CtFile* names) {
  char dir[PATH_TEXT_SIZE];
  if (path_resolve_text(outdir, dir, sizeof dir) != 0 || ct_create(names, dir, PELDA_BUILD_TAGS) != CT_OK) {
    char path[PATH_TEXT_SIZE];
    join(path, sizeof path, outdir, PELDA_BUILD_TAGS);
    fail_out(ctx, path);
    return false;
  }
  // The record size is that of the source table, so write_tag_files can copy each record's raw
  // bytes across unchanged.
  if (ct_add_table(names, "TAGS", PELDA_TAGS, 0, TAGDECL_SIZE) != CT_OK) {
    // The file exists by now, so it is discarded here; after a false result the caller has nothing
    // to discard.
    ct_discard(names);
    char path[PATH_TEXT_SIZE];
    join(path, sizeof path, outdir, PELDA_BUILD_TAGS);
    fail_out(ctx, path);
    return false;
  }
  return true;
}

}  // namespace

// Each named tag record goes two ways: encoded into the current tag list, and raw into the names
// file. Both are fed in the same step so that their positions agree. The names file is closed
// after the last list is written, and every failure before that discards it.
int write_tag_files(LoomCtx* ctx, CtFile* ct, const char* outdir) {
  OutBuf buf;
  out_init(&buf);
  int n = 0, in_file = 0;
  CtFile names{};
  if (!open_names_file(ctx, outdir, &names)) {
    out_free(&buf);
    return -1;
  }
  uint32_t named = 0;
  if (ct) {
    // Has to be checked before the first read, because `rec` has room for exactly TAGDECL_SIZE
    // bytes.
    if (ct->entry.record_size != TAGDECL_SIZE) {
      ct_discard(&names);
      out_free(&buf);
      loom_fatal_int(ctx, "RECSIZE", static_cast<long>(ct->entry.record_size));
      return -1;
    }
    uint8_t rec[TAGDECL_SIZE];
    for (uint32_t i = 0; i < ct->entry.record_count; ++i) {
      const char* fatal = nullptr;
      TagDeclRecord r;
      TagDeclParsed p;
      if (ct_read_records(ct, rec, i, 1) != CT_OK) {
        fatal = "CTTAGREC";
      } else {
        tagdecl_decode(&r, rec);
        // A record without a name takes no ordinal: it is left out of the tag list and the names
        // file alike, so the two stay in step.
        if (!r.name[0]) continue;
        int rc = tagdecl_parse(&r, &p);
        if (rc == TAGDECL_BADNAME || rc == TAGDECL_BADDIMS) fatal = rc == TAGDECL_BADNAME ? "INVTAGSYN" : "INVDIMSYN";
      }
      if (fatal) {
        ct_discard(&names);
        out_free(&buf);
        // After a failed read `r` has not been decoded, so this message goes out without a tag
        // name.
        if (strcmp(fatal, "CTTAGREC") == 0) loom_fatal(ctx, fatal);
        else loom_fatal_arg(ctx, fatal, r.name);
        return -1;
      }
      // A record of an unknown type keeps its place, so ordinals and file
      // positions stay equal.
      uint8_t def[TAGDEF_SIZE];
      // The type is the low half of the id: 0x00010002 gives 2.
      tagdef_encode(def, p.tag_id, static_cast<int32_t>(p.tag_id & 0xFFFF), p.ndims, p.sizes);
      out_add(&buf, def, TAGDEF_SIZE);
      bool ok = ct_write_record(&names, rec, named++) == CT_OK;
      // The 500th record completes list n, which is written at once. A failed flush has already
      // reported its own error; the else branch below reports a failed write to the names file.
      if (ok && ++in_file == TAGS_PER_FILE) {
        ok = flush_tag_file(ctx, outdir, n, &buf) == 0;
        ++n;
        in_file = 0;
      } else if (!ok) {
        char path[PATH_TEXT_SIZE];
        join(path, sizeof path, outdir, PELDA_BUILD_TAGS);
        fail_out(ctx, path);
      }
      if (!ok) {
        ct_discard(&names);
        out_free(&buf);
        return -1;
      }
    }
  }
  // The last list is written even when it is empty. 501 tags give lists of 500 and 1; exactly 500
  // tags give a full tags0.bin and a tags1.bin with just the end record, so 2 is returned. No tags
  // give 1.
  int rc = flush_tag_file(ctx, outdir, n, &buf);
  out_free(&buf);
  if (rc < 0) {
    ct_discard(&names);
    return -1;
  }
  if (ct_close(&names) != CT_OK) {
    char path[PATH_TEXT_SIZE];
    join(path, sizeof path, outdir, PELDA_BUILD_TAGS);
    return fail_out(ctx, path);
  }
  return n + 1;
}

int write_proc_tables(LoomCtx* ctx, CtFile* ct, const char* outdir) {
  OutBuf b;
  out_init(&b);
  int file = 0;
  // File 0 is begun before any table is looked for, so a domain without procedures still gets a
  // tovrenproc0.c holding the { 0 } entry.
  open_proc_file(&b, file);
  bool have = false;
  if (ct) {
    for (uint32_t t = 0; t < ct->table_count; ++t) {
      // Selecting a table also fills ct->entry. Leaving the loop at the first match keeps that
      // table selected for the reads below.
      if (ct_select_table(ct, t) == CT_OK && ct->entry.type == PELDA_PROCS) {
        have = true;
        break;
      }
    }
  }
  if (have) {
    if (ct->entry.record_size != MLREC_SIZE) {
      out_free(&b);
      loom_fatal(ctx, "INVTABSIZ");
      return -1;
    }
    int count = 0;
    uint8_t rec[MLREC_SIZE];
    for (uint32_t i = 0; i < ct->entry.record_count; ++i) {
      if (ct_read_records(ct, rec, i, 1) != CT_OK) {
        out_free(&b);
        loom_fatal(ctx, "CTPROCREC");
        return -1;
      }
      MlRecord m;
      mlrec_decode(&m, rec);
      // Records passed over here add no line and do not count towards the split into files.
      if (m.slot == 0xFFFF || m.kind != 1) continue;
      PrgSymbol* found = nullptr;
      // Looks for a global procedure that has a body; a mere declaration does not match. At most
      // 18 characters are compared, and the first match in the list wins. The line written below
      // uses the symbol's full name, not the record's.
      for (PrgSymbol* s = ctx->scopes[0]; s && !found; s = s->next)
        if (s->type == T_PROC && !(s->flags & SYM_KEYWORD) && (s->flags & SYM_HAS_BODY) &&
            strncmp(s->name, m.name, 18) == 0)
          found = s;
      if (!found) {
        out_free(&b);
        loom_fatal_arg(ctx, "NOTFDPROC", m.name);
        return -1;
      }
      // The count is raised before the entry is written, so the 512th procedure becomes the first
      // entry of tovrenproc1.c and tovrenproc0.c holds 511 before its { 0 }. The 1024th begins
      // tovrenproc2.c.
      if (++count % PROCS_PER_FILE == 0) {
        if (close_proc_file(ctx, outdir, file, &b) < 0) {
          out_free(&b);
          return -1;
        }
        open_proc_file(&b, ++file);
      }
      out_printf(&b, "\t{ %s },\n", found->name);
    }
  }
  int rc = close_proc_file(ctx, outdir, file, &b);
  out_free(&b);
  return rc < 0 ? -1 : file + 1;
}

// Both counts must be the results of write_tag_files and write_proc_tables, since the names
// generated here run from 0 to count - 1 and have to match the tables in the tovrenprocN.c files.
void glvars_c_text(LoomCtx* ctx, OutBuf* b, int tag_lists, int proc_tables) {
  out_put(b,
          "#include\t<stdio.h>\n#include\t<stdlib.h>\n#include\t<math.h>\n#include\t<kxlib.h>\n"
          "#include\t<tovren.h>\n\n#include\t\"glvars.h\"\n\n");
  for (PrgSymbol* s = ctx->scopes[0]; s; s = s->next)
    if (!(s->flags & SYM_KEYWORD)) var_line(b, s, false);
  out_printf(b, "int\tNum_arrays = %d;\n", tag_lists);
  for (int i = 0; i < tag_lists; ++i) out_printf(b, "TAGLIST   *KXtags%d;\n", i);
  out_put(b, "\n");
  out_printf(b, "TAGLIST\t**Tagarrays[%d] = \n{\n", tag_lists);
  // The separator depends on the position: with 2 lists, &KXtags0 is followed by a comma and
  // &KXtags1 by none.
  for (int i = 0; i < tag_lists; ++i)
    out_printf(b, "\t&KXtags%d%s", i, i + 1 < tag_lists ? ",\n" : "\n");
  out_put(b, "};\n\n");
  out_printf(b, "int\tProc_arrays = %d;\n", proc_tables);
  out_put(b, "\n");
  out_printf(b, "PROCLIST\t* FAR Procarrays[%d] = \n{\n", proc_tables);
  for (int i = 0; i < proc_tables; ++i)
    out_printf(b, "\tKXprocs%d%s", i, i + 1 < proc_tables ? ",\n" : "\n");
  out_put(b, "};\n\n");
  out_put(b, "long\tkx_ftol(double f)\n{\n\treturn (long) f;\n}\n");
}

void glvars_h_text(LoomCtx* ctx, OutBuf* b, int tag_lists, int proc_tables) {
  for (PrgSymbol* s = ctx->scopes[0]; s; s = s->next) {
    if (s->flags & SYM_KEYWORD) continue;
    // The prototype has no parameters even for a procedure that declares some, because the
    // generated C passes arguments on the run-time stack.
    if (s->type == T_PROC)
      out_printf(b, "void\t%s( void );\n", s->name);
    else if (s->type == T_CONST)
      out_printf(b, "#define\t%s\t%s\n", s->name, s->text ? s->text : "0");
    else
      var_line(b, s, true);
  }
  for (int i = 0; i < tag_lists; ++i) out_printf(b, "extern\tTAGLIST *KXtags%d;\n", i);
  out_put(b, "\nextern\tint Num_arrays;\n");
  out_put(b, "extern\tTAGLIST **Tagarrays[];\n");
  for (int i = 0; i < proc_tables; ++i) out_printf(b, "extern\tPROCLIST FAR KXprocs%d[];\n", i);
  out_put(b, "\nextern\tint Proc_arrays;\n");
  out_put(b, "extern\tPROCLIST * FAR Procarrays[];\n");
  out_put(b, "long\tkx_ftol(double f);\n");
}

namespace {

// Takes over the buffer and frees it whether or not the write succeeds. Text that could not be
// built completely is reported like a failed write, and an unchanged file counts as success.
int write_glvars(LoomCtx* ctx, const char* outdir, const char* name, OutBuf* b) {
  char path[PATH_TEXT_SIZE];
  join(path, sizeof path, outdir, name);
  int rc = b->failed ? -1 : write_text_file(path, b->data, b->len, 1);
  out_free(b);
  return rc < 0 ? fail_out(ctx, path) : 0;
}

}  // namespace

int write_glvars_c(LoomCtx* ctx, const char* outdir, int tag_lists, int proc_tables) {
  OutBuf b;
  out_init(&b);
  glvars_c_text(ctx, &b, tag_lists, proc_tables);
  return write_glvars(ctx, outdir, "glvars.c", &b);
}

int write_glvars_h(LoomCtx* ctx, const char* outdir, int tag_lists, int proc_tables) {
  OutBuf b;
  out_init(&b);
  glvars_h_text(ctx, &b, tag_lists, proc_tables);
  return write_glvars(ctx, outdir, "glvars.h", &b);
}
