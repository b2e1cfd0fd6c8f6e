// Script editing services of the script host: reports, the tag rename's
// helpers and the catalogues an editor offers for an object subtree (event
// routines, members, tag-substitution texts).
//
// The member functions of PlObject and ScriptCode that belong here are
// declared with their classes (scripthost/plcompile) and defined in this
// folder.
#pragma once

#include <cstdint>

#include "graphics/grfile.h"
#include "graphics/grlist.h"
#include "scripthost/plcompile/plobject.h"
#include "scripthost/plsubs/plguisubs.h"

// The routine name, after the script's routine prefix, of the private
// start-up routine the prologue generates.
inline constexpr char PL_STARTUP_ROUTINE[] = "PRIVATESPECIALSTARTUPxxxxxxxxxx";

// One report line for a variable record: "plr_varinfo" (or
// "plr_arrayvarinfo") with the name and the type text, followed by
// "plr_varisparameter" for a parameter.
void plo_write_variable_line(GrTextFile& report, BasHandle module, const uint8_t* record);
// Error text lines as "plr_dtlcantcmpmore": a line ends at LF, CR, CR LF or
// LF CR; a last unterminated part is a line; no text at all gives one.
void pl_write_error_lines(GrTextFile& report, const char* text);
// Writes a new name (cut to the record's 48 characters) into a tag.
void pl_set_tag_name(PlScriptTag* tag, const char* name);

// The event routines the types of an object and its children offer, each
// routine once: a chain of copies linked through `link`, the last found
// first. Freed with plo_free_event_catalogue.
GuiEventInfo* plo_event_catalogue(DrwObject* object);
void plo_free_event_catalogue(GuiEventInfo* chain);

// The member names the types of an object and its children offer, sorted
// (byte order) without repeats: a new list of GrString the caller deletes.
// The object is found from the owner's parent by a reference of child
// names separated by backslashes (empty: the parent itself); null when the
// reference names no object.
GrList* plo_member_catalogue(const PlObject& script, const char* reference);

// One record per TAG_SUBS entry, the last entry first: the routine name and
// a null-terminated array of one text per trigger.
struct PlTagSubCatalog {
  char* name;
  char** texts;
  PlTagSubCatalog* next;
};
// Each trigger's text is the answer to message 96 (query 1993) of the
// first child of the owner whose answer to query 1990, read as a number,
// equals the trigger's id; the trigger's tag name when none does.
PlTagSubCatalog* plo_tagsub_catalogue(const PlObject& script);
void plo_free_tagsub_catalogue(PlTagSubCatalog* chain);
