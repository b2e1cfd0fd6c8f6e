// The script text record: small operations, the SOURCE text section, the
// stream form with the scrambler, and the listing (see pltext.h).
//
// Reading a SOURCE section, by the line it expects next:
//
//   start --(no start line: given back)--> absent
//     | "QLT_BEGIN SOURCE" / "SOURCE BEGIN" picks the marker set
//   version line (optional) -> drawing line -> object line -> CODE start
//     -> raw code lines until the CODE end -> SOURCE end -> indent removed,
//        old text converted
//   Any step after the start that finds something else raises
//   "gro_badimpfile"; the names read so far stay, the code stays empty.
#include "scripthost/pltext/pltext.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graphics/grlist.h"

namespace {

// The start line of a section picks one set, and the later markers are compared with that set
// alone, so a section cannot open with one set and close with the other.
struct Markers {
  const char* source_begin;
  const char* source_end;
  const char* code_begin;
  const char* code_end;
};
constexpr Markers kCurrent = {"QLT_BEGIN SOURCE", "QLT_END SOURCE", "QLT_BEGIN CODE", "QLT_END CODE"};
// The code and the section end with the same word here, so only position tells them apart: the
// first END closes the code and the line after it must be the second.
constexpr Markers kLegacy = {"SOURCE BEGIN", "END", "CODE BEGIN", "END"};

constexpr uint32_t kReadOptions = GR_LINE_SKIP_BLANK | GR_LINE_TRIM | GR_LINE_STRIP_NL;
// Start value for the search of the smallest indent, above what a real line is expected to have.
constexpr int kNoIndent = 10000;

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

[[noreturn]] void bad_import(const GrTextFile& file) {
  gr_raise(-3, gro_msg("gro_badimpfile"), file.name().c_str());
}

// The version token: a hexadecimal number (a leading 0x accepted). A token
// that does not read as one counts as below the current version.
bool version_is_old(const GrString& token) {
  // "0x207" and "207" both read as 519 and count as current, while "0x206" is old. "0x207z" stops
  // at the z and an empty token reads nothing, so both count as old.
  const char* s = token.c_str();
  char* end = nullptr;
  unsigned long v = strtoul(s, &end, 16);
  if (end == s || *end != '\0') return true;
  return v < PL_TEXT_VERSION;
}

// Restores the low four line-option bits saved at construction.
class OptionsGuard {
 public:
  explicit OptionsGuard(GrTextFile& file) : file_(file), saved_(file.line_options()) {}
  // Option bits above the low four keep whatever they hold when the scope ends.
  ~OptionsGuard() { file_.set_line_options((file_.line_options() & ~0xFu) | (saved_ & 0xFu)); }
  OptionsGuard(const OptionsGuard&) = delete;
  OptionsGuard& operator=(const OptionsGuard&) = delete;

 private:
  GrTextFile& file_;
  uint32_t saved_;
};

// Leading white-space characters of a raw line (a line of white space only
// counts all of them, its line feed included).
int indent_of(const GrString& line) {
  // A tab counts as one character like a space, so the common indent is cut by characters and not
  // by columns.
  int n = 0;
  while (n < line.length() && isspace(static_cast<unsigned char>(line[n]))) n++;
  return n;
}

}  // namespace

// Called twice on a key line: drawing "tank1.g" first gives drawing and leaves tank1.g" in rest,
// then gives tank1.g and leaves rest empty. For drawing "" the first call already drops both
// quotes, so the second returns an empty token, which import_text refuses.
GrString pl_key_token(GrString& rest) {
  const char* s = rest.c_str();
  int n = rest.length();
  int end = 0;
  while (end < n && !is_blank_char(s[end]) && s[end] != '"') end++;
  GrString token = rest.left(end);
  int next = end;
  while (next < n && (is_blank_char(s[next]) || s[next] == '"')) next++;
  rest = rest.mid(next, n - next);
  return token;
}

GrString pl_fill_text(const char* text, const MsgArg* args, int nargs) {
  // The first call only measures. Its result leaves out the terminator, hence the extra byte in
  // the size passed to the second call.
  int need = msg_fill(nullptr, 0, text, args, nargs);
  GrString out;
  if (need <= 0) return out;
  char* buf = out.buffer(need);
  msg_fill(buf, static_cast<size_t>(need) + 1, text, args, nargs);
  return out;
}

