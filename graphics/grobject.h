// The drawing library's root class and its text class.
//
// GrObject gives every library object a virtual destructor (its destroy)
// and a virtual clone, through which the containers own, copy and delete
// items of any class. The default clone raises -2 with "gro_nomem": a class
// that cannot be copied says so by keeping it.
//
// Memory: every library object and buffer comes from gr_malloc, which raises
// -2 "gro_nomem" when memory runs out, so a std::bad_alloc never reaches a
// guarded entry point (where it would end the process).
//
// GrString is a counted, always zero-terminated byte string.
// Invariants: text is never null; text[length] == 0; 0 <= length <=
// capacity; capacity == 0 exactly when text is the shared empty text (one
// writable zero byte, never freed, never given anything but a zero). Growth
// is exact: a buffer is allocated at the size asked for, with no spare room.
// A length or capacity that would pass INT32_MAX raises "gro_nomem" instead
// of wrapping into a short buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/grerror.h"

// malloc that raises -2 "gro_nomem" instead of answering null (n of 0 is
// taken as 1). Freed with free().
void* gr_malloc(size_t n);

class GrObject {
 public:
  GrObject() = default;
  virtual ~GrObject() = default;
  // A new object of the same class and contents, owned by the caller. The
  // default raises -2 "gro_nomem".
  virtual GrObject* clone() const;

  // Library objects come from gr_malloc.
  static void* operator new(size_t n) { return gr_malloc(n); }
  static void operator delete(void* p) noexcept;
};

// One argument of GrString::format with its kind, so that every conversion
// is checked against what it is given.
enum GrFmtKind { GR_FMT_INT, GR_FMT_UINT, GR_FMT_DOUBLE, GR_FMT_TEXT, GR_FMT_PTR, GR_FMT_COUNT };

struct GrFmtArg {
  GrFmtKind kind;
  union {
    long long i;
    unsigned long long u;
    double d;
    const char* s;
    const void* p;
    int* n;
  };
};

class GrString;

inline GrFmtArg gr_fmt_arg(int v) { GrFmtArg a; a.kind = GR_FMT_INT; a.i = v; return a; }
inline GrFmtArg gr_fmt_arg(char v) { GrFmtArg a; a.kind = GR_FMT_INT; a.i = v; return a; }
inline GrFmtArg gr_fmt_arg(long v) { GrFmtArg a; a.kind = GR_FMT_INT; a.i = v; return a; }
inline GrFmtArg gr_fmt_arg(long long v) { GrFmtArg a; a.kind = GR_FMT_INT; a.i = v; return a; }
inline GrFmtArg gr_fmt_arg(unsigned v) { GrFmtArg a; a.kind = GR_FMT_UINT; a.u = v; return a; }
inline GrFmtArg gr_fmt_arg(unsigned long v) { GrFmtArg a; a.kind = GR_FMT_UINT; a.u = v; return a; }
inline GrFmtArg gr_fmt_arg(unsigned long long v) { GrFmtArg a; a.kind = GR_FMT_UINT; a.u = v; return a; }
inline GrFmtArg gr_fmt_arg(double v) { GrFmtArg a; a.kind = GR_FMT_DOUBLE; a.d = v; return a; }
inline GrFmtArg gr_fmt_arg(const char* v) { GrFmtArg a; a.kind = GR_FMT_TEXT; a.s = v; return a; }
inline GrFmtArg gr_fmt_arg(const void* v) { GrFmtArg a; a.kind = GR_FMT_PTR; a.p = v; return a; }
inline GrFmtArg gr_fmt_arg(int* v) { GrFmtArg a; a.kind = GR_FMT_COUNT; a.n = v; return a; }
GrFmtArg gr_fmt_arg(const GrString& v);

// The length bound of formatting `format` with `args` (see GrString::format):
// 0 and the bound in *bound, or -4 for a bad format string or an argument
// that does not fit its conversion. A bound past INT32_MAX is given as it is;
// the caller decides.
int gr_format_bound(const char* format, const GrFmtArg* args, int nargs, long long* bound);

class GrString : public GrObject {
 public:
  GrString();
  GrString(const GrString& other);
  GrString(GrString&& other) noexcept;
  GrString(char c, int count);            // count copies of c
  explicit GrString(int capacity);        // empty, zero-filled buffer of capacity
  GrString(const void* bytes, int n);     // n bytes (null: empty)
  static GrString from_cstr(const char* text);
  ~GrString() override;
  GrObject* clone() const override;

