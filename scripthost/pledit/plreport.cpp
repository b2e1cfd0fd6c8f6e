// Reports about a script object: the table of contents (object, event and
// tag routines, animation kinds) and the compile report (object, compile
// errors, variables by scope, numbered source listing). Every line goes
// through the report file's write_line; an empty line is write_line("").
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/grerror.h"
#include "graphics/grpaths.h"
#include "scripthost/pledit/pledit.h"
#include "scripthost/pledit/plvariter.h"
#include "scripthost/plext/plext.h"
#include "scripthost/pltext/plnames.h"

namespace {

// Writes the table of contents and the compile report of a script object as message texts filled
// with names and numbers. The compile report goes from the object's path through any compile error
// and the variables to the source listing. For the variables, ScriptCode loads the compiled code
// into a scratch engine instance and lists the public scope, the private scope and then each
// routine's own scope, all through plo_write_variable_line. The table of contents needs no engine
// instance: it asks the script's event and tag lists and looks at the types of the scripted
// object's children.
const char* const kTypeKeys[16] = {
    "plr_ebtypeEMPTY",    "plr_ebtypeNULL",   "plr_ebtypeINTEGER", "plr_ebtypeLONG",
    "plr_ebtypeSINGLE",   "plr_ebtypeDOUBLE", "plr_ebtypeCURRENCY", "plr_ebtypeDATE",
    "plr_ebtypeSTRING",   "plr_ebtypeOLEOBJECT", "plr_ebtypeERROR", "plr_ebtypeBOOLEAN",
    "plr_ebtypeVARIANT",  nullptr,            "plr_ebtypeDIALOG",  "plr_ebtypeUSERDEF",
};

void write_key(GrTextFile& report, const char* key) { report.write_line(gro_msg(key)); }

void write_filled(GrTextFile& report, const char* key, const MsgArg* args, int nargs) {
  report.write_line(pl_fill_text(gro_msg(key), args, nargs).c_str());
}

// A name field of a drawing object, which may fill its 16 bytes.
std::string object_field(const char* field) { return std::string(field, strnlen(field, GR_NAME_LEN)); }

// The variables of one enumeration (scope 1, 2 or a routine's scope word):
// the number listed.
int list_scope(GrTextFile& report, BasHandle module, int32_t scope, uint8_t* record) {
  int n = 0;
  // The call also fills `record` with the first variable. A handle of 0 means there is nothing to
  // list and no enumeration to end.
  BasHandle e = bas_var_first(module, scope, record);
  for (int more = e != 0; more; more = bas_var_next(e, record) == 1) {
    plo_write_variable_line(report, module, record);
    n++;
  }
  if (e) bas_enum_end(e);
  return n;
}

}  // namespace

void plo_write_variable_line(GrTextFile& report, BasHandle module, const uint8_t* record) {
  uint16_t type = pl_rec_word(record, BAS_VAR_TYPE);
  // Four bits give 0 to 15, so the index always stays within the 16 entries of kTypeKeys.
  int code = type & 0x0F;
  GrString type_text;
  if (code == BAS_T_OBJECT) {
    // The engine writes the class name into a record's name field: a copy
    // takes it, so the variable keeps its own name on the line.
    uint8_t copy[BAS_VAR_RECORD];
    std::memcpy(copy, record, BAS_VAR_RECORD);
    copy[BAS_VAR_RECORD - 1] = 0;
    // Without a class name the copy still holds the variable's own name; emptying it keeps that
    // name from showing up as the type.
    if (bas_class_name(module, pl_rec_word(record, BAS_VAR_CLASS), copy) != 1) copy[BAS_VAR_NAME] = 0;
    type_text = GrString::from_cstr(pl_var_name(copy));
  } else {
    type_text = GrString::from_cstr(gro_msg(kTypeKeys[code]));
  }
  // One byte longer than the field, so a name that fills the field is still terminated.
  char name[BAS_VAR_RECORD - BAS_VAR_NAME + 1];
  std::memcpy(name, record + BAS_VAR_NAME, BAS_VAR_RECORD - BAS_VAR_NAME);
  name[BAS_VAR_RECORD - BAS_VAR_NAME] = 0;
  const MsgArg args[2] = {msg_arg(static_cast<const char*>(name)), msg_arg(type_text.c_str())};
  GrString line = pl_fill_text(gro_msg((type & BAS_VAR_ARRAY) ? "plr_arrayvarinfo" : "plr_varinfo"), args, 2);
  if (pl_rec_word(record, BAS_VAR_PARAM) != 0) line += gro_msg("plr_varisparameter");
  report.write_line(line.c_str());
}

