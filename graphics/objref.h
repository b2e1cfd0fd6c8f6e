// Object references by name in script texts.
//
// A script may name drawing objects with a short path: "\Name\Name" from
// the drawing's ROOT object, "Name\Name" from the object the script belongs
// to, and ".." for a parent. ObjRef finds such references in a source text
// (never inside strings, line comments after an apostrophe or rem, or
// block comments), resolves them against the object tree and rewrites each
// into the script engine's access form, drawing.c("A").c("B").
//
// A source is rewritten with: loop { line = next(); stop at 0; resolve()
// (0: malformed); replace() (0: unresolved) }; then text().
#pragma once

#include "graphics/grobject.h"
#include "graphics/grtree.h"

class ObjRef {
 public:
  ObjRef(DrwDrawing* drawing, DrwObject* current, const char* text);
  virtual ~ObjRef() = default;
  ObjRef(const ObjRef&) = delete;
  ObjRef& operator=(const ObjRef&) = delete;

  // Scans on for the next reference: the line it starts on (1 or more),
  // with the position at its first character; 0 at the end of the text.
  int next();
  // Parses the reference at the position: 1 when well formed (result() is
  // the object, or null when a name is missing or it names the ROOT
  // object), 0 when not (the error object holds code -1).
  int resolve();
  // Rewrites a resolved reference in the text and moves the position
  // behind the inserted text: 1, or 0 with nothing changed.
  int replace();
  // "drawing" and one .c("name") per level, outermost first; "" for null.
  static GrString format(DrwObject* object);

  DrwObject* result() const { return result_; }
  int start() const { return position_; }
  int last_index() const { return end_ - 1; }
  const GrString& text() const { return text_; }

 private:
  char at(int i) const { return i >= 0 && i < text_.length() ? text_.c_str()[i] : '\0'; }
  void parse();
  void relative_step(int* p);
  void name_step(int* p);

  int position_ = 0;
  int end_ = 0;
  int line_ = 1;
  int resume_ = 0;  // where the next scan goes on (behind the last find)
  GrString text_;
  DrwObject* result_ = nullptr;
  DrwObject* current_;
  DrwObject* root_;
};

// Resolves a single reference given as an argument (null: the current
// object). A text without any reference is a plain child name of the
// current object; otherwise it must be one whole well-formed reference.
DrwObject* objref_argument(DrwDrawing* drawing, DrwObject* current, const char* text);