GrString pl_read_counted(GrStreamFile& stream, uint32_t n) {
  // String lengths are ints, so a larger count is refused before the first read.
  if (n >= static_cast<uint32_t>(INT32_MAX)) gr_raise(-3, gro_msg("gro_badfile"), stream.name());
  GrString bytes;
  char piece[4096];
  while (n > 0) {
    // A count of 10000 is read as 4096, 4096 and 1808 bytes.
    int k = n > sizeof piece ? static_cast<int>(sizeof piece) : static_cast<int>(n);
    stream.read_bytes(piece, k);
    bytes.append_bytes(piece, k);
    n -= static_cast<uint32_t>(k);
  }
  return bytes;
}

namespace {

// The caller must make sure that n bytes are left at s; both loops of pl_replace_all do so in
// their conditions.
bool match_at(const char* s, const char* from, size_t n, int nocase) {
  if (!nocase) return memcmp(s, from, n) == 0;
  for (size_t k = 0; k < n; ++k)
    if (toupper(static_cast<unsigned char>(s[k])) != toupper(static_cast<unsigned char>(from[k])))
      return false;
  return true;
}

}  // namespace

// The first loop counts the hits to get the final size, the second copies. Both must step alike,
// past a whole match after a hit, or the size would not fit the result. Replacing "aa" by "b" in
// "aaa" hits once at 0, gives size 3 + 1 * (1 - 2) = 2 and the text "ba".
void pl_replace_all(GrString& text, const char* from, const char* to, int nocase) {
  size_t n = from ? strlen(from) : 0;
  if (n == 0) return;
  const char* with = to ? to : "";
  long long m = static_cast<long long>(strlen(with));
  const char* s = text.c_str();
  long long len = text.length(), hits = 0;
  for (long long i = 0; i + static_cast<long long>(n) <= len;) {
    if (match_at(s + i, from, n, nocase)) {
      hits++;
      i += static_cast<long long>(n);
    } else {
      i++;
    }
  }
  if (hits == 0) return;
  // Computed in 64 bits, because many hits with a longer replacement can pass the int range before
  // the check below.
  long long size = len + hits * (m - static_cast<long long>(n));
  if (size > INT32_MAX - 1) gr_raise_nomem();
  GrString out(static_cast<int>(size));
  // Start of the text not copied yet. A hit copies from here up to the match and moves it behind
  // the match; the tail follows after the loop.
  long long from_at = 0;
  for (long long i = 0; i + static_cast<long long>(n) <= len;) {
    if (match_at(s + i, from, n, nocase)) {
      out.append_bytes(s + from_at, static_cast<int>(i - from_at));
      out.append_bytes(with, static_cast<int>(m));
      i += static_cast<long long>(n);
      from_at = i;
    } else {
      i++;
    }
  }
  out.append_bytes(s + from_at, static_cast<int>(len - from_at));
  // Assigned last, since s points into the old text during both loops.
  text = out;
}

void pl_scramble_text(GrString& text) {
  for (int i = 0; i < text.length(); ++i) text.set_at(i, static_cast<char>(text[i] ^ PL_SCRAMBLE_KEY));
}

// ---- small operations ----------------------------------------------------

GrObject* PlScriptText::clone() const {
  PlScriptText* t = new PlScriptText();
  t->copy(*this);
  return t;
}

int PlScriptText::is_blank() const {
  // Trimming works in place, so a copy is trimmed and the code keeps its white space.
  GrString t = code;
  t.trim();
  return t.is_empty();
}

// The compile text is left as it is, here and in set_texts and copy.
void PlScriptText::clear() {
  drawing_name.clear();
  object_name.clear();
  code.clear();
}

void PlScriptText::set_texts(const char* drawing, const char* object, const char* code_text) {
  drawing_name.assign_cstr(drawing ? drawing : "");
  object_name.assign_cstr(object ? object : "");
  code.assign_cstr(code_text ? code_text : "");
}

