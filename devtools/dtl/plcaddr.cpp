// PLC address grammar (see plcaddr.h): the family tables as data, the
// parser `address` with its family completions, and `dtl_address_text`.
//
// Numbers read from the text are bounded before they reach the node's
// signed 16-bit fields: a file number, element, context or bit above 32767,
// or a count outside 1..32767, makes the address invalid.
#include "devtools/dtl/plcaddr.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The index is the station's family code, so the order is fixed: 0 and 1 are PLC2 with the two
// access words, 2 and 3 both PLC3, then PLC5, PLC5250 and SLC500. PLC2 has style -1 because its
// word addresses use no file table.
const PlcFamily kPlcFamily[PLC_FAMILIES] = {
    {"PLC2", "UNPROTW", -1}, {"PLC2", "PROTW", -1},   {"PLC3", "MODIFY", STYLE_PLC3},
    {"PLC3", "MODIFY", STYLE_PLC3}, {"PLC5", "MODIFY", STYLE_PLC5},
    {"PLC5250", "MODIFY", STYLE_PLC250}, {"SLC500", "MODIFY", STYLE_SLC}};

namespace {

// Indexed by type code through plc_type_name, so a name's position is its code.
const char* const kTypeNames[PLC_TYPE_NAMES] = {"BIN", "INT2", "INT4", "BCD3", "BCD4", "UBCD",
                                                "FLT", "ASC", "DIG", "STRUCT", "ST"};

// ---- sub-element tables (entry 0 is the element) ----
#define ELEM {"", -1, 0, PT_INT2, 1}
// A named bit of word 0 that may be read but not written.
#define BIT(n, b) {n, b, 0, PT_DIG, 0}
// The same as BIT, but writes are accepted too.
#define BITW(n, b) {n, b, 0, PT_DIG, 1}
// A read-only bit in word 1 instead of word 0.
#define BIT1(n, b) {n, b, 1, PT_DIG, 0}
// A value starting at word w of the element. Its bit is -1, which tells family_add to leave the
// node's own bit alone.
#define WRD(n, w, t, wr) {n, -1, w, t, wr}

// Status bits lie at the top of word 0, with preset and accumulator in words 1 and 2. CTL names
// the whole of word 0 and is read-only.
const SubElement kTimerA[] = {ELEM, BIT("TE", 15), BIT("TT", 14), BIT("TD", 13),
                              WRD("CTL", 0, PT_INT2, 0), WRD("PRE", 1, PT_INT2, 1),
                              WRD("ACC", 2, PT_INT2, 1)};
const SubElement kCounterA[] = {ELEM, BIT("CU", 15), BIT("CD", 14), BIT("DN", 13),
                                BIT("OV", 12), BIT("UF", 11), WRD("CTL", 0, PT_INT2, 0),
                                WRD("PRE", 1, PT_INT2, 1), WRD("ACC", 2, PT_INT2, 1)};
const SubElement kTimerB5[] = {ELEM, BIT("EN", 15), BIT("TT", 14), BIT("DN", 13),
                               WRD("CTL", 0, PT_INT2, 0), WRD("PRE", 1, PT_INT2, 1),
                               WRD("ACC", 2, PT_INT2, 1)};
// Has the same bits and words as kTimerB5 but no CTL, so that name is refused for SLC500 timers.
const SubElement kTimerBSlc[] = {ELEM, BIT("EN", 15), BIT("TT", 14), BIT("DN", 13),
                                 WRD("PRE", 1, PT_INT2, 1), WRD("ACC", 2, PT_INT2, 1)};
// PRE and ACC are 32-bit values here, so they start at words 2 and 4 and the element takes 6 words
// instead of 3.
const SubElement kTimerC[] = {ELEM, BIT("EN", 15), BIT("TT", 14), BIT("DN", 13),
                              WRD("PRE", 2, PT_INT4, 1), WRD("ACC", 4, PT_INT4, 1)};
const SubElement kCounterB5[] = {ELEM, BIT("CU", 15), BIT("CD", 14), BIT("DN", 13),
                                 BIT("OV", 12), BIT("UN", 11), WRD("CTL", 0, PT_INT2, 0),
                                 WRD("PRE", 1, PT_INT2, 1), WRD("ACC", 2, PT_INT2, 1)};
const SubElement kCounterB250[] = {ELEM, BIT("CU", 15), BIT("CD", 14), BIT("DN", 13),
                                   BIT("OV", 12), BIT("UN", 11), WRD("PRE", 1, PT_INT2, 1),
                                   WRD("ACC", 2, PT_INT2, 1)};
// Adds bit 10, UA, to the counter bits of the other B tables.
const SubElement kCounterC[] = {ELEM, BIT("CU", 15), BIT("CD", 14), BIT("DN", 13),
                                BIT("OV", 12), BIT("UN", 11), BIT("UA", 10),
                                WRD("PRE", 1, PT_INT2, 1), WRD("ACC", 2, PT_INT2, 1)};
const SubElement kControlA5[] = {ELEM, BIT("EN", 15), BIT("EU", 14), BIT("DN", 13),
                                 BIT("EM", 12), BIT("ER", 11), BIT("UL", 10), BIT("IN", 9),
                                 BIT("FD", 8), WRD("CTL", 0, PT_INT2, 0),
                                 WRD("LEN", 1, PT_INT2, 1), WRD("POS", 2, PT_INT2, 1)};
const SubElement kControlASlc[] = {ELEM, BIT("EN", 15), BIT("EU", 14), BIT("DN", 13),
                                   BIT("EM", 12), BIT("ER", 11), BIT("UL", 10), BIT("IN", 9),
                                   BIT("FD", 8), WRD("LEN", 1, PT_INT2, 1),
                                   WRD("POS", 2, PT_INT2, 1)};
// FD sits at bit 11 here and moves ER, UL and IN down to 10, 9 and 8, so this table cannot be
// merged with the two kControlA tables.
const SubElement kControlB[] = {ELEM, BIT("EN", 15), BIT("WU", 14), BIT("DN", 13),
                                BIT("EM", 12), BIT("ER", 10), BIT("UL", 9), BIT("IN", 8),
                                BIT("FD", 11), WRD("LEN", 1, PT_INT2, 1),
                                WRD("POS", 2, PT_INT2, 1)};
const SubElement kSfc[] = {ELEM, BIT("SA", 15), BIT("FS", 14), BIT("LS", 13), BIT("OV", 12),
                           BIT("ER", 11), BIT("DN", 10), WRD("PRE", 1, PT_INT2, 1),
                           WRD("TIM", 2, PT_INT2, 1)};
// Words 1 to 5 are writable and word 0 holds the read-only bits, which together make up the 6
// words given in the BT row.
const SubElement kBlockTransfer[] = {
    ELEM, BIT("EN", 15), BIT("ST", 14), BIT("DN", 13), BIT("ER", 12), BIT("CO", 11),
    BIT("EW", 10), BIT("NR", 9), BIT("TO", 8), BIT("RW", 7), WRD("RLEN", 1, PT_INT2, 1),
    WRD("DLEN", 2, PT_INT2, 1), WRD("FILE", 3, PT_INT2, 1), WRD("ELEM", 4, PT_INT2, 1),
    WRD("RGS", 5, PT_INT2, 1)};
const SubElement kHiLo[] = {ELEM, WRD("HI", 0, PT_INT2, 1), WRD("LO", 1, PT_INT2, 1)};
const SubElement kStringW[] = {ELEM, WRD("LEN", 0, PT_INT2, 1), WRD("DATA", 1, PT_ASC, 1)};
// Same layout as kStringW but read-only: the PLC-5/250 table uses this one, so writes to LEN or
// DATA are refused there.
const SubElement kStringR[] = {ELEM, WRD("LEN", 0, PT_INT2, 0), WRD("DATA", 1, PT_ASC, 0)};
// Each value is a two-word float, so the offsets go up in steps of 2, from word 2 to word 48.
// Words 0 and 1 are left to the bits.
#define PID_FLOATS                                                                         \
  WRD("SP", 2, PT_FLT, 1), WRD("KP", 4, PT_FLT, 1), WRD("KI", 6, PT_FLT, 1),               \
      WRD("KD", 8, PT_FLT, 1), WRD("BIAS", 10, PT_FLT, 1), WRD("MAXS", 12, PT_FLT, 1),     \
      WRD("MINS", 14, PT_FLT, 1), WRD("DB", 16, PT_FLT, 1), WRD("SO", 18, PT_FLT, 1),      \
      WRD("MAXO", 20, PT_FLT, 1), WRD("MINO", 22, PT_FLT, 1), WRD("UPD", 24, PT_FLT, 1),   \
      WRD("PV", 26, PT_FLT, 1), WRD("ERR", 28, PT_FLT, 1), WRD("OUT", 30, PT_FLT, 1),      \
      WRD("PVH", 32, PT_FLT, 1), WRD("PVL", 34, PT_FLT, 1), WRD("DVP", 36, PT_FLT, 1),     \
      WRD("DVN", 38, PT_FLT, 1), WRD("PVDB", 40, PT_FLT, 1), WRD("DVDB", 42, PT_FLT, 1),   \
      WRD("MAXI", 44, PT_FLT, 1), WRD("MINI", 46, PT_FLT, 1), WRD("TIE", 48, PT_FLT, 1)
#define PID_WORD1_BITS                                                                     \
  BIT1("INI", 12), BIT1("SPOR", 11), BIT1("OLL", 10), BIT1("OLH", 9), BIT1("EWD", 8),      \
      BIT1("DVNA", 3), BIT1("DVPA", 2), BIT1("PVLA", 1), BIT1("PVHA", 0)
// EN, PVT, SWM and MO are writable here and read-only in kPidB; otherwise the two tables agree.
const SubElement kPidA[] = {ELEM, BITW("EN", 15), BIT("CT", 9), BIT("CL", 8), BITW("PVT", 7),
                            BIT("DO", 6), BITW("SWM", 4), BIT("CA", 2), BITW("MO", 1),
                            BIT("PE", 0), PID_WORD1_BITS, PID_FLOATS};
const SubElement kPidB[] = {ELEM, BIT("EN", 15), BIT("CT", 9), BIT("CL", 8), BIT("PVT", 7),
                            BIT("DO", 6), BIT("SWM", 4), BIT("CA", 2), BIT("MO", 1),
                            BIT("PE", 0), PID_WORD1_BITS, PID_FLOATS};
const SubElement kMessageA[] = {ELEM, BIT("NR", 9), BIT("TO", 8), BIT("EN", 7), BIT("ST", 6),
                                BIT("DN", 5), BIT("ER", 4), BIT("CO", 3), BIT("EW", 2),
                                WRD("ERR", 1, PT_INT2, 1), WRD("RLEN", 2, PT_INT2, 1),
                                WRD("DLEN", 3, PT_INT2, 1)};
// Only some bits sit where kMessageA has them: EN, ST, CO and EW agree, while DN is bit 1 instead
// of 5 and ER bit 0 instead of 4.
const SubElement kMessageB[] = {ELEM, BIT("EN", 7), BIT("ST", 6), BIT("AD", 5), BIT("AE", 4),
                                BIT("CO", 3), BIT("EW", 2), BIT("DN", 1), BIT("ER", 0),
                                WRD("ERR", 1, PT_INT2, 1), WRD("RLEN", 2, PT_INT2, 1),
                                WRD("DLEN", 3, PT_INT2, 1)};
const SubElement kAsTable[] = {ELEM, BIT("OI", 1), BIT("CF", 0), WRD("RC", 1, PT_AS_RC, 1)};

// The count comes from the array's own size, so a new entry needs no second edit. It works only on
// a real array, not on a pointer to one.
#define SUBS(t) {t, static_cast<int16_t>(sizeof t / sizeof t[0])}
const SubTable sTimerA = SUBS(kTimerA), sCounterA = SUBS(kCounterA), sTimerB5 = SUBS(kTimerB5),
               sTimerBSlc = SUBS(kTimerBSlc), sTimerC = SUBS(kTimerC),
               sCounterB5 = SUBS(kCounterB5), sCounterB250 = SUBS(kCounterB250),
               sCounterC = SUBS(kCounterC), sControlA5 = SUBS(kControlA5),
               sControlASlc = SUBS(kControlASlc), sControlB = SUBS(kControlB),
               sSfc = SUBS(kSfc), sBlockTransfer = SUBS(kBlockTransfer), sHiLo = SUBS(kHiLo),
               sStringW = SUBS(kStringW), sStringR = SUBS(kStringR), sPidA = SUBS(kPidA),
               sPidB = SUBS(kPidB), sMessageA = SUBS(kMessageA), sMessageB = SUBS(kMessageB),
               sAsTable = SUBS(kAsTable);

// ---- file-type tables ----
const FileRow kPlc3Files[] = {
    {"O", 1, -1, 1, nullptr},   {"I", 1, -1, 1, nullptr}, {"T", 0, -1, 3, &sTimerA},
    {"C", 0, -1, 3, &sCounterA}, {"N", 0, -1, 1, nullptr}, {"F", 0, -1, 2, nullptr},
    {"D", 0, -1, 1, nullptr},   {"B", 0, -1, 1, nullptr}, {"A", 0, -1, 1, nullptr},
    {"H", 0, -1, 2, nullptr},   {"S", 0, -1, 1, nullptr}};
// Each row gives the letters, whether element and bit are octal, the default file number (-1 when
// one must be written), the words of one element and its sub-elements. TagNode::file_type is the
// row's index, so it has a meaning only together with the node's style.
const FileRow kPlc5Files[] = {
    {"O", 1, 0, 1, nullptr},          {"I", 1, 1, 1, nullptr},
    {"S", 0, 2, 1, nullptr},          {"B", 0, 3, 1, nullptr},
    {"T", 0, 4, 3, &sTimerB5},        {"C", 0, 5, 3, &sCounterB5},
    {"N", 0, 7, 1, nullptr},          {"F", 0, 8, 2, nullptr},
    {"R", 0, 6, 3, &sControlA5},      {"A", 0, -1, 1, nullptr},
    {"D", 0, -1, 1, nullptr},         {"SC", 0, -1, 3, &sSfc},
    {"BT", 0, -1, 6, &sBlockTransfer}, {"TD", 1, -1, 2, &sHiLo},
    {"ST", 0, -1, 42, &sStringW},     {"PD", 0, -1, 82, &sPidA},
    {"MG", 0, -1, 56, &sMessageA}};
// The default files are all -1 here, and family_add does not look at them for this style.
const FileRow kPlc250Files[] = {
    {"O", 1, -1, 1, nullptr},     {"I", 1, -1, 1, nullptr},     {"B", 0, -1, 1, nullptr},
    {"N", 0, -1, 1, nullptr},     {"L", 0, -1, 2, nullptr},     {"F", 0, -1, 2, nullptr},
    {"T", 0, -1, 6, &sTimerC},    {"C", 0, -1, 3, &sCounterB250}, {"SD", 0, -1, 1, nullptr},
    {"S", 0, -1, 1, nullptr},     {"ST", 0, -1, 42, &sStringR}, {"PD", 0, -1, 82, &sPidB},
    {"MSG", 0, -1, 56, &sMessageB}, {"R", 0, -1, 3, &sControlB}, {"AS", 0, -1, 2, &sAsTable},
    {"IS", 1, -1, 1, nullptr}};
// The rows differ from the PLC-5 ones in number and order, so a file type taken from one table
// must not be looked up in the other.
const FileRow kSlcFiles[] = {
    {"O", 1, 0, 1, nullptr},      {"I", 1, 1, 1, nullptr},       {"S", 0, 2, 1, nullptr},
    {"B", 0, 3, 1, nullptr},      {"T", 0, 4, 3, &sTimerBSlc},   {"C", 0, 5, 3, &sCounterC},
    {"N", 0, 7, 1, nullptr},      {"F", 0, 8, 2, nullptr},       {"R", 0, 6, 3, &sControlASlc},
    {"ST", 0, -1, 42, &sStringW}, {"A", 0, -1, 1, nullptr},      {"D", 0, -1, 1, nullptr}};

#define ROWS(t) {t, static_cast<int16_t>(sizeof t / sizeof t[0])}
// Indexed by style, so the order must match STYLE_PLC3, STYLE_PLC5, STYLE_PLC250 and STYLE_SLC as
// 1 to 4. Entry 0 only fills the place before them; style_files does not hand it out.
const FileTable kStyleFiles[5] = {
    {nullptr, 0}, ROWS(kPlc3Files), ROWS(kPlc5Files), ROWS(kPlc250Files), ROWS(kSlcFiles)};

// The largest value of a signed 16-bit field, which makes the narrowing casts after these checks
// lossless.
constexpr int kMax16 = 32767;

// Leading decimal digits; 0 when there are none. False when above 32767.
bool read_dec(const char* s, int* out) {
  long v = 0;
  while (isdigit(static_cast<unsigned char>(*s))) {
    v = v * 10 + (*s++ - '0');
    // Testing after every digit stops a long digit string before `v` can overflow: it never gets
    // past 327679. On failure `*out` is left as it was.
    if (v > kMax16) return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// Marks the node and hands back -1, so that a parse step can fail in one return statement.
int invalid(TagNode* node) {
  node->style = STYLE_INVALID;
  return -1;
}

// A bit read in decimal, -1 when there is no bit text; false when too big.
bool read_bit_dec(const char* bit_text, TagNode* node) {
  if (!bit_text) {
    node->bit = -1;
    return true;
  }
  int b = 0;
  if (!read_dec(bit_text, &b)) return false;
  node->bit = static_cast<int16_t>(b);
  return true;
}

// A bit read in octal, -1 when there is no bit text; false (with the
// invalid-octal text for a digit 8 or 9) when it cannot be taken.
bool read_bit_octal(const char* bit_text, TagNode* node) {
  // Setting -1 first means that a refused text leaves the node without a bit.
  node->bit = -1;
  if (!bit_text) return true;
  const int b = octal_to_int(bit_text);
  if (b < 0) {
    printf("nodecust(address) invalid octal number: %s\n", bit_text);
    return false;
  }
  if (b > kMax16) return false;
  node->bit = static_cast<int16_t>(b);
  return true;
}

// Moves a bit above 15 into the element; false when the element overflows.
bool fold_bit(TagNode* node) {
  if (node->bit <= 15) return true;
  // The element is worked out from the undivided bit and checked before anything is stored, so a
  // failure leaves the node unchanged. Element 2 with bit 35 becomes element 4, bit 3; a missing
  // bit (-1) has already returned.
  const int e = node->element + node->bit / 16;
  if (e > kMax16) return false;
  node->element = static_cast<int16_t>(e);
  node->bit = static_cast<int16_t>(node->bit % 16);
  return true;
}

// Decimal digits of a value re-read as octal.
int reread_octal(const char* routine, int value) {
  // `address` reads digits as decimal before the file type is known. Printing the value gives
  // those digits back: 17 turns into "17" and then 15, while 18 is refused because of the 8.
  char digits[16];
  snprintf(digits, sizeof digits, "%d", value);
  const int v = octal_to_int(digits);
  if (v < 0) printf("nodecust(%s) invalid octal number: %s\n", routine, digits);
  return v;
}

// The steps shared by the family completions.
int family_add(const char* routine, const char* letters, const char* sub, TagNode* node,
               int op, const char* bit_text) {
  // The table is picked by the node's style, so the caller must have set the style before it comes
  // here.
  const FileTable* table = style_files(node->style);
  if (!table) return -1;
  int row_index = -1;
  for (int i = 0; i < table->count; ++i)
    if (strcmp(table->rows[i].letters, letters) == 0) {
      row_index = i;
      break;
    }
  if (row_index < 0) return -1;
  const FileRow& row = table->rows[row_index];
  node->file_type = static_cast<int16_t>(row_index);
  node->elem_words = row.words;
  // File number 0 stands for "none written", as read_dec gives 0 for no digits. "N:5" therefore
  // becomes file 7, while "A:5" is refused because row A has no default.
  if ((node->style == STYLE_PLC5 || node->style == STYLE_SLC) && node->file_number == 0) {
    if (row.default_file < 0) {
      printf("nodecust(%s) must specify file number\n", routine);
      return invalid(node);
    }
    node->file_number = row.default_file;
  }
  if (row.octal) {
    const int e = reread_octal(routine, node->element);
    if (e < 0) return invalid(node);
    node->element = static_cast<int16_t>(e);
    // PLC-3 is left out because read_bit_octal has already converted its bit; a second pass would
    // turn /17 from 15 into 13.
    if (node->style != STYLE_PLC3 && node->bit >= 0) {
      const int b = reread_octal(routine, node->bit);
      if (b < 0) return invalid(node);
      node->bit = static_cast<int16_t>(b);
    }
  }
  // SLC bits may count on through the file: B3/35 starts as element 0, bit 35 and ends as element
  // 2, bit 3. This runs before the sub-element lookup, so a bit set by a sub-element name is not
  // folded.
  if (node->style == STYLE_SLC && !row.octal && bit_text && !fold_bit(node)) return -1;
  if (sub) {
    if (!row.subs) {
      printf("nodecust(%s) %s files do not have sub elements\n", routine, letters);
      return invalid(node);
    }
    int found = -1;
    // The search starts at 1 because entry 0 is the element itself, and node_sub takes index 0 to
    // mean that no sub-element was named.
    for (int i = 1; i < row.subs->count; ++i)
      if (strcmp(row.subs->entries[i].name, sub) == 0) {
        found = i;
        break;
      }
    if (found < 0) {
      printf("nodecust(%s) %s not sub element of %s\n", routine, sub, letters);
      return invalid(node);
    }
    const SubElement& e = row.subs->entries[found];
    node->sub = static_cast<int16_t>(found);
    node->sub_type = e.type;
    node->word_offset = e.word;
    // A named bit supplies the bit number, so T4:0.DN gives bit 13. A word sub-element has -1 here
    // and keeps what was parsed.
    if (e.bit >= 0) node->bit = e.bit;
    // Only the two write operations are checked: a block write of T4:0.DN is refused, while
    // T4:0.PRE is accepted and both can be read.
    if ((op == OP_BLOCK_WRITE || op == OP_EXCEPTION_WRITE) && !e.writable) {
      printf("nodecust(%s) write of %s element invalid\n", routine, sub);
      return invalid(node);
    }
  }
  return 0;
}

}  // namespace

// Codes outside the table give "?", so the result can be printed without a null check.
const char* plc_type_name(int code) {
  return code >= 0 && code < PLC_TYPE_NAMES ? kTypeNames[code] : "?";
}

// Null for a style without file letters, such as a word address. Callers use that to tell the two
// kinds of address apart.
const FileTable* style_files(int style) {
  return style >= STYLE_PLC3 && style <= STYLE_SLC ? &kStyleFiles[style] : nullptr;
}

// The address style decides where it can: a PLC-3 address gives 2 even when the station's code is
// 3. Other styles, word addresses among them, keep the station's own family.
int style_family(int style, int station_family) {
  switch (style) {
    case STYLE_PLC3: return 2;
    case STYLE_PLC5: return 4;
    case STYLE_PLC250: return 5;
    case STYLE_SLC: return 6;
    default: return station_family;
  }
}

const FileRow* node_row(const TagNode* n) {
  const FileTable* t = style_files(n->style);
  // file_type is an index into the table of this one style, so it is checked against that table's
  // count before use.
  if (!t || n->file_type < 0 || n->file_type >= t->count) return nullptr;
  return &t->rows[n->file_type];
}

const SubElement* node_sub(const TagNode* n) {
  const FileRow* row = node_row(n);
  // Index 0 is the whole element and yields null, like a file type that has no sub-elements.
  if (!row || !row->subs || n->sub <= 0 || n->sub >= row->subs->count) return nullptr;
  return &row->subs->entries[n->sub];
}

int octal_to_int(const char* text) {
  // No leading digit counts as 0, not as an error; only a digit 8 or 9 gives -1.
  if (!isdigit(static_cast<unsigned char>(*text))) return 0;
  long long v = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
    if (*text > '7') return -1;
    v = v * 8 + (*text - '0');
    // Holding the value at INT_MAX keeps the next multiplication within long long, and the loop
    // still runs on to find a later 8 or 9. Callers then refuse the large value by their own
    // limits.
    if (v > INT_MAX) v = INT_MAX;
  }
  return static_cast<int>(v);
}

// The four completions share family_add and differ only in the routine name shown in messages; the
// file table follows node->style, not the function called.
int plc3_add(const char* letters, const char* sub, TagNode* node, int op, const char* bit_text) {
  return family_add("plc3_add", letters, sub, node, op, bit_text);
}
int plc5_add(const char* letters, const char* sub, TagNode* node, int op, const char* bit_text) {
  return family_add("plc5_add", letters, sub, node, op, bit_text);
}
int plc250_add(const char* letters, const char* sub, TagNode* node, int op,
               const char* bit_text) {
  return family_add("plc250_add", letters, sub, node, op, bit_text);
}
int slc500_add(const char* letters, const char* sub, TagNode* node, int op,
               const char* bit_text) {
  return family_add("slc500_add", letters, sub, node, op, bit_text);
}

// Parses the text into the node, step by step: clean copy, context digit, separator, then word or
// letter address. Count and context are stored only when the text has them, so the caller must
// fill in their defaults beforehand.
int address(int family, const char* text, TagNode* node, int op) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p & 0x80) ++p;
  if (*p == '$') ++p;
  while (*p & 0x80) ++p;
  if (!*p) return -1;
  char buf[27];
  size_t n = 0;
  // At most 26 characters are taken and the rest is ignored. Control characters and other bytes
  // outside letters, digits, punctuation and blanks refuse the address.
  for (; n < 26 && p[n]; ++n) {
    const int c = p[n];
    if (!(isalnum(c) || ispunct(c) || isblank(c))) return -1;
    buf[n] = static_cast<char>(c);
  }
  buf[n] = 0;
  // The working copy is cut at its separator below, so messages need this untouched one.
  char whole_text[27];
  memcpy(whole_text, buf, n + 1);
  char* s = buf;
  // On a PLC-5/250 a single digit before a non-digit is the context: "1N7:0" gives context 1 and
  // goes on as "N7:0". With two leading digits the text stays a word address.
  if (family == 5 && n >= 2 && isdigit(static_cast<unsigned char>(s[0])) &&
      !isdigit(static_cast<unsigned char>(s[1]))) {
    node->context = static_cast<int16_t>(s[0] - '0');
    ++s;
  }
  const char* sub = nullptr;
  const char* bit_text = nullptr;
  // Only the first separator splits the text, so an address carries a count, a sub-element or a
  // bit: "N7:0,10" sets count 10, "T4:0.DN" names DN and "N7:0/3" gives bit text "3".
  if (char* sep = strpbrk(s, "./,")) {
    const char c = *sep;
    *sep = 0;
    if (c == ',') {
      char* end = nullptr;
      const long count = strtol(sep + 1, &end, 10);
      // With no number after the comma the count stays as the caller set it.
      if (end != sep + 1) {
        if (count < 1 || count > kMax16) return -1;
        node->count = static_cast<int16_t>(count);
      }
    } else if (c == '.') {
      sub = sep + 1;
    } else {
      bit_text = sep + 1;
    }
  }
  if (isdigit(static_cast<unsigned char>(s[0]))) {  // word address, octal
    node->style = STYLE_WORD;
    const int v = octal_to_int(s);
    if (v < 0) {
      printf("nodecust(address) invalid octal number: %s\n", s);
      return invalid(node);
    }
    // The limit is four octal digits, 4095 in decimal. "120/17" is stored as element 80, bit 15.
    if (v > 07777) {
      printf("nodecust(address) invalid PLC-2 Address: %o\n", static_cast<unsigned>(v));
      return invalid(node);
    }
    node->element = static_cast<int16_t>(v);
    return read_bit_octal(bit_text, node) ? 0 : invalid(node);
  }
  if (!isalpha(static_cast<unsigned char>(s[0]))) return -1;
  // As large as the copy it is filled from, so even a text made up of letters fits with its
  // terminator.
  char letters[27];
  size_t nl = 0;
  while (isalpha(static_cast<unsigned char>(s[nl]))) {
    letters[nl] = s[nl];
    ++nl;
  }
  letters[nl] = 0;
  const char* rest = s + nl;
  int file = 0, element = 0;
  if (const char* colon = strpbrk(rest, ":;")) {
    if (!read_dec(rest, &file) || !read_dec(colon + 1, &element)) return -1;
    // The file number is digits or nothing (the default file), the element
    // digits after any blanks: a sign or any other character (N7:-1,
    // N7:0x, N7x:0) is no address, and is refused rather than read as 0.
    const char* e = colon + 1;
    while (isblank(static_cast<unsigned char>(*e))) ++e;
    // At least one element digit is required, so "N7:" is refused. An empty file part passes the
    // loop below and is left for family_add to fill in.
    bool whole = isdigit(static_cast<unsigned char>(*e)) != 0;
    for (const char* d = rest; d < colon; ++d) whole = whole && isdigit(static_cast<unsigned char>(*d));
    for (; *e; ++e) whole = whole && isdigit(static_cast<unsigned char>(*e));
    if (!whole) {
      printf("nodecust(address) invalid address format: %s\n", whole_text);
      return invalid(node);
    }
  } else {
    // Only PLC-5 and SLC500 addresses may leave out the colon, as in "B3/35".
    if (family != 4 && family != 6) {
      printf("nodecust(address) invalid address format: %s\n", whole_text);
      return invalid(node);
    }
    if (bit_text) {
      if (!read_dec(rest, &file)) return -1;
      if (family == 4 && strcmp(letters, "B") != 0) {
        printf("nodecust(address) invalid address format: %s\n", whole_text);
        return invalid(node);
      }
      // The bit then counts from a fixed element: 0 for B files and 1 for the other letters, which
      // only SLC500 can have at this point.
      if (isdigit(static_cast<unsigned char>(bit_text[0])))
        element = strcmp(letters, "B") == 0 ? 0 : 1;
    }
  }
  // read_dec has held both numbers to 32767, so the casts lose nothing.
  node->file_number = static_cast<int16_t>(file);
  node->element = static_cast<int16_t>(element);
  switch (family) {
    case 2:
    case 3: {
      node->style = STYLE_PLC3;
      // PLC-3 bits are octal for every file type, so they are converted here and skipped in
      // family_add.
      if (!read_bit_octal(bit_text, node)) return invalid(node);
      return plc3_add(letters, sub, node, op, bit_text);
    }
    case 4:
      node->style = STYLE_PLC5;
      if (!read_bit_dec(bit_text, node)) return invalid(node);
      return plc5_add(letters, sub, node, op, bit_text);
    case 5:
      node->style = STYLE_PLC250;
      // Folding here covers every file type of this family, so "N7:2/35" becomes element 4, bit 3.
      if (!read_bit_dec(bit_text, node) || !fold_bit(node)) return invalid(node);
      return plc250_add(letters, sub, node, op, bit_text);
    case 6:
      node->style = STYLE_SLC;
      // No folding yet: for SLC500 it depends on whether the file row is octal, which only
      // family_add knows.
      if (!read_bit_dec(bit_text, node)) return invalid(node);
      return slc500_add(letters, sub, node, op, bit_text);
    // Families 0 and 1 know only word addresses, and those have returned above.
    default:
      return -1;
  }
}

