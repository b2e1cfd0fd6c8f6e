// Routine names, retargeting and the uses of a name in script code (see
// plnames.h).
#include "scripthost/pltext/plnames.h"

#include <cstring>

#include "scripthost/pltext/pltext.h"

namespace {

// Builds the identifiers under which routines are known, and finds and rewrites the uses of a name
// in script code. find_name_refs scans the code and collects start offsets in a PlNameRefs, which
// can be thinned out by range and then handed to replace_name_refs. The offsets belong to the text
// that was scanned, so once the code changes a new scan is needed.
bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The scanner's callback: records the identifier's position when it is a
// use of the name.
struct Collect {
  PlNameRefs* refs;
};

void collect_name_ref(void* context, const char* ident, int position) {
  PlNameRefs* refs = static_cast<Collect*>(context)->refs;
  if (strchr(ident, '\\') != nullptr) return;  // an object path
  const char* dot = strchr(ident, '.');
  const GrString& name = refs->name;
  if (dot == nullptr) {
    if (name.compare(ident) == 0) refs->append(new PlNamePos(position));
    return;
  }
  int d = static_cast<int>(dot - ident);
  if (d == 0) return;
  // The length test keeps longer names out: with the name "Calc", "Calc.x" has its dot at 4 and
  // matches, "Calc2.x" has it at 5 and does not.
  if (name.length() == d && strncmp(ident, name.c_str(), static_cast<size_t>(d)) == 0)
    refs->append(new PlNamePos(position));
}

}  // namespace

void pl_ident(GrString& text) {
  int n = text.length();
  // "#12" becomes "g12", but "#1a" becomes "_1a", because one character that is no digit leaves
  // the "#" to the loop below.
  if (n > 0 && text[0] == '#') {
    bool digits = true;
    for (int i = 1; i < n && digits; ++i) digits = text[i] >= '0' && text[i] <= '9';
    if (digits) text.set_at(0, 'g');
  }
  for (int i = 0; i < n; ++i)
    if (!ascii_alnum(text[i])) text.set_at(i, '_');
}

GrString pl_qualified_name(const char* drawing, const char* object, const char* routine) {
  GrString d = GrString::from_cstr(drawing ? drawing : "");
  int dot = d.find_last_char('.');
  // Only the last extension goes: "Plant.v2.drw" is cut to "Plant.v2" and then becomes "Plant_v2";
  // with object "#3" the prefix is "Plant_v2_g3_".
  if (dot >= 0) d = d.left(dot);
  pl_ident(d);
  GrString o = GrString::from_cstr(object ? object : "");
  pl_ident(o);
  GrString out = d + "_" + o + "_";
  if (routine != nullptr) {
    GrString r = GrString::from_cstr(routine);
    pl_ident(r);
    out += r;
  }
  return out;
}

GrObject* PlNameRefs::clone() const {
  PlNameRefs* r = new PlNameRefs(name.c_str());
  r->assign(*this);
  return r;
}

int PlNameRefs::any_in_range(int32_t low, int32_t high) const {
  for (GrListNode* n = head; n != nullptr; n = n->next)
    if (static_cast<PlNamePos*>(n->item)->in_range(low, high)) return 1;
  return 0;
}

void PlNameRefs::remove_in_range(int32_t low, int32_t high) {
  GrListNode* n = head;
  while (n != nullptr) {
    // The successor is fetched first, since remove takes the current node out of the list.
    GrListNode* next = n->next;
    PlNamePos* p = static_cast<PlNamePos*>(n->item);
    if (p->in_range(low, high)) remove(p);
    n = next;
  }
}

void PlScriptText::retarget(const char* drawing, const char* object) {
  // The old prefix comes from the stored names, so it must be built before they are overwritten
  // below.
  GrString from = pl_qualified_name(drawing_name.c_str(), object_name.c_str(), nullptr);
  GrString to = pl_qualified_name(drawing, object, nullptr);
  pl_replace_all(code, from.c_str(), to.c_str(), 1);
  drawing_name.assign_cstr(drawing ? drawing : "");
  object_name.assign_cstr(object ? object : "");
}

int PlScriptText::find_name_refs(const char* name, PlNameRefs** result) {
  if (result == nullptr) return -1;
  *result = nullptr;
  // A null name counts as empty and matches nothing, since the scanner reports no empty
  // identifier. If the list cannot be created, *result stays null and -1 is returned; otherwise
  // the list goes to the caller.
  PlNameRefs* refs = gr_guarded_value([&]() -> PlNameRefs* { return new PlNameRefs(name ? name : ""); },
                                      static_cast<PlNameRefs*>(nullptr));
  if (refs == nullptr) return -1;
  *result = refs;
  Collect c = {refs};
  pl_scan_identifiers(code.c_str(), collect_name_ref, &c);
  return 0;
}

// Positions must ascend and each use must lie inside the code: a list made
// for another text is refused (-1) rather than copied past the code's end.
int PlScriptText::replace_name_refs(const char* new_name, const PlNameRefs& refs) {
  const char* fresh = new_name ? new_name : "";
  long long old_len = refs.name.length(), new_len = static_cast<long long>(strlen(fresh));
  long long code_len = code.length();
  long long at = 0;
  for (GrListNode* n = refs.head; n != nullptr; n = n->next) {
    long long p = static_cast<PlNamePos*>(n->item)->position;
    // With a name of 4 characters, a use at 10 means the next may start at 14 at the earliest. The
    // whole list is checked before anything is built, so a refusal leaves the code untouched.
    if (p < at || p + old_len > code_len) return -1;
    at = p + old_len;
  }
  // For 20 characters of code and two uses growing from 4 to 6 this gives 20 + 2 * 2 + 1 = 25, the
  // last one for the terminator. The 64-bit sum lets the limit test below see the true size.
  long long size = code_len + refs.count() * (new_len - old_len) + 1;
  if (size > INT32_MAX) return -1;
  return gr_guarded_value(
      [&]() -> int {
        GrString out(static_cast<int>(size));
        long long from = 0;
        for (GrListNode* n = refs.head; n != nullptr; n = n->next) {
          long long p = static_cast<PlNamePos*>(n->item)->position;
          out.append_bytes(code.c_str() + from, static_cast<int>(p - from));
          out.append_bytes(fresh, static_cast<int>(new_len));
          from = p + old_len;
        }
        out.append_bytes(code.c_str() + from, static_cast<int>(code_len - from));
        // The code is replaced only once the new text is complete, so a failure while building it
        // returns -1 with the old code in place.
        code = out;
        return 0;
      },
      -1);
}