void PlScriptText::copy(const PlScriptText& other) {
  // Without this test set_texts would assign the strings from pointers into their own buffers.
  if (&other == this) return;
  set_texts(other.drawing_name.c_str(), other.object_name.c_str(), other.code.c_str());
}

// ---- text section --------------------------------------------------------

void PlScriptText::import_text(GrTextFile& file) {
  clear();
  if (file.eof()) return;
  GrString line = file.read_line_filtered();
  const Markers* m;
  if (line.compare_nocase(kLegacy.source_begin) == 0) {
    m = &kLegacy;
  } else if (line.compare_nocase(kCurrent.source_begin) == 0) {
    m = &kCurrent;
  } else {
    // The line goes back so that the caller can read it as the start of whatever follows; the
    // record stays cleared.
    file.unread_line(line);
    return;
  }
  // Stays true when the version line is absent, so such a section is converted.
  bool old = true;
  GrString rest = file.read_line_filtered();
  GrString token = pl_key_token(rest);
  // When this is no version line, token already holds the first word of the drawing line and goes
  // straight to the check below.
  if (token.compare_nocase(PL_VERSION_KEY) == 0) {
    old = version_is_old(pl_key_token(rest));
    rest = file.read_line_filtered();
    token = pl_key_token(rest);
  }
  if (token.compare_nocase("drawing") != 0) bad_import(file);
  GrString drawing = pl_key_token(rest);
  if (drawing.is_empty()) bad_import(file);
  drawing_name = drawing;

  rest = file.read_line_filtered();
  if (pl_key_token(rest).compare_nocase("object") != 0) bad_import(file);
  GrString object = pl_key_token(rest);
  if (object.is_empty()) bad_import(file);
  object_name = object;

  if (file.read_line_filtered().compare_nocase(m->code_begin) != 0) bad_import(file);

  GrList kept;  // raw code lines, owned
  long long total = 0;
  int indent = kNoIndent;
  {
    OptionsGuard guard(file);
    // Trimming, stripping and blank-line skipping would destroy the indent, line feeds and empty
    // lines of the code.
    file.set_line_options(0);
    for (;;) {
      // Tested before each read, so a block without its end marker raises instead of being taken
      // as complete.
      if (file.eof()) bad_import(file);
      GrString raw = file.read_line();
      GrString trimmed = raw;
      // Only the copy is trimmed: an indented end marker is still recognised, and the raw line
      // keeps its indent for the cut later.
      trimmed.trim();
      if (trimmed.compare_nocase(m->code_end) == 0) break;
      // Counted with the indent still in place, so it is an upper bound for the text reserved
      // below.
      total += raw.length();
      int n = indent_of(raw);
      if (n < indent) indent = n;
      kept.append(new GrString(raw));
    }
    if (file.eof()) bad_import(file);
    GrString end = file.read_line();
    end.trim();
    if (end.compare_nocase(m->source_end) != 0) bad_import(file);
  }
  if (total > INT32_MAX - 1) gr_raise_nomem();
  GrString text;
  text.reserve(static_cast<int>(total));
  for (GrListNode* n = kept.head; n != nullptr; n = n->next) {
    const GrString& l = *static_cast<GrString*>(n->item);
    // Lines indented by 2 and 4 have a common indent of 2: "  a" and "    b" become "a" and "  b",
    // which keeps their relative indent.
    if (l.length() > indent) text.append_bytes(l.c_str() + indent, l.length() - indent);
  }
  code = text;
  if (old) convert_old_text();
}

void PlScriptText::export_text(GrTextFile& file) const {
  // Every line must end with a line feed, whatever the caller's options.
  OptionsGuard guard(file);
  file.set_line_options(file.line_options() | GR_LINE_ADD_NL);
  auto key_line = [&](const char* key, const GrString& value) {
    GrString l = GrString::from_cstr(key) + " \"" + value + "\"";
    file.write_line(l.c_str());
  };
  file.write_line(kCurrent.source_begin);
  char version[32];
  // The # flag writes the 0x prefix, giving "0x207", which version_is_old reads back as current.
  snprintf(version, sizeof version, "%s \"%#x\"", PL_VERSION_KEY, PL_TEXT_VERSION);
  file.write_line(version);
  key_line("drawing", drawing_name);
  key_line("object", object_name);
  file.write_line(kCurrent.code_begin);
  const char* s = code.c_str();
  int n = code.length(), start = 0;
  while (start < n) {
    const char* nl = static_cast<const char*>(memchr(s + start, '\n', static_cast<size_t>(n - start)));
    // The piece includes its line feed: "a\nb" gives "a\n" and then "b". Empty code writes no line
    // between the two code markers.
    int end = nl ? static_cast<int>(nl - s) + 1 : n;
    GrString piece = code.mid(start, end - start);
    file.write_line(piece.c_str());
    start = end;
  }
  file.write_line(kCurrent.code_end);
  file.write_line(kCurrent.source_end);
}

