// The root class, allocation and the text class (see grobject.h). The
// formatter lives in grformat.cpp.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "graphics/grobject.h"

namespace {

// The shared empty text: one writable zero byte, never freed.
char g_empty[1] = {0};

// A length or capacity beyond the signed 32-bit range cannot be held: it is
// reported as memory running out, never wrapped into a short buffer.
int checked_size(long long n) {
  // The test is made in long long, before the cast, so a length of 2147483648 is refused instead
  // of turning negative.
  if (n > INT32_MAX) gr_raise_nomem();
  return static_cast<int>(n);
}

// Capacities count characters only; the extra byte here is for the closing zero. The new bytes are
// not initialised, so the caller has to write text and terminator before the buffer is read.
char* new_buffer(int n) { return static_cast<char*>(gr_malloc(static_cast<size_t>(n) + 1)); }

// strchr also matches the terminator of the set when asked for a zero, so a zero byte is ruled out
// first and never counts as a member.
bool in_set(const char* set, char c) { return c != '\0' && strchr(set, c) != nullptr; }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// toupper is undefined for negative values, which a plain char above 127 can be; the cast keeps
// the argument in range.
char upper(char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); }

int byte_compare(const char* a, const char* b) { return strcmp(a, b); }

}  // namespace

void* gr_malloc(size_t n) {
  // malloc(0) may answer null without being out of memory. Asking for at least one byte makes null
  // mean failure alone.
  void* p = malloc(n ? n : 1);
  if (!p) gr_raise_nomem();
  return p;
}

// Object storage goes back through free, so it has to come from the malloc family.
void GrObject::operator delete(void* p) noexcept { free(p); }

// The root class cannot copy an object whose type it does not know, so it raises; a class that is
// to be cloned overrides this, as GrString does.
GrObject* GrObject::clone() const { gr_raise_nomem(); }

// Null gives null, not an empty text. The caller owns the copy and gives it back with free.
char* gr_strdup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  char* p = static_cast<char*>(gr_malloc(n + 1));
  memcpy(p, text, n + 1);
  return p;
}

// The array has to end with a null pointer, which stops the loop; the strings and the array itself
// are separate malloc blocks.
void gr_free_strv(char** strv) {
  if (!strv) return;
  for (char** p = strv; *p; ++p) free(*p);
  free(strv);
}

GrFmtArg gr_fmt_arg(const GrString& v) { return gr_fmt_arg(v.c_str()); }

// ---- Construction and storage -----------------------------------------------

GrString::GrString() : text_(g_empty), length_(0), capacity_(0) {}

// Delegating to the empty constructor first gives assign_raw valid fields to work on. The copy
// gets a capacity equal to the length, whatever spare room the source has.
GrString::GrString(const GrString& other) : GrString() {
  assign_raw(other.text_, other.length_);
}

GrString::GrString(GrString&& other) noexcept
    : text_(other.text_), length_(other.length_), capacity_(other.capacity_) {
  // The source goes back to the shared empty text; otherwise both destructors would free the same
  // buffer.
  other.text_ = g_empty;
  other.length_ = 0;
  other.capacity_ = 0;
}

GrString::GrString(char c, int count) : GrString() {
  if (count < 1) return;
  text_ = new_buffer(count);
  capacity_ = count;
  memset(text_, c, static_cast<size_t>(count));
  length_ = count;
  text_[count] = '\0';
}

// Reserves room but leaves the length at 0. The whole buffer is zeroed, so text written through a
// pointer is already terminated when set_length(-1) measures it.
GrString::GrString(int capacity) : GrString() {
  if (capacity < 1) return;
  text_ = new_buffer(capacity);
  memset(text_, 0, static_cast<size_t>(capacity) + 1);
  capacity_ = capacity;
}

GrString::GrString(const void* bytes, int n) : GrString() {
  if (bytes && n > 0) assign_raw(static_cast<const char*>(bytes), n);
}

