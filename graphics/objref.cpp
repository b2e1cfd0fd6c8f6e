// Object references by name (see objref.h).
#include "graphics/objref.h"

#include <cctype>
#include <cstring>

#include "graphics/grerror.h"

namespace {

// Finds short object paths in a script, walks the object tree along them and writes the access
// form in their place. next() stops at a ".." or a backslash outside strings and comments and
// backs up over the name in front. resolve() parses from there and leaves the object and the end
// of the path, which replace() uses to splice the text. The three share the position, the end and
// the resume point, so resolve() must run after next() and before each replace().
// objref_argument() applies the same scan and parse to a text that must be one path.
constexpr int kNameMax = 16;  // a letter and up to 15 more name characters

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

enum ScanState { SCAN_CODE, SCAN_LINE_COMMENT, SCAN_BLOCK_COMMENT, SCAN_STRING };

}  // namespace

ObjRef::ObjRef(DrwDrawing* drawing, DrwObject* current, const char* text)
    : text_(GrString::from_cstr(text ? text : "")), current_(current) {
  DrwObject* first = drawing ? drawing->first : nullptr;
  root_ = first && gobj_code(first) == OBJ_ROOT ? first : nullptr;
}

int ObjRef::next() {
  ScanState state = SCAN_CODE;
  // Starts at the later of both marks, so a reference is not found twice and no newline is counted
  // twice.
  int i = position_ > resume_ ? position_ : resume_;
  for (; i < text_.length(); ++i) {
    const char c = lower(at(i));
    const char c1 = lower(at(i + 1));
    const char prev = i > 0 ? lower(at(i - 1)) : 'x';
    if (c == '\n') {
      ++line_;
      if (state != SCAN_BLOCK_COMMENT) state = SCAN_CODE;
      continue;
    }
    if (c == '"') {
      if (state == SCAN_CODE) state = SCAN_STRING;
      else if (state == SCAN_STRING) state = SCAN_CODE;
      continue;
    }
    if (state == SCAN_BLOCK_COMMENT) {
      if (c == '*' && c1 == '/') {
        state = SCAN_CODE;
        ++i;
      }
      continue;
    }
    if (state != SCAN_CODE) continue;
    if (c == '\'') {
      state = SCAN_LINE_COMMENT;
    } else if (c == 'r' && is_white(prev) && c1 == 'e' && lower(at(i + 2)) == 'm' && is_white(at(i + 3))) {
      state = SCAN_LINE_COMMENT;
      i += 2;
    } else if (c == '/' && c1 == '*') {
      state = SCAN_BLOCK_COMMENT;
      ++i;
    } else if ((c == '.' && c1 == '.') || c == '\\') {
      // The name in front belongs to the reference: back over at most 15
      // name characters, then on to the first letter.
      int s = i;
      while (s > 0 && i - s < kNameMax - 1 && is_name_char(at(s - 1))) --s;
      while (s < i && !is_letter(at(s))) ++s;
      // In x = Tank\Valve the scan stops at the backslash, index 8, and s comes to 4, the T.
      position_ = s;
      resume_ = i + 1;
      return line_;
    }
  }
  position_ = resume_ = text_.length();
  return 0;
}

void ObjRef::name_step(int* p) {
  if (!is_letter(at(*p))) gr_raise(-1, "");
  char name[kNameMax + 1] = {};
  int n = 0;
  while (n < kNameMax && is_name_char(at(*p)) && (n > 0 || is_letter(at(*p)))) name[n++] = at((*p)++);
  // A missing name leaves result_ null, yet parsing goes on, so a malformed rest is still refused.
  if (result_) result_ = gobj_find_child(result_, name);
}

void ObjRef::relative_step(int* p) {
  if (at(*p) != '.') {
    name_step(p);
    return;
  }
  if (at(*p + 1) != '.') gr_raise(-1, "");
  *p += 2;
  if (!result_) return;
  // An object without a parent counts as lying directly under ROOT; above ROOT there is nothing.
  if (result_->parent) result_ = result_->parent;
  else result_ = gobj_code(result_) == OBJ_ROOT ? nullptr : root_;
}

void ObjRef::parse() {
  int p = position_;
  if (at(p) == '\\') {
    ++p;
    result_ = root_;
    // Set before the step that may raise, so after a failure the next scan goes on behind this
    // backslash.
    end_ = p;
    name_step(&p);
  } else {
    result_ = current_;
    relative_step(&p);
  }
  end_ = p;
  while (at(p) == '\\') {
    ++p;
    relative_step(&p);
    end_ = p;
  }
}

int ObjRef::resolve() {
  end_ = position_;
  result_ = nullptr;
  const int ok = gr_guarded_value(
      [&] {
        parse();
        return 1;
      },
      0);
  if (end_ > resume_) resume_ = end_;
  if (!ok) {
    result_ = nullptr;
    return 0;
  }
  if (result_ && result_ == root_) result_ = nullptr;
  return 1;
}

GrString ObjRef::format(DrwObject* object) {
  if (!object) return GrString();
  DrwObject* chain[256];
  int n = 0;
  for (DrwObject* o = object; o && n < 256; o = o->parent) chain[n++] = o;
  GrString s = GrString::from_cstr("drawing");
  while (n > 0) {
    const DrwObject* o = chain[--n];
    s.append_cstr(".c(\"");
    s.append_bytes(o->name, static_cast<int>(strnlen(o->name, GR_NAME_LEN)));
    s.append_cstr("\")");
  }
  return s;
}

int ObjRef::replace() {
  if (!result_) return 0;
  GrString inserted = format(result_);
  GrString rewritten = text_.left(position_);
  rewritten.append(inserted);
  // In a=\T\V the path runs from 2 to end 6; the text becomes a=drawing.c("T").c("V") and the
  // position 23.
  rewritten.append(text_.mid(end_, -1));
  text_ = rewritten;
  position_ += inserted.length();
  resume_ = position_;
  return 1;
}

DrwObject* objref_argument(DrwDrawing* drawing, DrwObject* current, const char* text) {
  if (!text) return current;
  ObjRef ref(drawing, current, text);
  if (ref.next() == 0) return gobj_find_child(current, text);
  const int last = static_cast<int>(std::strlen(text)) - 1;
  // For A\B the end is 3 and the last index 2, which passes; a trailing blank fails the last test.
  if (ref.start() == 0 && ref.resolve() == 1 && ref.last_index() == last) return ref.result();
  return nullptr;
}
