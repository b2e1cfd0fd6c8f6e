// The script text record of a script object and the scanning it shares:
// drawing name, object name and BASIC code text, with its text section
// (SOURCE with its CODE block), its stream form, the code scrambler, the
// listing for reports, the conversion of old script text, retargeting to
// another drawing or object, and the uses of a name in the code.
//
// Text section, current markers (legacy ones in brackets, always read,
// never written):
//   QLT_BEGIN SOURCE          [SOURCE BEGIN]
//   :VEDADA2.2 "0x207"        (absent or below 0x207: old text, converted)
//   drawing "<name>"
//   object "<name>"
//   QLT_BEGIN CODE            [CODE BEGIN]
//   ...code lines, raw...
//   QLT_END CODE              [END]
//   QLT_END SOURCE            [END]
// Key lines split by pl_key_token, so a value ends at its first blank or
// double quote. Code lines lose their common indent on reading.
//
// Stream form (text fields of a checked stream file): owner identifier,
// ":VEDADA2.2", "0x207", drawing name, object name, code text trimmed and
// scrambled (each byte XOR PL_SCRAMBLE_KEY). Older files lack the two
// version fields. Writing scrambles a copy, so the record never holds
// scrambled code, whatever the write does.
//
// Failures raise the drawing library's error: "gro_badimpfile" (-3) for a
// malformed section, "gro_badfile" (-3) for a stream of another owner, and
// the file classes' own errors.
#pragma once

#include <cstdint>

#include "graphics/grcheckfile.h"
#include "graphics/grfile.h"
#include "graphics/grlist.h"
#include "graphics/grobject.h"

constexpr const char* PL_VERSION_KEY = ":VEDADA2.2";
constexpr uint32_t PL_TEXT_VERSION = 0x207;
constexpr unsigned char PL_SCRAMBLE_KEY = 0x5A;

class PlNameRefs;
class PlScriptTagList;
struct DrwDrawing;
struct DrwObject;

// Character classes of script identifiers: a first character is an ASCII
// letter, "." or "\"; later ones also digits, "_" and "!". Bytes above 127
// are never letters, whatever the locale.
int pl_is_ident_char(int c, int first);

// Called for every identifier outside strings and comments with its text
// and the position of its first character.
typedef void (*PlIdentCallback)(void* context, const char* ident, int position);
void pl_scan_identifiers(const char* text, PlIdentCallback callback, void* context);

// The first token of `rest` (up to a blank or double quote); the run of
// blanks and double quotes behind it is dropped and `rest` keeps the remainder.
GrString pl_key_token(GrString& rest);

// A message text filled with its arguments (checked, never a printf format).
GrString pl_fill_text(const char* text, const MsgArg* args, int nargs);

// `n` bytes of a stream, read piece by piece as they arrive, so that a
// length past the end of the stream fails there ("gro_badfile") without a
// buffer of that length being asked for first.
GrString pl_read_counted(GrStreamFile& stream, uint32_t n);

// Replaces every occurrence of `from` in `text` by `to` (ignoring case when
// nocase is set) in one pass into a buffer of the final size.
void pl_replace_all(GrString& text, const char* from, const char* to, int nocase);

// Applies the code scrambler in place; twice restores the text.
void pl_scramble_text(GrString& text);

class PlScriptText : public GrObject {
 public:
  PlScriptText() = default;
  GrObject* clone() const override;  // the first three texts only

  GrString drawing_name;
  GrString object_name;
  GrString code;
  GrString compile_text;  // filled by the compile

  int is_blank() const;
  void clear();
  // A null text empties its field.
  void set_texts(const char* drawing, const char* object, const char* code_text);
  void copy(const PlScriptText& other);

  void import_text(GrTextFile& file);
  void export_text(GrTextFile& file) const;
  void read_stream(const char* owner, GrStreamFile& stream);
  void write_stream(const char* owner, GrStreamFile& stream);
  void scramble_code() { pl_scramble_text(code); }
  void write_listing(GrTextFile& report, int error_line) const;
  void convert_old_text();

  void retarget(const char* drawing, const char* object);
  int find_name_refs(const char* name, PlNameRefs** result);
  int replace_name_refs(const char* new_name, const PlNameRefs& refs);

  // Compile preparation, in the order the compile calls them; defined with
  // the compile (scripthost/plcompile/plprep.cpp), which alone calls them.
  int expand_templates(DrwObject* plo, TextRecord& error);
  int resolve_object_refs(DrwDrawing* drawing, DrwObject* plo, TextRecord& error);
  void scan_declarations(DrwObject* plo, PlScriptTagList& tags, GrList& objects);
};
