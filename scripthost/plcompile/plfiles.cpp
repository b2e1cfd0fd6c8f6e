// The script object's sections, script files, text import and export, and
// requests (plobject.h).
//
// Script data record (code file, little-endian; strings as u32 length and
// bytes):
//   owner identifier, last-error record (i32, i32, u32, string),
//   u32 tag count, per tag the 54-byte tag record and its i16 type word,
//   u32 object count, per object its name,
//   the code holder's stream form,
//   u32 flags word of the owner object, only for a ".pls" script library.
// Counts are served by reading what they name, record by record: a count
// larger than the file fails at the end of the file, and nothing is made
// for records that did not arrive.
#include <cstring>
#include <initializer_list>

#include "graphics/grhost.h"
#include "graphics/grpaths.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plcompile/plobject.h"
#include "scripthost/plcompile/plprep.h"
#include "scripthost/pltext/plnames.h"

namespace {

GrString name_field(const char* field) {
  return GrString(field, static_cast<int>(strnlen(field, GR_NAME_LEN)));
}

GrString script_path(const PlObject& p, int source, int template_kinds) {
  const char* ext = drw_map_file_kind(p.drawing_name().c_str(), source, template_kinds);
  return drw_build_path(p.drawing_path(1).c_str(), p.drawing_name().c_str(), ext);
}

}  // namespace

int PlObject::wants_pointer_events() const {
  for (int32_t e : {PL_EV_BEGINPOINTEDAT, PL_EV_CLICK, PL_EV_ENDPOINTEDAT, PL_EV_MOUSEDOWN, PL_EV_MOUSEMOVE,
                    PL_EV_MOUSEUP})
    if (has_event(e)) return 1;
  return 0;
}

void PlObject::post_request(PlRequest* request) {
  // Without a scheduler (the table generator never makes one) or while the
  // object unloads, nothing is queued: the request is not used again.
  if (request == nullptr) return;
  if (unloading || pl_scheduler() == nullptr || pl_sched_ops() == nullptr) {
    delete request;
    return;
  }
  if (!loaded) on_load();
  pl_sched_ops()->post(pl_scheduler(), this, request);
}

void pl_post_tag_request(PlObject* script, const PlTagSub& entry, const int32_t* info) {
  if (script == nullptr || info == nullptr) return;
  uint32_t id = static_cast<uint32_t>(info[4]);
  const PlScriptTag* trigger = entry.triggers.find_by_id(id);
  if (trigger == nullptr) return;
  PlTagRequest* r = new PlTagRequest(script, entry.name.c_str());
  r->changed.prepend(trigger->clone());
  script->post_request(r);
}

void pl_post_tag_request_at(PlObject* script, const PlTagSubs& section, const int32_t* info) {
  if (info == nullptr || info[2] < 0 || info[2] >= section.count()) return;
  pl_post_tag_request(script, *static_cast<const PlTagSub*>(section.at(info[2])), info);
}

// ---- script data records ----------------------------------------------------

void PlObject::read_script_data(GrStreamFile& stream, const char* owner) {
  code.release();
  tags.clear();
  objects.clear();
  GrString id;
  stream.read_string(id);
  if (id.compare(owner ? owner : "") != 0) gr_raise(-3, gro_msg("gro_badfile"), stream.name());
  last_error.read(stream);
  uint32_t ntags = stream.read_u32();
  for (uint32_t i = 0; i < ntags; ++i) {
    uint8_t rec[PL_TAG_RECORD_SIZE + 2];
    stream.read_bytes(rec, sizeof rec);
    PlScriptTag* t = new PlScriptTag(rec);
    tags.append(t);
    int16_t word = static_cast<int16_t>(rec[PL_TAG_RECORD_SIZE] | rec[PL_TAG_RECORD_SIZE + 1] << 8);
    if (word != PL_WORD_UNKNOWN) t->set_type_word(word);
  }
  uint32_t nobjects = stream.read_u32();
  // An owner without a parent (a library object before it has its ROOT)
  // has no children to name: every declared object is then missing.
  DrwObject* parent = owner_ ? owner_->parent : nullptr;
  for (uint32_t i = 0; i < nobjects; ++i) {
    GrString name;
    stream.read_string(name);
    DrwObject* child = parent ? gobj_find_child(parent, name.c_str()) : nullptr;
    if (child == nullptr) gr_raise(-3, gro_msg("gro_badfile"), stream.name());
    objects.append(new PlDeclObject(child));
  }
  code.read_stream(stream);
  if (drw_is_pls_name(name_.c_str())) {
    uint32_t flags = stream.read_u32();
    if (owner_) owner_->flags = flags;
  }
}