// ---- stream form ---------------------------------------------------------

namespace {

// The code field is a text field like the others (u32 length, bytes), but
// scrambled code may hold zero bytes (a "Z" scrambles to zero), so it is
// written and read by its length, never up to a zero.
void write_code_field(GrStreamFile& stream, const GrString& scrambled) {
  stream.write_u32(static_cast<uint32_t>(scrambled.length()));
  stream.write_bytes(scrambled.c_str(), scrambled.length());
}

GrString read_code_field(GrStreamFile& stream) { return pl_read_counted(stream, stream.read_u32()); }

}  // namespace

// The order of the fields must match read_stream, which has only the version key to tell the forms
// apart.
void PlScriptText::write_stream(const char* owner, GrStreamFile& stream) {
  stream.write_string(owner);
  stream.write_string(PL_VERSION_KEY);
  char version[16];
  snprintf(version, sizeof version, "%#x", PL_TEXT_VERSION);
  stream.write_string(version);
  stream.write_string(drawing_name.c_str());
  stream.write_string(object_name.c_str());
  // This trims the record's own code, not the copy, so the code in memory also loses its outer
  // white space.
  code.trim();
  GrString scrambled = code;
  pl_scramble_text(scrambled);
  write_code_field(stream, scrambled);
}

void PlScriptText::read_stream(const char* owner, GrStreamFile& stream) {
  clear();
  GrString id;
  stream.read_string(id);
  // The comparison is exact and comes right after the clear, so a stream of another owner leaves
  // an empty record.
  if (id.compare(owner ? owner : "") != 0) gr_raise(-3, gro_msg("gro_badfile"), stream.name());
  GrString field;
  stream.read_string(field);
  bool old = true;
  // The second field decides the form: the version key means that version and drawing name follow,
  // anything else is itself the drawing name of an older file.
  if (field.compare(PL_VERSION_KEY) == 0) {
    GrString version;
    stream.read_string(version);
    old = version_is_old(version);
    GrString drawing;
    stream.read_string(drawing);
    drawing_name = drawing;
  } else {
    drawing_name = field;
  }
  GrString object;
  stream.read_string(object);
  object_name = object;
  code = read_code_field(stream);
  // Must come before the conversion, which works on plain text.
  pl_scramble_text(code);
  if (old) convert_old_text();
}

// ---- listing -------------------------------------------------------------

namespace {

GrString fill_line(const char* text, int number, const char* line) {
  const MsgArg args[2] = {msg_arg(number), msg_arg(line)};
  return pl_fill_text(text, args, 2);
}

}  // namespace

// Lines count from 1, so an error_line of 0 marks none. Empty lines are numbered too, but a final
// line feed starts no further line: "a\n\nb\n" lists 1 to 3.
void PlScriptText::write_listing(GrTextFile& report, int error_line) const {
  report.write_line(gro_msg("plr_sourcecode"));
  const char* s = code.c_str();
  int n = code.length(), start = 0, number = 1;
  while (start < n) {
    const char* nl = static_cast<const char*>(memchr(s + start, '\n', static_cast<size_t>(n - start)));
    // Unlike in export_text, the line feed is left out here and skipped when start moves on.
    int end = nl ? static_cast<int>(nl - s) : n;
    GrString line = code.mid(start, end - start);
    const char* key = number == error_line ? "plr_sourcelineerr" : "plr_sourceline";
    report.write_line(fill_line(gro_msg(key), number, line.c_str()).c_str());
    number++;
    start = nl ? end + 1 : n;
  }
}