GrString GrString::from_cstr(const char* text) {
  GrString s;
  // from_cstr and assign_cstr measure with strlen and pass the result through checked_size,
  // because lengths are held as int.
  if (text) s.assign_raw(text, checked_size(static_cast<long long>(strlen(text))));
  return s;
}

GrString::~GrString() { release(); }

GrObject* GrString::clone() const { return new GrString(*this); }

void GrString::release() {
  // The shared empty text is static storage and must not reach free; each place that replaces a
  // buffer makes this test or has already ruled that case out.
  if (text_ != g_empty) free(text_);
  text_ = g_empty;
  length_ = 0;
  capacity_ = 0;
}

void GrString::clear() { release(); }

// Hands the malloc buffer to the caller, who must free it, and leaves this text empty. An empty
// text answers null, and a buffer it had reserved is freed here.
char* GrString::detach() {
  if (length_ == 0) {
    release();
    return nullptr;
  }
  char* p = text_;
  text_ = g_empty;
  length_ = 0;
  capacity_ = 0;
  return p;
}

char* GrString::reserve(int n) {
  if (n <= capacity_) return text_;
  char* p = new_buffer(n);
  // The length does not change, and the copied byte after it is the terminator. Pointers taken
  // into the old buffer are invalid once it has been replaced.
  memcpy(p, text_, static_cast<size_t>(length_) + 1);
  if (text_ != g_empty) free(text_);
  text_ = p;
  capacity_ = n;
  return text_;
}

// Sets the length to n before the caller has filled the bytes; those past the old text may hold
// anything. With n of 0 the answer can be the shared empty byte, which must not be written to.
char* GrString::buffer(int n) {
  if (n < 0) return text_;
  reserve(n);
  length_ = n;
  text_[n] = '\0';
  return text_;
}

void GrString::set_length(int n) {
  // -1 measures what was written through a raw pointer: "abc" in a buffer of capacity 10 gives 3.
  // Without a zero in the first capacity_ bytes the whole capacity counts.
  if (n == -1) n = static_cast<int>(strnlen(text_, static_cast<size_t>(capacity_)));
  if (n < 0) n = 0;
  // Clamping keeps the terminator below inside the buffer, which has capacity_ + 1 bytes.
  if (n > capacity_) n = capacity_;
  length_ = n;
  text_[n] = '\0';
}

void GrString::shrink() {
  if (length_ >= capacity_) return;
  if (length_ == 0) {
    release();
    return;
  }
  char* p = new_buffer(length_);
  memcpy(p, text_, static_cast<size_t>(length_) + 1);
  // No test for the shared empty text is needed: length_ is above 0 here, so the text lies in a
  // buffer of its own.
  free(text_);
  text_ = p;
  capacity_ = length_;
}

// ---- Access -----------------------------------------------------------------

char GrString::get_at(int index) const {
  // An index outside the text, length_ included, reads as 0 instead of raising.
  if (index < 0 || index >= length_) return 0;
  return text_[index];
}

void GrString::set_at(int index, char c) {
  if (index < 0 || index >= length_) return;
  // Storing a zero does not shorten length_, but the functions built on strcmp and strstr then see
  // the text end there.
  text_[index] = c;
}

// ---- Assignment and appending ----------------------------------------------

// Copies n bytes in: a buffer that is too small is replaced by one of
// exactly n characters; a larger one is reused and never shrinks. The source
// may lie inside the current text.
void GrString::assign_raw(const char* bytes, int n) {
  if (n <= 0) {
    // Emptying keeps the buffer for reuse. At capacity 0 the length is already 0 and there is
    // nothing to write.
    if (capacity_ > 0) {
      length_ = 0;
      text_[0] = '\0';
    }
    return;
  }
  if (capacity_ < n) {
    char* p = new_buffer(n);
    // The copy comes before the free because bytes may point into the old buffer; memmove below
    // covers the same case when the buffer is reused.
    memcpy(p, bytes, static_cast<size_t>(n));
    if (text_ != g_empty) free(text_);
    text_ = p;
    capacity_ = n;
  } else {
    memmove(text_, bytes, static_cast<size_t>(n));
  }
  length_ = n;
  text_[n] = '\0';
}

