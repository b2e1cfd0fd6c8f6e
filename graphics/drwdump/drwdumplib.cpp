// Canonical text of drawings (see drwdumplib.h).
#include "graphics/drwdump/drwdumplib.h"

#include <cstring>
#include <string>

#include "graphics/drwio.h"
#include "graphics/gobjdyn.h"
#include "graphics/gobjrec.h"
#include "graphics/gobjtvo.h"

namespace {

// The printers handed over by higher layers, by type code.
struct HookRow {
  // Means something only while `hook` is set: removing a printer clears the hook and leaves the
  // old code in the row.
  int code;
  DrwDumpHook hook;
};
// Static storage starts zeroed, so all eight rows begin free. A null hook is what marks a row as
// free; a code of 0 does not.
HookRow g_hooks[8];

// Tests the hook before the code, because a freed row still carries the code it last served.
DrwDumpHook hook_for(int code) {
  for (const HookRow& r : g_hooks)
    if (r.hook && r.code == code) return r.hook;
  return nullptr;
}

// Bytes as a quoted text: printable ASCII as it is (quote and backslash
// escaped), everything else as \xHH.
void quoted(FILE* out, const char* p, size_t n) {
  fputc('"', out);
  for (size_t i = 0; i < n; ++i) {
    // Plain char may be signed. Without the cast, byte 0x80 would fall below 0x20 as a negative
    // number and print as \xffffff80 instead of \x80.
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\')
      fprintf(out, "\\%c", c);
    else if (c >= 0x20 && c < 0x7f)
      fputc(c, out);
    else
      fprintf(out, "\\x%02x", c);
  }
  fputc('"', out);
}

// A name may fill its whole field with no terminator, so strnlen stops at GR_NAME_LEN rather than
// running into the next field.
void name16(FILE* out, const char* field) { quoted(out, field, strnlen(field, GR_NAME_LEN)); }

void hex(FILE* out, const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) fprintf(out, "%02x", b[i]);
}

void indent(FILE* out, int depth) {
  for (int i = 0; i < depth; ++i) fputs("  ", out);
}

void point(FILE* out, const char* label, GrPoint p) { fprintf(out, " %s=(%d,%d)", label, p.x, p.y); }

// Declared ahead because the printers recurse: object() prints its record, a composite record
// lists its members, and list() calls object() again for each of them.
void object(FILE* out, const DrwObject* o, int depth, const char* role);

// Works on the raw stored bytes: a little-endian address at offset 0, the tag text from offset 4
// and the kind at offset 53. The kind is read as a signed byte, so 0xff prints as kind=-1.
void tag_field(FILE* out, const uint8_t* f) {
  fputs(" tag ", out);
  quoted(out, reinterpret_cast<const char*>(f + 4), strnlen(reinterpret_cast<const char*>(f + 4), ATTR_TAG_TEXT));
  fprintf(out, " kind=%d address=0x%08x", static_cast<int8_t>(f[53]), drw_get_u32(f));
}

