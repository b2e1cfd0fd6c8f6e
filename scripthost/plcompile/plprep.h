// Preparation of a script's text for the engine: the reserved words, the
// object reference text of a drawing object, the items of the objects a
// script declares, and the generated prologue.
//
// Prologue of a script with tags B, objects A and routine prefix P (L = 1
// for a script of a script library):
//   Option Explicit
//   Private drawing as DrawingObject           (these three only when L is 0)
//   Private this as GraphicObject
//   Private window as WindowObject
//   Public <tag> as RTDBObject[Array]          per tag (Array: type word >= 1)
//   Private <object> as GraphicObject          per object
//   Sub <P>PRIVATESPECIALSTARTUPxxxxxxxxxx     when L is 0 or B, A not both empty
//      Set drawing = ..., this = <parent ref>, window = ...   only when L is 0
//      Set <tag> = QuenzaInitializeRTDBObject[Array]VariableXXXXXXXXX
//      Set <object> = <its reference text>
//   End Sub
// so it has 9 + 2n lines with L = 0 and 1 + 2n (+2 when n > 0) with L = 1.
#pragma once

#include <cstdint>

#include "graphics/grlist.h"
#include "graphics/grobject.h"
#include "graphics/grtree.h"
#include "scripthost/pltext/pltag.h"

constexpr int PL_RESERVED_COUNT = 516;
constexpr int PL_TEMPLATE_MAX = 31;  // characters of a template name or value

// 1 when `word` is reserved (ignoring case). The list is sorted once, on
// the first test, and searched by bisection.
int pl_is_reserved(const char* word);

// "drawing" followed by .c("name") per level, outermost ancestor first;
// empty without an object.
GrString pl_object_ref_text(const DrwObject* object);

// An item of declaration list A: a drawing object the script uses (the
// list owns the item, never the object).
class PlDeclObject : public GrObject {
 public:
  explicit PlDeclObject(DrwObject* o) : object(o) {}
  GrObject* clone() const override { return new PlDeclObject(object); }
  DrwObject* object;
};

int pl_prologue_lines(int library, int tags, int objects);
void pl_build_prologue(int library, const PlScriptTagList& tags, const GrList& objects, const char* prefix,
                       const GrString& compile_text, GrString* complete, int* lines, DrwObject* plo);

// Object references in script text (backslash paths and ".." steps) are
// found, resolved and rewritten by a scanner of the drawing library. The
// compile reaches it through this small interface: construct over (drawing,
// current object, text); next() gives the line of the next reference or 0;
// resolve() 1 when well formed; replace() 1 when it resolved and was
// rewritten; text() the rewritten text. Without a scanner installed, texts
// pass unchanged.
class PlObjRefScan {
 public:
  virtual ~PlObjRefScan() = default;
  virtual int next() = 0;
  virtual int resolve() = 0;
  virtual int replace() = 0;
  virtual const GrString& text() const = 0;
};
typedef PlObjRefScan* (*PlObjRefFactory)(DrwDrawing* drawing, DrwObject* current, const char* text);
// Installs the scanner's factory (null: none); answers the previous one.
PlObjRefFactory pl_set_objref_factory(PlObjRefFactory factory);