GrString& GrString::assign(const GrString& other) {
  if (&other != this) assign_raw(other.text_, other.length_);
  return *this;
}

GrString& GrString::assign_cstr(const char* text) {
  // Null releases the buffer, while an empty string goes through assign_raw and keeps it.
  if (!text) {
    clear();
    return *this;
  }
  assign_raw(text, checked_size(static_cast<long long>(strlen(text))));
  return *this;
}

GrString& GrString::assign_char(char c) {
  // Drops the old buffer first, so the text ends up with a capacity of exactly one character.
  clear();
  assign_raw(&c, 1);
  return *this;
}

GrString& GrString::assign_bytes(const void* bytes, int n) {
  // Null or no bytes empties the text but keeps its buffer, unlike assign_cstr with null.
  if (!bytes || n <= 0) {
    assign_raw(nullptr, 0);
    return *this;
  }
  assign_raw(static_cast<const char*>(bytes), n);
  return *this;
}

// Appends n bytes: past the capacity a new buffer of exactly length + n
// characters takes old and new text. The source may lie inside the text.
void GrString::append_raw(const char* bytes, long long n) {
  if (n <= 0) return;
  // The sum is made in long long so that an overflow is seen: 2147483647 + 1 raises instead of
  // wrapping. Growth is exact, so a loop of single appends allocates each time unless reserve was
  // called before it.
  int total = checked_size(static_cast<long long>(length_) + n);
  if (total > capacity_) {
    char* p = new_buffer(total);
    memcpy(p, text_, static_cast<size_t>(length_));
    memcpy(p + length_, bytes, static_cast<size_t>(n));
    if (text_ != g_empty) free(text_);
    text_ = p;
    capacity_ = total;
  } else {
    memmove(text_ + length_, bytes, static_cast<size_t>(n));
  }
  length_ = total;
  text_[total] = '\0';
}

GrString& GrString::append(const GrString& other) {
  // Appending a text to itself works, since the length is passed by value and the old buffer is
  // freed after both copies: "ab" becomes "abab".
  append_raw(other.text_, other.length_);
  return *this;
}

GrString& GrString::append_cstr(const char* text) {
  if (text) append_raw(text, static_cast<long long>(strlen(text)));
  return *this;
}

GrString& GrString::append_char(char c) {
  append_raw(&c, 1);
  return *this;
}

GrString& GrString::append_bytes(const void* bytes, int n) {
  if (bytes) append_raw(static_cast<const char*>(bytes), n);
  return *this;
}

GrString operator+(const GrString& a, const GrString& b) {
  GrString s(a);
  s.append(b);
  return s;
}

GrString operator+(const GrString& a, const char* b) {
  GrString s(a);
  s.append_cstr(b);
  return s;
}

GrString operator+(const char* a, const GrString& b) {
  // A null left text counts as empty.
  GrString s = GrString::from_cstr(a);
  s.append(b);
  return s;
}

GrString operator+(const GrString& a, char c) {
  GrString s(a);
  s.append_char(c);
  return s;
}

GrString operator+(char c, const GrString& b) {
  GrString s(&c, 1);
  s.append(b);
  return s;
}

// ---- Substrings and searches ------------------------------------------------

GrString GrString::mid(int pos, int count) const {
  if (pos < 0 || pos >= length_) return GrString();
  int rest = length_ - pos;
  // A negative count means the rest of the text, and a larger one is cut: "abcdef" with pos 4 and
  // count 5 has rest 2 and gives "ef".
  if (count < 0 || count > rest) count = rest;
  return GrString(text_ + pos, count);
}

GrString GrString::left(int n) const {
  if (n <= 0) return GrString();
  return GrString(text_, n < length_ ? n : length_);
}

GrString GrString::right(int n) const {
  if (n <= 0) return GrString();
  // k is cut to the length so that the start never falls before the text.
  int k = n < length_ ? n : length_;
  return GrString(text_ + length_ - k, k);
}