// The non-empty attributes of a definition block, as its writer stores
// them; the first line is already indented.
void attributes(FILE* out, const AttrRow* rows, const uint8_t* block, int depth) {
  // The caller has already written the indentation, so this case too must finish the line.
  if (!block) {
    fputs("no definition block\n", out);
    return;
  }
  fputs("definition\n", out);
  for (const AttrRow* r = rows; r->id != ATTR_END; ++r) {
    const uint8_t* f = block + r->offset;
    // A non-zero entry size marks an attribute that is an array of tag entries. Its entry count
    // comes from the table as size / esz, and each entry gets its own line.
    if (const int esz = attr_entry_size(r->kind)) {
      for (int i = 0; i < r->size / esz; ++i) {
        const uint8_t* e = f + i * esz;
        // An entry is left out only when its tag text is empty and every byte past the tag is
        // zero. An address or kind alone does not make it print, while a threshold or pen number
        // without a tag does.
        if (!e[4] && std::memcmp(e + ATTR_TAG_SIZE, std::string(static_cast<size_t>(esz - ATTR_TAG_SIZE), '\0').data(),
                                 static_cast<size_t>(esz - ATTR_TAG_SIZE)) == 0)
          continue;
        indent(out, depth + 1);
        // The index is the position in the stored array, so skipped entries leave gaps: with only
        // the first and fourth in use, the lines read entry 0 and entry 3.
        fprintf(out, "attr 0x%03x entry %d", r->id, i);
        tag_field(out, e);
        if (r->kind == ATTR_THRESHOLDS)
          fprintf(out, " %u %u %u", drw_get_u32(e + 54), drw_get_u32(e + 58), drw_get_u32(e + 62));
        if (r->kind == ATTR_SYMBOLS) {
          fputc(' ', out);
          // The symbol text has 16 bytes from offset 54 and may fill them all; the number follows
          // directly at 54 + 16 = 70.
          quoted(out, reinterpret_cast<const char*>(e + 54), strnlen(reinterpret_cast<const char*>(e + 54), 16));
          fprintf(out, " %u", drw_get_u32(e + 70));
        }
        if (r->kind == ATTR_PENS) fprintf(out, " %u", drw_get_u32(e + 54));
        fputc('\n', out);
      }
      continue;
    }
    // Zeroed on each pass, so an attribute for which attr_table_get writes nothing reads as empty
    // instead of showing the previous one's text.
    char text[82] = {};
    AttrValue v{static_cast<int16_t>(r->id), 0, text};
    attr_table_get(rows, block, &v);
    // Tags and values are judged by the first byte of their stored text, at offsets 4 and 8. The
    // remaining kinds are judged by the fetched text, where "0" counts as empty, so a number of
    // zero gets no line.
    const bool empty = r->kind == ATTR_TAG ? f[4] == 0 : r->kind == ATTR_VALUE ? f[8] == 0 : text[0] == '\0' || !std::strcmp(text, "0");
    if (empty) continue;
    indent(out, depth + 1);
    fprintf(out, "attr 0x%03x", r->id);
    switch (r->kind) {
      // A tag is printed from the block itself, since its address and kind are wanted besides the
      // text.
      case ATTR_TAG: tag_field(out, f); break;
      case ATTR_VALUE: fputs(" value ", out); quoted(out, text, std::strlen(text)); break;
      case ATTR_TEXT: fputs(" text ", out); quoted(out, text, std::strlen(text)); break;
      default: fprintf(out, " number %s", text); break;
    }
    fputc('\n', out);
  }
}

// Asks the object for each attribute by message instead of reading its record. The thirteen ids
// 0x7C6 to 0x7D2 are tried in order, which keeps the output order fixed, and answers of "", "0" or
// "0 0" are dropped.
void tvr(FILE* out, DrwObject* o, int depth) {
  fputs("template reference\n", out);
  for (int id = 0x7C6; id <= 0x7D2; ++id) {
    char text[82] = {};
    AttrValue v{static_cast<int16_t>(id), 0, text};
    gobj_send(nullptr, o, OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&v));
    if (!text[0] || !std::strcmp(text, "0") || !std::strcmp(text, "0 0")) continue;
    indent(out, depth + 1);
    fprintf(out, "tvr 0x%03x ", id);
    quoted(out, text, std::strlen(text));
    fputc('\n', out);
  }
}

void table(FILE* out, DrwObject* o, int depth) {
  const DrwTableRecord& r = *gobj_rec<DrwTableRecord>(o);
  fprintf(out, "ctobj data %u items %u ", r.length, r.count);
  // Length-driven, so zero bytes inside the data appear as \x00 instead of ending the text. With
  // no data the line ends after the item count.
  if (r.data) quoted(out, reinterpret_cast<const char*>(r.data), r.length);
  fputc('\n', out);
  for (const CtItem* i = r.first; i; i = i->next) {
    indent(out, depth + 1);
    fprintf(out, "item kind=%u name=", i->kind);
    quoted(out, i->name, strnlen(i->name, sizeof i->name));
    fputc(' ', out);
    quoted(out, reinterpret_cast<const char*>(i->bytes), i->length);
    fputc('\n', out);
  }
}