  // Storage.
  void clear();
  char* detach();                 // the buffer (caller frees), or null when empty
  char* reserve(int n);
  char* buffer(int n);
  void set_length(int n);
  void shrink();

  // Access.
  const char* c_str() const { return text_; }
  int length() const { return length_; }
  int capacity() const { return capacity_; }
  int is_empty() const { return length_ == 0; }
  char get_at(int index) const;
  char operator[](int index) const { return get_at(index); }
  void set_at(int index, char c);

  // Assignment.
  GrString& assign(const GrString& other);
  GrString& assign_cstr(const char* text);
  GrString& assign_char(char c);
  GrString& assign_bytes(const void* bytes, int n);
  GrString& operator=(const GrString& other) { return assign(other); }
  GrString& operator=(const char* text) { return assign_cstr(text); }

  // Appending.
  GrString& append(const GrString& other);
  GrString& append_cstr(const char* text);
  GrString& append_char(char c);
  GrString& append_bytes(const void* bytes, int n);
  GrString& operator+=(const GrString& other) { return append(other); }
  GrString& operator+=(const char* text) { return append_cstr(text); }
  GrString& operator+=(char c) { return append_char(c); }

  // Substrings.
  GrString mid(int pos, int count) const;
  GrString left(int n) const;
  GrString right(int n) const;
  GrString span_including(const char* set) const;
  GrString span_excluding(const char* set) const;

  // Searches: a position or -1.
  int find_nth_char(char c, int n) const;
  int find_last_char(char c) const;
  int find_any(const char* set) const;
  int find(const char* text) const;

  // Comparisons with a zero-terminated text (-1 for null).
  int compare(const char* text) const;
  int compare_n(const char* text, int n) const;
  int compare_nocase(const char* text) const;
  int compare_n_nocase(const char* text, int n) const;

  // Edits in place.
  void to_lower();
  void to_upper();
  void trim();
  void replace_all(const char* from, const char* to);
  void replace_all_nocase(const char* from, const char* to);
  GrString split_next(const char* separators);
  void pad_center(int width, char left_fill, char right_fill);

  // Replaces the string by the printf-style formatting of the arguments.
  // The bound of the result is computed first; a bad format string or an
  // argument of the wrong kind raises -4 "gro_invfmtstring", a result longer
  // than the bound -5 "gro_invstrtoobig"; nothing is ever written past it.
  template <typename... A>
  void format(const char* fmt, A... args) {
    const GrFmtArg list[sizeof...(A) + 1] = {gr_fmt_arg(args)..., gr_fmt_arg(0)};
    format_args(fmt, list, static_cast<int>(sizeof...(A)));
  }
  void format_args(const char* fmt, const GrFmtArg* args, int nargs);

 private:
  void release();
  void assign_raw(const char* bytes, int n);
  void append_raw(const char* bytes, long long n);
  void replace_impl(const char* from, const char* to, bool nocase);

  char* text_;
  int32_t length_;
  int32_t capacity_;
};

// Concatenation: new strings.
GrString operator+(const GrString& a, const GrString& b);
GrString operator+(const GrString& a, const char* b);
GrString operator+(const char* a, const GrString& b);
GrString operator+(const GrString& a, char c);
GrString operator+(char c, const GrString& b);

// Case-sensitive comparison operators (byte-wise, as strcmp).
bool operator==(const GrString& a, const GrString& b);
bool operator!=(const GrString& a, const GrString& b);
bool operator<(const GrString& a, const GrString& b);
bool operator>(const GrString& a, const GrString& b);
bool operator<=(const GrString& a, const GrString& b);
bool operator>=(const GrString& a, const GrString& b);
bool operator==(const GrString& a, const char* b);
bool operator!=(const GrString& a, const char* b);
bool operator<(const GrString& a, const char* b);
bool operator>(const GrString& a, const char* b);
bool operator<=(const GrString& a, const char* b);
bool operator>=(const GrString& a, const char* b);
bool operator==(const char* a, const GrString& b);
bool operator!=(const char* a, const GrString& b);
bool operator<(const char* a, const GrString& b);
bool operator>(const char* a, const GrString& b);
bool operator<=(const char* a, const GrString& b);
bool operator>=(const char* a, const GrString& b);

// A heap copy of text (null gives null); raises "gro_nomem". Freed by free().
char* gr_strdup(const char* text);

// Frees every entry up to the null one, then the array (null: nothing).
void gr_free_strv(char** strv);