// Builds the text in a larger buffer, cuts it to fit `out` and returns the uncut length, so a
// result of DTL_ADDRESS_SIZE or more tells the caller that the end is missing.
size_t dtl_address_text(const TagNode* node, char out[DTL_ADDRESS_SIZE]) {
  char t[96];
  int len = 0;
  const FileRow* row = node_row(node);
  const SubElement* sub = node_sub(node);
  if (node->style == STYLE_WORD || !row) {
    // Word addresses go back to octal, the reverse of the parse: element 80 with bit 15 prints as
    // "120/17".
    len = snprintf(t, sizeof t, "%o", static_cast<unsigned>(node->element));
    if (node->bit >= 0) len += snprintf(t + len, sizeof t - len, "/%o", static_cast<unsigned>(node->bit));
  } else {
    const char* L = row->letters;
    const bool octal_e =
        node->style != STYLE_SLC && (strcmp(L, "O") == 0 || strcmp(L, "I") == 0 ||
                                     (node->style == STYLE_PLC250 && strcmp(L, "IS") == 0));
    char E[16];
    snprintf(E, sizeof E, octal_e ? "%o" : "%d", static_cast<unsigned>(node->element));
    const int F = node->file_number, C = node->context;
    const bool io = strcmp(L, "O") == 0 || strcmp(L, "I") == 0;
    switch (node->style) {
      case STYLE_PLC3:
        // PLC-3 puts the name in different places: a bit follows the element ("$T5.TD"), a word
        // comes before it ("$TACC5"). A whole timer or counter is "$T5", and only the other files
        // show their number, as in "$N7:5".
        if (sub && sub->bit >= 0)
          len = snprintf(t, sizeof t, "$%s%s.%s", L, E, sub->name);
        else if (sub)
          len = snprintf(t, sizeof t, "$%s%s%s", L, sub->name, E);
        else if (strcmp(L, "C") == 0 || strcmp(L, "T") == 0)
          len = snprintf(t, sizeof t, "$%s%s", L, E);
        else
          len = snprintf(t, sizeof t, "$%s%d:%s", L, F, E);
        break;
      case STYLE_PLC5:
      case STYLE_SLC:
        // Inputs, outputs and status are written without a file number ("$S:4"), the others with
        // it ("$N7:5").
        if (io || strcmp(L, "S") == 0)
          len = snprintf(t, sizeof t, "$%s:%s", L, E);
        else
          len = snprintf(t, sizeof t, "$%s%d:%s", L, F, E);
        break;
      default:  // PLC-5/250
        // The context digit leads for most files, as in "$1N7:5". Status files keep it but drop
        // the file number ("$1S:5"), while O, I, IS and AS drop both.
        if (io || strcmp(L, "IS") == 0 || strcmp(L, "AS") == 0)
          len = snprintf(t, sizeof t, "$%s:%s", L, E);
        else if (strcmp(L, "S") == 0)
          len = snprintf(t, sizeof t, "$%d%s:%s", C, L, E);
        else
          len = snprintf(t, sizeof t, "$%d%s%d:%s", C, L, F, E);
        break;
    }
    // PLC-3 is left out because its sub-element name is already in the text.
    if (sub && node->style != STYLE_PLC3)
      len += snprintf(t + len, sizeof t - len, ".%s", sub->name);
    // The radix follows the file row: bit 15 prints as /17 in an input file and as /15 in an N
    // file.
    if (node->bit >= 0)
      len += snprintf(t + len, sizeof t - len, row->octal ? "/%o" : "/%d",
                      static_cast<unsigned>(node->bit));
  }
  const size_t full = static_cast<size_t>(len);
  // One byte is kept back for the terminator, so `out` is a complete string even when the text was
  // cut.
  const size_t keep = full < DTL_ADDRESS_SIZE - 1 ? full : DTL_ADDRESS_SIZE - 1;
  memcpy(out, t, keep);
  out[keep] = 0;
  return full;
}