// The template record and the entries of its list, each with its owner
// (the owning TVO's template name, found below the top-level object).
void tvo(FILE* out, DrwObject* o, int depth) {
  const DrwTvoRecord& r = *gobj_rec<DrwTvoRecord>(o);
  fputs("tvo template=", out);
  quoted(out, r.template_name, strnlen(r.template_name, sizeof r.template_name));
  fputs(" text=", out);
  quoted(out, r.template_text, strnlen(r.template_text, sizeof r.template_text));
  fprintf(out, " flags=0x%04x variables=%u visible=%u\n", r.flags, r.var_count, r.visible_count);
  // Owners are searched from the outermost object down, because a variable in this list may belong
  // to a template nested elsewhere in the same tree.
  DrwObject* top = o;
  while (top->parent) top = top->parent;
  for (TvoEntry* e = tvo_next(r.list); e; e = tvo_next(e)) {
    indent(out, depth + 1);
    fputs("variable ", out);
    quoted(out, e->name, strnlen(e->name, sizeof e->name));
    fputs(" description ", out);
    quoted(out, e->description, strnlen(e->description, sizeof e->description));
    fputs(" value ", out);
    quoted(out, e->value, strnlen(e->value, sizeof e->value));
    fprintf(out, " flags=0x%04x owner=", e->flags);
    // An owner id that matches no template prints as a bare ?, which differs from a template
    // really named "?", since that one appears in quotes.
    DrwObject* owner = tvo_find_by_id(top, e->owner);
    if (owner) {
      const DrwTvoRecord& w = *gobj_rec<DrwTvoRecord>(owner);
      quoted(out, w.template_name, strnlen(w.template_name, sizeof w.template_name));
    } else {
      fputs("?", out);
    }
    fputc('\n', out);
  }
}

// Serves top-level objects, generic children and composite members alike; only the role word and
// the depth differ.
void list(FILE* out, const DrwObject* first, int depth, const char* role) {
  for (const DrwObject* o = first; o; o = o->next) object(out, o, depth, role);
}