void PlObject::write_script_data(GrStreamFile& stream, const char* owner) {
  stream.write_string(owner ? owner : "");
  last_error.write(stream);
  stream.write_u32(static_cast<uint32_t>(tags.count()));
  for (GrListNode* n = tags.head; n; n = n->next) {
    PlScriptTag* t = static_cast<PlScriptTag*>(n->item);
    uint8_t rec[PL_TAG_RECORD_SIZE + 2];
    t->to_record(rec);
    uint16_t word = static_cast<uint16_t>(t->type_word());
    rec[PL_TAG_RECORD_SIZE] = static_cast<uint8_t>(word);
    rec[PL_TAG_RECORD_SIZE + 1] = static_cast<uint8_t>(word >> 8);
    stream.write_bytes(rec, sizeof rec);
  }
  stream.write_u32(static_cast<uint32_t>(objects.count()));
  for (GrListNode* n = objects.head; n; n = n->next)
    stream.write_string(name_field(static_cast<PlDeclObject*>(n->item)->object->name).c_str());
  code.write_stream(stream);
  if (drw_is_pls_name(name_.c_str())) stream.write_u32(owner_ ? owner_->flags : 0);
}

void PlObject::load_script_files(uint32_t file_id, const char* owner, GrStreamFile& source,
                                 GrStreamFile& code_file) {
  code_file.open(file_id, script_path(*this, 0, 0).c_str(), GR_STREAM_READ);
  read_script_data(code_file, owner);
  if (in_table_generator() != 0 || code.version() != PL_CODE_VERSION) {
    source.open(file_id, script_path(*this, 1, 0).c_str(), GR_STREAM_READ);
    text.read_stream(owner, source);
  }
}

void PlObject::save_script_files(uint32_t file_id, const char* owner, GrStreamFile& source,
                                 GrStreamFile& code_file) {
  int mode = in_table_generator();
  if (mode >= 2 && mode <= 4) {
    source.open(file_id, script_path(*this, 1, drw_template_kinds()).c_str(), GR_STREAM_WRITE);
    text.write_stream(owner, source);
  }
  if (mode >= 1 && mode <= 4) {
    code_file.open(file_id, script_path(*this, 0, drw_template_kinds()).c_str(), GR_STREAM_WRITE);
    write_script_data(code_file, owner);
  }
}

void PlObject::read_sections(uint32_t file_id, GzStream& drawing, GrStreamFile& source,
                             GrStreamFile& code_file, DrwObject* object) {
  gui_subs.read_stream(drawing);
  tag_subs.read_stream(drawing);
  GrString owner = object ? name_field(object->ident) : GrString();
  load_script_files(file_id, owner.c_str(), source, code_file);
}

void PlObject::write_sections(uint32_t file_id, GzStream& drawing, GrStreamFile& source,
                              GrStreamFile& code_file, DrwObject* object) {
  gui_subs.write_stream(drawing);
  tag_subs.write_stream(drawing);
  GrString owner = object ? name_field(object->ident) : GrString();
  save_script_files(file_id, owner.c_str(), source, code_file);
}

// ---- text form ---------------------------------------------------------------

void PlObject::export_text(GrTextFile& file) const {
  // Every line of the sections ends with a line feed, whatever the caller's
  // options were.
  uint32_t saved = file.line_options();
  file.set_line_options(saved | GR_LINE_ADD_NL);
  gr_guarded(
      [&] {
        gui_subs.export_text(file);
        tag_subs.export_text(file);
        text.export_text(file);
        return 0;
      },
      [&](const uException&) -> int {
        file.set_line_options(saved);
        gr_error_throw();
      });
  file.set_line_options(saved);
}

int PlObject::import_text(GrTextFile& file) {
  gui_subs.import_text(file);
  tag_subs.import_text(file);
  text.import_text(file);
  text.retarget(name_.c_str(), object_name().c_str());
  if (compile(owner_, 0) == 0) return 0;
  if (last_error.number1 != -2) {
    GrString object = object_name();
    const MsgArg args[6] = {msg_arg(path_.c_str()),
                            msg_arg(name_.c_str()),
                            msg_arg(object.c_str()),
                            msg_arg(static_cast<int>(last_error.number1)),
                            msg_arg(static_cast<int>(last_error.number2)),
                            msg_arg(last_error.text.c_str())};
    pl_show_message(pl_fill_text(gro_msg("gro_impcomperr"), args, 6).c_str(), gro_msg("gro_warning"));
  }
  return 1;
}

void PlObject::mark_imported(DrwDrawing* drawing, DrwObject* object, const char* code_text,
                             const char* const* routines, const PlTagSubs& tag_list) {
  if (drawing) {
    drawing->flags |= DRW_HAS_SCRIPTS;
    if (drawing->first) drawing->first->flags |= GOBJ_MODIFIED;
  }
  if (object) object->flags |= 0x900;
  text.set_texts(name_.c_str(), object ? name_field(object->ident).c_str() : "", code_text);
  gui_subs.set_names(routines);
  tag_subs.GrList::assign(tag_list);
}