void ScriptCode::write_variables(GrTextFile& report, const char* skipped) const {
  write_key(report, "plr_variables");
  // Leaves before anything is acquired, so this path has nothing to clean up.
  if (block() == nullptr) {
    write_key(report, "plr_cantcompvars");
    return;
  }
  BasHandle instance = 0, module = 0;
  uint8_t* var = nullptr;
  uint8_t* proc = nullptr;
  BasHandle procs = 0;
  // The handler is empty on purpose of the flow: success and failure both continue at the clean-up
  // below, and the error is passed on only after it.
  gr_guarded(
      [&]() {
        int32_t error = 0;
        instance = bas_instance_create(BAS_KIND_SCRATCH, 0, &error, 0, 4);
        if (instance == 0 || pl_register_extension(instance, pl_extension_callback) != 0)
          gr_raise(-1, gro_msg("plr_errrptvars"));
        // The inner guard replaces whatever the load raised with the report's own message.
        gr_guarded([&]() { module = load_module(instance); },
                   [&](const uException&) { gr_raise(-1, gro_msg("plr_errrptvars")); });
        var = new uint8_t[BAS_VAR_RECORD]();
        proc = new uint8_t[BAS_PROC_RECORD]();
        write_key(report, "plr_globalvars");
        if (list_scope(report, module, BAS_SCOPE_PUBLIC, var) == 0) write_key(report, "plr_noglobalvars");
        write_key(report, "plr_privatevars");
        if (list_scope(report, module, BAS_SCOPE_PRIVATE, var) == 0) write_key(report, "plr_noprivatevars");
        procs = bas_proc_first(module, proc);
        for (int more = procs != 0; more; more = bas_proc_next(procs, proc) == 1) {
          const char* name = reinterpret_cast<const char*>(proc);
          // The record begins with the routine's name. The comparison ignores case, and `continue`
          // still moves on to the next routine.
          if (skipped != nullptr && strcasecmp(name, skipped) == 0) continue;
          MsgArg a = msg_arg(name);
          write_filled(report, "plr_procvars", &a, 1);
          // A routine's scope word, taken from its record, works as the scope argument just like
          // the public and private constants.
          if (list_scope(report, module, static_cast<int32_t>(pl_rec_long(proc, BAS_PROC_SCOPE)), var) == 0)
            write_key(report, "plr_nolocalvars");
        }
      },
      [&](const uException&) {});
  // Read before the clean-up calls, so the decision to raise again rests on the listing alone.
  int failed = GrError.is_set();
  // The order is the reverse of acquisition: the enumeration runs over the module, and the module
  // lives in the instance.
  if (procs) bas_enum_end(procs);
  delete[] var;
  delete[] proc;
  if (module) bas_module_free(module);
  if (instance) {
    pl_unregister_extension(instance);
    bas_instance_destroy(instance);
  }
  if (failed) gr_error_throw();
}

GrString PlObject::full_object_name() const {
  GrString out;
  if (owner() == nullptr) return out;
  std::vector<const DrwObject*> chain;
  // Collected from the inside out, starting at the owner's parent, and written backwards: valve,
  // tank, plant becomes "plant\tank\valve".
  for (const DrwObject* o = owner()->parent; o != nullptr; o = o->parent) chain.push_back(o);
  // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0
  // without wrapping.
  for (size_t i = chain.size(); i-- > 0;) {
    out += object_field(chain[i]->name).c_str();
    if (i > 0) out += "\\";
  }
  return out;
}

void pl_write_error_lines(GrTextFile& report, const char* text) {
  const char* p = text ? text : "";
  int any = 0;
  // `any` lets an empty text through once, which gives its single line.
  while (*p != 0 || !any) {
    size_t n = std::strcspn(p, "\r\n");
    std::string line(p, n);
    MsgArg a = msg_arg(line.c_str());
    write_filled(report, "plr_dtlcantcmpmore", &a, 1);
    any = 1;
    p += n;
    // Either two-character pair counts as one line end, while two equal characters count as two.
    // "a", CR, LF, LF, "b" gives the lines "a", "" and "b"; a line end at the very end adds no
    // further line.
    if ((p[0] == '\r' && p[1] == '\n') || (p[0] == '\n' && p[1] == '\r')) p += 2;
    else if (*p != 0) p++;
  }
}

void PlObject::write_compile_report(GrTextFile& report) const {
  GrString who = full_object_name();
  MsgArg a = msg_arg(who.c_str());
  write_filled(report, "plr_objectphrase", &a, 1);
  report.write_line(nullptr);
  if (!compiled) {
    write_key(report, "plr_dtlcantcompile");
    const MsgArg info[2] = {msg_arg(last_error.number1), msg_arg(last_error.number2)};
    write_filled(report, "plr_dtlcantcmpinfo", info, 2);
    pl_write_error_lines(report, last_error.text.c_str());
    report.write_line(nullptr);
  }
  if (!drw_is_gp_name(drawing_name().c_str())) {
    // The start-up routine generated by the prologue is not the user's code, so it is left out by
    // its full prefixed name.
    GrString skipped = routine_prefix();
    skipped += PL_STARTUP_ROUTINE;
    code.write_variables(report, skipped.c_str());
  } else {
    write_key(report, "plr_variables");
    write_key(report, "plr_nopackvars");
  }
  report.write_line(nullptr);
  // A compiled script passes 0, so the number of an earlier error never reaches the listing.
  text.write_listing(report, compiled ? 0 : last_error.number2);
}

void PlObject::write_toc(GrTextFile& report) const {
  GrString who = full_object_name();
  MsgArg a = msg_arg(who.c_str());
  write_filled(report, "plr_objectphrase", &a, 1);
  if (!compiled) write_key(report, "plr_toccantcompile");
  write_key(report, "plr_eventroutines");
  // The results of both writers are added, so the line for no routines appears only when neither
  // reports one.
  int n = gui_subs.write_toc(*this, report);
  n += tag_subs.write_toc(*this, report);
  if (n == 0) write_key(report, "plr_noevtrtns");
  write_key(report, "plr_animtypes");
  std::vector<std::string> kinds;
  DrwObject* scripted = owner() ? owner()->parent : nullptr;
  if (scripted != nullptr) {
    for (DrwObject* c = scripted->first_child; c != nullptr; c = c->next) {
      if (c->type == nullptr) continue;
      std::string key = "plr_anim" + object_field(c->type->type_name);
      std::string kind = gro_msg(key.c_str());
      // Compared by message text, not by type name: two types with the same text are listed once.
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    }
  }
  if (kinds.empty()) {
    write_key(report, "plr_noanims");
    return;
  }
  std::sort(kinds.begin(), kinds.end());
  for (const std::string& k : kinds) report.write_line(("        " + k).c_str());
}