// Gives the leading run of characters in the set: "112ab" with "12" gives "112". A zero byte
// inside the text ends this run but not that of span_excluding.
GrString GrString::span_including(const char* set) const {
  if (!set) return GrString();
  int n = 0;
  while (n < length_ && in_set(set, text_[n])) n++;
  return GrString(text_, n);
}

GrString GrString::span_excluding(const char* set) const {
  if (!set) return GrString();
  int n = 0;
  while (n < length_ && !in_set(set, text_[n])) n++;
  return GrString(text_, n);
}

int GrString::find_nth_char(char c, int n) const {
  // n counts from 1, and --n runs only on a match: in "a.b.c" the second '.' is at index 3.
  if (n < 1) return -1;
  for (int i = 0; i < length_; ++i)
    if (text_[i] == c && --n == 0) return i;
  return -1;
}

int GrString::find_last_char(char c) const {
  for (int i = length_ - 1; i >= 0; --i)
    if (text_[i] == c) return i;
  return -1;
}

int GrString::find_any(const char* set) const {
  if (!set) return -1;
  for (int i = 0; i < length_; ++i)
    if (in_set(set, text_[i])) return i;
  return -1;
}

int GrString::find(const char* text) const {
  if (!text) return -1;
  // strstr stops at the first zero byte, so text behind an embedded zero is not found. An empty
  // search text is found at 0.
  const char* p = strstr(text_, text);
  return p ? static_cast<int>(p - text_) : -1;
}

// ---- Comparisons ------------------------------------------------------------

int GrString::compare(const char* text) const { return text ? strcmp(text_, text) : -1; }

int GrString::compare_n(const char* text, int n) const {
  if (!text) return -1;
  // A count of 0 or less compares equal here, whereas compare_n_nocase answers -1 for a negative
  // one.
  if (n <= 0) return 0;
  return strncmp(text_, text, static_cast<size_t>(n));
}

// Walks while neither text has ended and the upper-case forms agree; the
// difference of the characters as written where it stopped.
int GrString::compare_nocase(const char* text) const {
  if (!text) return -1;
  const unsigned char* a = reinterpret_cast<const unsigned char*>(text_);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(text);
  while (*a && *b && toupper(*a) == toupper(*b)) {
    a++;
    b++;
  }
  // Zero means equal apart from case, but the sign follows the bytes as written: "abc" against
  // "ABD" stops at 'c' and 'D' and gives 99 - 68 = 31.
  return *a - *b;
}

int GrString::compare_n_nocase(const char* text, int n) const {
  if (!text || n < 0) return -1;
  const unsigned char* a = reinterpret_cast<const unsigned char*>(text_);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(text);
  for (int k = 0; k < n; ++k) {
    // Also ends the walk when both texts finish before n characters, where the difference is 0 and
    // they count as equal.
    if (!*a || !*b || toupper(*a) != toupper(*b)) return *a - *b;
    a++;
    b++;
  }
  return 0;
}

// Defines the six comparison operators for one pair of operand types. EXPR_A and EXPR_B use the
// parameter names a and b from the macro body. The order is that of strcmp, so it ends at the
// first zero byte.
#define GR_STRING_OPS(A, B, EXPR_A, EXPR_B)                                              \
  bool operator==(A a, B b) { return byte_compare(EXPR_A, EXPR_B) == 0; }                \
  bool operator!=(A a, B b) { return byte_compare(EXPR_A, EXPR_B) != 0; }                \
  bool operator<(A a, B b) { return byte_compare(EXPR_A, EXPR_B) < 0; }                  \
  bool operator>(A a, B b) { return byte_compare(EXPR_A, EXPR_B) > 0; }                  \
  bool operator<=(A a, B b) { return byte_compare(EXPR_A, EXPR_B) <= 0; }                \
  bool operator>=(A a, B b) { return byte_compare(EXPR_A, EXPR_B) >= 0; }

// A null text compares as the empty text.
GR_STRING_OPS(const GrString&, const GrString&, a.c_str(), b.c_str())
GR_STRING_OPS(const GrString&, const char*, a.c_str(), b ? b : "")
GR_STRING_OPS(const char*, const GrString&, a ? a : "", b.c_str())
#undef GR_STRING_OPS