void record(FILE* out, const DrwObject* o, int depth) {
  DrwObject* m = const_cast<DrwObject*>(o);
  // A registered printer wins over the built-in cases. It is called before the indentation is
  // written because it prints its own record line from the start.
  if (const DrwDumpHook hook = hook_for(gobj_code(o))) {
    hook(out, o, depth);
    return;
  }
  indent(out, depth);
  switch (gobj_code(o)) {
    case OBJ_ROOT: {
      const DrwRootRecord& r = *gobj_rec<DrwRootRecord>(m);
      fprintf(out, "root width=%d height=%d flags=0x%04x origin=(%d,%d) reserved=", r.width, r.height, r.flags,
              r.origin[0], r.origin[1]);
      hex(out, r.reserved0, 16);
      fputc(':', out);
      hex(out, r.reserved1, 16);
      fputc(':', out);
      hex(out, r.reserved2, 4);
      fprintf(out, " extension=");
      if (r.extension)
        hex(out, r.extension, ROOT_EXTENSION);
      else
        fputs("none", out);
      fprintf(out, "\n");
      indent(out, depth);
      fprintf(out, "palette %d:", r.palette_count);
      // The stored count is printed even when there is no palette; the pointer test then keeps the
      // loop from running.
      for (int i = 0; r.palette && i < r.palette_count; ++i) fprintf(out, " %06x", r.palette[i]);
      fputc('\n', out);
      return;
    }
    case OBJ_BOX: {
      const DrwBoxRecord& r = *gobj_rec<DrwBoxRecord>(m);
      fputs("box", out);
      point(out, "p0", r.corner[0]);
      point(out, "p1", r.corner[1]);
      point(out, "p2", r.corner[2]);
      point(out, "p3", r.corner[3]);
      fprintf(out, " style=%d\n", r.style);
      return;
    }
    case OBJ_ELLIPSE: {
      const DrwEllipseRecord& r = *gobj_rec<DrwEllipseRecord>(m);
      fputs("ellipse", out);
      point(out, "centre", r.centre);
      fprintf(out, " radii=(%d,%d) angles=(%d,%d) arc_style=%d arc=%d rotation=%d reset=(%d,%d,%d,%d,%d) reserved=",
              r.rx, r.ry, r.start, r.end, r.arc_style, r.arc, r.rotation, r.reset[0], r.reset[1], r.reset[2],
              r.reset[3], r.reset_rotation);
      hex(out, r.reserved, 2);
      fputc('\n', out);
      return;
    }
    case OBJ_POLYGON: {
      const DrwPolyRecord& r = *gobj_rec<DrwPolyRecord>(m);
      fprintf(out, "polygon count=%d style=0x%04x points:", r.count, r.style);
      for (int i = 0; r.points && i < r.count; ++i) fprintf(out, " (%d,%d)", r.points[i].x, r.points[i].y);
      fputc('\n', out);
      return;
    }
    case OBJ_LINE: {
      const DrwLineRecord& r = *gobj_rec<DrwLineRecord>(m);
      fputs("line", out);
      point(out, "from", r.from);
      point(out, "to", r.to);
      fputc('\n', out);
      return;
    }
    case OBJ_PARABOLA: {
      const DrwParabolaRecord& r = *gobj_rec<DrwParabolaRecord>(m);
      fputs("parabola", out);
      point(out, "a", r.point[0]);
      point(out, "control", r.point[1]);
      point(out, "b", r.point[2]);
      fputc('\n', out);
      return;
    }
    case OBJ_TEXT: {
      const DrwTextRecord& r = *gobj_rec<DrwTextRecord>(m);
      fprintf(out, "text anchor=(%d,%d) font=", r.anchor[0], r.anchor[1]);
      quoted(out, r.font, strnlen(r.font, sizeof r.font));
      fprintf(out, " font_words=(0x%04x,%d,%d) length=%d cursor=%d style=0x%04x flags=0x%04x colour=0x%08x text=",
              r.font_word, r.height, r.width, r.length, r.cursor, r.style, r.text_flags, r.colour);
      // The length decides, not a terminator. The test for a positive length must come before the
      // cast, which would turn a negative length into a huge size.
      if (r.text && r.length > 0)
        quoted(out, r.text, static_cast<size_t>(r.length));
      else
        fputs("\"\"", out);
      fputc('\n', out);
      return;
    }
    case OBJ_COMPOSITE: {
      const DrwCompositeRecord& r = *gobj_rec<DrwCompositeRecord>(m);
      // The count is the record's own field, while the members below come from walking the list,
      // so a disagreement between the two shows in the text.
      fprintf(out, "composite members=%d flags=0x%04x\n", r.count, r.flags);
      list(out, r.first, depth + 1, "member");
      return;
    }
    case OBJ_LEGEND: {
      const DrwLegendRecord& r = *gobj_rec<DrwLegendRecord>(m);
      fprintf(out, "legend rect=(%d,%d,%d,%d) label=", r.rect.x1, r.rect.y1, r.rect.x2, r.rect.y2);
      hex(out, r.label, sizeof r.label);
      fputc('\n', out);
      return;
    }
    case OBJ_TVO:
      tvo(out, m, depth);
      return;
    case OBJ_TVR:
      tvr(out, m, depth);
      return;
    case OBJ_CTOBJ:
      table(out, m, depth);
      return;
    default:
      // Types without a case of their own are decoded through their attribute table, if they have
      // one.
      if (const AttrRow* rows = dyn_attr_table(gobj_code(o))) {
        // These two types keep the definition in the record itself; for the others the record
        // holds a head word and a pointer to the block.
        const bool inline_def = gobj_code(o) == OBJ_RTGBEEP || gobj_code(o) == OBJ_RTGPRINT;
        const DrwDefRecord& r = *gobj_rec<DrwDefRecord>(m);
        if (!inline_def) {
          // The head takes a line of its own, so the indentation is written again for the
          // definition line that attributes() continues.
          fprintf(out, "head 0x%x\n", r.head);
          indent(out, depth);
        }
        attributes(out, rows, inline_def ? static_cast<uint8_t*>(gobj_record(m)) : r.block, depth);
        return;
      }
      fputs("record not decoded\n", out);
      return;
  }
}

