// Routine names of script objects and the uses of a name in script code.
//
// The engine knows every routine of a script object by a qualified name:
//   pl_ident(drawing name up to its last ".") "_" pl_ident(object id) "_" routine
// The part before the routine is the object's routine prefix; the code text
// carries it too, so moving a script replaces it (PlScriptText::retarget).
//
// A use of a name is an identifier equal to it, or one that begins with it
// followed by "." (name.member), compared case-sensitively; identifiers with
// a backslash (object paths) and those that begin with "." are never uses.
#pragma once

#include "graphics/grlist.h"
#include "graphics/grobject.h"

// In place: "#" followed by digits only (or "#" alone) gets "g" as its first
// character; then every character but an ASCII letter or digit becomes "_".
void pl_ident(GrString& text);

// The qualified routine name; without a routine, the routine prefix.
GrString pl_qualified_name(const char* drawing, const char* object, const char* routine);

// 1 when the character at `position` is a type suffix ("$%&#") and the next
// word at parenthesis depth 0 is As followed by white space; else 0.
int pl_suffix_before_as(const char* text, int position);

class PlNamePos : public GrObject {
 public:
  explicit PlNamePos(int32_t pos) : position(pos) {}
  ~PlNamePos() override { position = -1; }
  // A copy, so that a list of uses can be copied with its positions.
  GrObject* clone() const override { return new PlNamePos(position); }
  int in_range(int32_t low, int32_t high) const { return low <= position && position <= high; }
  int32_t position;
};

// The recorded uses of one name: an owning list of PlNamePos in ascending
// order of position.
class PlNameRefs : public GrList {
 public:
  explicit PlNameRefs(const char* n) : name(GrString::from_cstr(n)) {}
  GrObject* clone() const override;
  int any_in_range(int32_t low, int32_t high) const;
  void remove_in_range(int32_t low, int32_t high);
  GrString name;
};