// ---- Edits in place ---------------------------------------------------------

void GrString::to_lower() {
  for (int i = 0; i < length_; ++i)
    text_[i] = static_cast<char>(tolower(static_cast<unsigned char>(text_[i])));
}

void GrString::to_upper() {
  for (int i = 0; i < length_; ++i) text_[i] = upper(text_[i]);
}

void GrString::trim() {
  int start = 0;
  while (start < length_ && is_space(text_[start])) start++;
  int end = length_;
  while (end > start && is_space(text_[end - 1])) end--;
  if (start == 0 && end == length_) return;
  // The buffer stays allocated (the shared empty text never changes).
  int n = end - start;
  // The ranges can overlap, hence memmove. "  ab " has start 2 and end 4, so two characters move
  // to the front; a text of spaces only gives n = 0.
  memmove(text_, text_ + start, static_cast<size_t>(n));
  length_ = n;
  text_[n] = '\0';
}

void GrString::replace_impl(const char* from, const char* to, bool nocase) {
  // An empty search text would match everywhere without moving i forward, so the loop would not
  // end.
  if (!from || !*from) return;
  size_t from_len = strlen(from);
  size_t to_len = to ? strlen(to) : 0;
  // The result is built apart and text_ stays untouched until the end, so from and to may lie
  // inside this text. Inserted text is not searched again: replacing "a" by "aa" in "aba" gives
  // "aabaa".
  GrString out;
  int i = 0;
  while (i < length_) {
    // Requiring from_len characters to be left keeps the index below inside the text.
    bool hit = static_cast<size_t>(length_ - i) >= from_len;
    for (size_t k = 0; hit && k < from_len; ++k) {
      char a = text_[i + static_cast<int>(k)];
      hit = nocase ? upper(a) == upper(from[k]) : a == from[k];
    }
    if (hit) {
      // A null replacement has length 0, and append_raw returns before reading it, so the match is
      // simply deleted.
      out.append_raw(to, static_cast<long long>(to_len));
      i += static_cast<int>(from_len);
    } else {
      out.append_raw(text_ + i, 1);
      i++;
    }
  }
  assign_raw(out.text_, out.length_);
}

void GrString::replace_all(const char* from, const char* to) { replace_impl(from, to, false); }

void GrString::replace_all_nocase(const char* from, const char* to) {
  replace_impl(from, to, true);
}

GrString GrString::split_next(const char* separators) {
  const char* seps = separators ? separators : "";
  int i = 0;
  while (i < length_ && !in_set(seps, text_[i])) i++;
  // Without a separator the whole text is the last piece, and this text is left empty with its
  // buffer freed.
  if (i == length_) {
    GrString all(*this);
    clear();
    return all;
  }
  GrString head(text_, i);
  // A run of separators counts as one: "a,,b" gives "a" and leaves "b". A leading separator gives
  // an empty piece, so callers should test the remaining text for the end, not the piece.
  int j = i;
  while (j < length_ && in_set(seps, text_[j])) j++;
  int n = length_ - j;
  memmove(text_, text_ + j, static_cast<size_t>(n));
  length_ = n;
  text_[n] = '\0';
  return head;
}

void GrString::pad_center(int width, char left_fill, char right_fill) {
  if (length_ >= width) return;
  int d = width - length_;
  int front = d / 2;
  // An odd remainder goes to the back: length 4 and width 7 give d = 3, front 1, back 2. A
  // right_fill of 0 adds no back, so the result is then shorter than width.
  int back = right_fill ? d - front : 0;
  int total = length_ + front + back;
  char* p = new_buffer(total);
  memset(p, left_fill, static_cast<size_t>(front));
  memcpy(p + front, text_, static_cast<size_t>(length_));
  memset(p + front + length_, right_fill, static_cast<size_t>(back));
  p[total] = '\0';
  // Releasing comes after the copy, which reads the old text, and before the new fields are set,
  // because release resets all three.
  release();
  text_ = p;
  length_ = total;
  capacity_ = total;
}
