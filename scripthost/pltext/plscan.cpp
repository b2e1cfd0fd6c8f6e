// Scanning of script code: character classes, the identifier scanner and
// the conversion of old script text.
//
// Identifier scanner states (one character per step):
//   code --letter . \--> ident --other char--> code (callback; "REM": line comment)
//   code --"--> string --" not doubled--> code
//   code --'--> line comment --line end--> code
//   code --/*--> block comment --*/--> code
// The character that ends an identifier is not looked at again, so a quote
// right behind an identifier starts no string. The end of the text ends
// every state.
#include <cctype>
#include <cstring>

#include "scripthost/pltext/plnames.h"
#include "scripthost/pltext/pltext.h"

namespace {

bool ascii_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_white(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool is_suffix(char c) { return c != '\0' && strchr("$%&#", c) != nullptr; }

bool equal3_nocase(const char* s, const char* word) {
  for (int i = 0; i < 3; ++i)
    if (s[i] == '\0' || toupper(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return true;
}

enum ScanState { SCAN_CODE, SCAN_IDENT, SCAN_STRING, SCAN_LINE_COMMENT, SCAN_BLOCK_COMMENT };

}  // namespace

int pl_is_ident_char(int c, int first) {
  if (ascii_letter(c) || c == '.' || c == '\\') return 1;
  if (first) return 0;
  return ascii_digit(c) || c == '_' || c == '!';
}

void pl_scan_identifiers(const char* text, PlIdentCallback callback, void* context) {
  if (text == nullptr) return;
  GrString ident;
  ident.reserve(256);  // identifiers are short: appending stays in place
  int start = 0;
  ScanState state = SCAN_CODE;
  for (int i = 0;;) {
    char c = text[i];
    switch (state) {
      case SCAN_CODE:
        if (c == '\0') return;
        if (pl_is_ident_char(static_cast<unsigned char>(c), 1)) {
          ident.assign_char(c);
          start = i;
          state = SCAN_IDENT;
        } else if (c == '"') {
          state = SCAN_STRING;
        } else if (c == '\'') {
          state = SCAN_LINE_COMMENT;
        } else if (c == '/' && text[i + 1] == '*') {
          state = SCAN_BLOCK_COMMENT;
          i++;
        }
        i++;
        break;
      case SCAN_IDENT:
        if (c != '\0' && pl_is_ident_char(static_cast<unsigned char>(c), 0)) {
          ident.append_char(c);
          i++;
          break;
        }
        if (ident.compare_nocase("REM") == 0) {
          // A REM that ends its line comments nothing further: the line
          // end closes the comment here, not the next line.
          state = (c == '\n') ? SCAN_CODE : SCAN_LINE_COMMENT;
        } else {
          if (callback) callback(context, ident.c_str(), start);
          state = SCAN_CODE;
        }
        if (c == '\0') return;
        i++;  // the ending character is not looked at again
        break;
      case SCAN_STRING:
        if (c == '\0') return;
        if (c == '"') {
          if (text[i + 1] == '"') {
            i += 2;
            break;
          }
          state = SCAN_CODE;
        }
        i++;
        break;
      case SCAN_LINE_COMMENT:
        if (c == '\0') return;
        if (c == '\n') state = SCAN_CODE;
        i++;
        break;
      case SCAN_BLOCK_COMMENT:
        if (c == '\0') return;
        if (c == '*' && text[i + 1] == '/') {
          state = SCAN_CODE;
          i++;
        }
        i++;
        break;
    }
  }
}

int pl_suffix_before_as(const char* text, int position) {
  if (text == nullptr || position < 0) return 0;
  if (!is_suffix(text[position])) return 0;
  int depth = 0;
  for (const char* p = text + position + 1; *p != '\0'; ++p) {
    if (*p == '(') {
      depth++;
    } else if (*p == ')') {
      depth--;
    } else if (depth == 0 && !is_white(*p)) {
      return toupper(static_cast<unsigned char>(p[0])) == 'A' &&
             toupper(static_cast<unsigned char>(p[1])) == 'S' && p[2] != '\0' && is_white(p[2]);
    }
  }
  return 0;
}

// Old script texts named their message variable msg and wrote type suffixes
// in declarations (Dim a$ As String); both are rewritten in code, never in
// strings, comments, member accesses or brace blocks.
void PlScriptText::convert_old_text() {
  const char* s = code.c_str();
  int msgs = 0;
  for (const char* p = s; *p != '\0'; ++p) msgs += equal3_nocase(p, "MSG");
  if (msgs == 0 && code.find_any("!$%&#") < 0) return;

  enum { CODE, IDENT, STRING, LINE_COMMENT, BLOCK_COMMENT, BRACE } state = CODE;
  GrString out;
  // Room for the whole result at once (each msg grows by 6 characters), so
  // appending never reallocates.
  out.reserve(code.length() + 6 * msgs + 1);
  int n = code.length();
  for (int i = 0; i < n;) {
    char c = s[i];
    switch (state) {
      case CODE:
        if (pl_is_ident_char(static_cast<unsigned char>(c), 1)) {
          unsigned char after = static_cast<unsigned char>(i + 3 <= n ? s[i + 3] : '\0');
          bool word_ends = i + 3 <= n && !(after != '\0' && pl_is_ident_char(after, 0));
          if (word_ends && equal3_nocase(s + i, "MSG")) {
            out.append_cstr("QLT650msg");
            i += 3;
          } else if (word_ends && equal3_nocase(s + i, "REM")) {
            out.append_bytes(s + i, 3);
            i += 3;
            state = LINE_COMMENT;
          } else {
            out.append_char(c);
            i++;
            state = IDENT;
          }
          break;
        }
        out.append_char(c);
        if (c == '"') {
          state = STRING;
        } else if (c == '\'') {
          state = LINE_COMMENT;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
          out.append_char('*');
          i++;
          state = BLOCK_COMMENT;
        } else if (c == '{') {
          state = BRACE;
        }
        i++;
        break;
      case IDENT:
        if (pl_is_ident_char(static_cast<unsigned char>(c), 0)) {
          out.append_char(c);
        } else {
          // The ending character is consumed here: it starts nothing.
          if (!(is_suffix(c) && pl_suffix_before_as(s, i))) out.append_char(c);
          state = CODE;
        }
        i++;
        break;
      case STRING:
        out.append_char(c);
        if (c == '"') {
          if (i + 1 < n && s[i + 1] == '"') {
            out.append_char('"');
            i++;
          } else {
            state = CODE;
          }
        }
        i++;
        break;
      case LINE_COMMENT:
        out.append_char(c);
        if (c == '\n') state = CODE;
        i++;
        break;
      case BLOCK_COMMENT:
        out.append_char(c);
        if (c == '*' && i + 1 < n && s[i + 1] == '/') {
          out.append_char('/');
          i++;
          state = CODE;
        }
        i++;
        break;
      case BRACE:
        out.append_char(c);
        if (c == '}') state = CODE;
        i++;
        break;
    }
  }
  code = out;
}