// Prints two header lines, the type record, then the children. Record and children sit one step
// deeper: for an object at depth 0 the record starts after two spaces and its attributes after
// four.
void object(FILE* out, const DrwObject* o, int depth, const char* role) {
  indent(out, depth);
  fprintf(out, "%s ", role);
  quoted(out, o->type ? o->type->type_name : "?", o->type ? strnlen(o->type->type_name, GR_NAME_LEN) : 1);
  fputs(" ident=", out);
  name16(out, o->ident);
  fputs(" name=", out);
  name16(out, o->name);
  fprintf(out, " rect=(%d,%d,%d,%d) layer=%d flags=0x%08x children=%d\n", o->rect.x1, o->rect.y1, o->rect.x2,
          o->rect.y2, o->layer, o->flags, o->child_count);
  indent(out, depth + 1);
  fprintf(out, "line=(%u,%u,0x%08x,0x%08x) fill=(%u,%u,0x%08x,%u) spare=", o->line[0], o->line[1], o->line[2],
          o->line[3], o->fill[0], o->fill[1], o->fill[2], o->fill[3]);
  hex(out, o->spare, sizeof o->spare);
  fprintf(out, " spare_word=%d\n", o->spare_word);
  record(out, o, depth + 1);
  list(out, o->first_child, depth + 1, "child");
}

}  // namespace

// A code occupies at most one row. The whole table is searched for it before a free row is used:
// if row 0 was freed and the code sits in row 1, row 1 is changed and no duplicate appears in row
// 0.
int drwdump_set_hook(int type_code, DrwDumpHook hook) {
  HookRow* free_row = nullptr;
  for (HookRow& r : g_hooks) {
    if (r.hook && r.code == type_code) {
      r.hook = hook;
      return 0;
    }
    if (!r.hook && !free_row) free_row = &r;
  }
  // Removing a printer that was never set counts as success.
  if (!hook) return 0;
  if (!free_row) return -1;
  *free_row = HookRow{type_code, hook};
  return 0;
}

void drwdump_indent(FILE* out, int depth) { indent(out, depth); }

void drwdump_quoted(FILE* out, const char* text, size_t n) { quoted(out, text, n); }

void drwdump_header(FILE* out, const DrwHeader* h) {
  fputs("header magic=", out);
  // The magic is four bytes without a terminator, hence the fixed length.
  quoted(out, h->magic, 4);
  fprintf(out, " version=%u.%u object_header=%u flags=0x%08x count=%u header_size=%u\n", h->major, h->minor,
          h->object_header_size, h->flags, h->count, h->header_size);
  fprintf(out, "header width=%d height=%d mode=%u layout=%u file_id=%u title=", h->width, h->height, h->mode,
          h->layout, h->file_id);
  quoted(out, h->title, strnlen(h->title, sizeof h->title));
  fputc('\n', out);
}

void drwdump_objects(FILE* out, const DrwDrawing* d) {
  // Counts the linked list, not the header's count: DUMMY objects are skipped on reading, so a
  // file with count=5 and one top-level DUMMY shows objects 4.
  int n = 0;
  for (const DrwObject* o = d->first; o; o = o->next) ++n;
  fprintf(out, "objects %d\n", n);
  list(out, d->first, 0, "object");
}

int drwdump_file(FILE* out, const char* file_name) {
  // Zeroed memory gives an empty object list and a null title, which the loading and the cleanup
  // below both start from.
  DrwDrawing* d = static_cast<DrwDrawing*>(gr_alloc_zero(sizeof(DrwDrawing)));
  if (!d) return DRW_FAILED;
  // Left unset by some failed loads, so it is read only when the result is DRW_OK.
  DrwHeader h;
  const int rc = drw_load_file(d, file_name, DRW_ANY_FILE_ID, &h);
  if (rc == DRW_OK) {
    // As every opener does: nested templates hand their variables to the
    // template root, whose list then shows each variable's owner.
    for (DrwObject* o = d->first; o; o = o->next) tvo_merge_templates(o);
    fprintf(out, "file ");
    quoted(out, file_name, std::strlen(file_name));
    fputc('\n', out);
    drwdump_header(out, &h);
    drwdump_objects(out, d);
  }
  // Runs after a failed load too, since the objects read before the failure stay linked. Each is
  // unlinked before it is freed, so that d->first moves on and never points at freed memory.
  while (DrwObject* o = d->first) {
    gobj_unlink(&d->first, o);
    gobj_free(d, o);
  }
  // The title and index hang off the drawing, so they go before the drawing itself.
  gr_free(d->title);
  gr_index_free(d);
  gr_free(d);
  return rc;
}
