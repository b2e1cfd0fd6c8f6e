// Reading a code block into a checked image. Blocks come from files, so
// every byte is checked before anything runs: the header and CRC, every
// count, offset and index, the names, and the stack code of each routine
// (instruction boundaries, jump targets inside the routine, the same stack
// depth at every join, operands naming things that exist). A block that
// passes cannot make the interpreter touch memory outside its data.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scripthost/engine/codeblock.h"
#include "scripthost/engine/engine_int.h"

namespace {

// The limit is tested on the depth left after an instruction, so the maxstack kept for a routine
// is at most 1025 and fits its 16-bit field.
constexpr uint32_t kMaxDepth = 1024;  // deepest operand stack a routine may state

// A failed read clears ok for good: later reads give 0 and leave pos alone. Callers can therefore
// read a whole record and test ok once, before they use its values.
struct Reader {
  const uint8_t* p;
  uint32_t pos, end;
  bool ok;
};

uint8_t rd8(Reader* r) {
  if (!r->ok || r->pos + 1 > r->end) return r->ok = false, 0;
  return r->p[r->pos++];
}
uint16_t rd16(Reader* r) {
  const uint16_t lo = rd8(r);
  // The low byte is read in its own statement because C++ does not fix the order in which the
  // operands of | are evaluated. Bytes 34 12 give 0x1234.
  return static_cast<uint16_t>(lo | (rd8(r) << 8));
}
uint32_t rd32(Reader* r) {
  const uint32_t lo = rd16(r);
  return lo | (static_cast<uint32_t>(rd16(r)) << 16);
}
bool is_alpha(uint8_t ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool is_digit(uint8_t ch) { return ch >= '0' && ch <= '9'; }

// A name: u8 length and its characters. Legal names are identifiers of at
// most 80 characters; `hidden` allows the compiler's own " t<digits>".
bool rd_name(Reader* r, char* out, bool hidden) {
  // The out buffer must hold BAS_NAME_MAX + 1 bytes. Callers here drop the return value and test
  // r->ok, which every refusal clears. After a refused length, out is untouched.
  const uint8_t n = rd8(r);
  if (!r->ok || n == 0 || n > BAS_NAME_MAX || r->pos + n > r->end) return r->ok = false;
  memcpy(out, r->p + r->pos, n);
  out[n] = 0;
  r->pos += n;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(out);
  // At least one digit must follow, so " t7" passes while " t" falls through and is refused for
  // its leading space. With hidden set, ordinary identifiers are still accepted.
  if (hidden && n >= 3 && s[0] == ' ' && s[1] == 't') {
    for (uint8_t i = 2; i < n; ++i)
      if (!is_digit(s[i])) return r->ok = false;
    return true;
  }
  if (!is_alpha(s[0])) return r->ok = false;
  for (uint8_t i = 1; i < n; ++i)
    if (!is_alpha(s[i]) && !is_digit(s[i]) && s[i] != '_') return r->ok = false;
  return true;
}

bool value_type(uint8_t t) {
  return t == BAS_T_INTEGER || t == BAS_T_LONG || t == BAS_T_DOUBLE || t == BAS_T_STRING ||
         t == BAS_T_BOOLEAN || t == BAS_T_VARIANT || t == BAS_T_OBJECT;
}

// One Checker serves a whole load: the image being filled, the caller's message buffer and the
// first error, which is 0 while all is well.
struct Checker {
  BcImage* img;
  char* text;
  size_t size;
  int32_t err;
};

// The first fault wins: later calls return the stored code and leave the text as it is, so the
// message names the earliest cause. The attribute lets the compiler check the arguments against
// the format. In bool functions the callers add ", false" to turn the code into a failure.
__attribute__((format(printf, 3, 4)))
int32_t fault(Checker* k, int32_t err, const char* fmt, ...) {
  if (k->err) return k->err;
  k->err = err;
  if (k->text && k->size) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(k->text, k->size, fmt, ap);
    va_end(ap);
  }
  return err;
}

// A class ref: 0xFFFF, or the index of a class in the refs.
bool class_ok(const BcImage* img, uint16_t cls, uint8_t type) {
  // An object without a class passes here, but a real class index is legal only on the object
  // type. This needs the refs, which come after routines and variables in the block, so
  // assign_slots makes the check later.
  if (cls == BC_NO_REF) return true;
  return type == BAS_T_OBJECT && cls < img->nrefs && img->refs[cls].kind == BAS_DEF_CLASS;
}

// A section's count (at most 65535 and no more than bytes remain) and its
// zeroed records; false with a fault.
template <typename T>
bool read_count(Checker* k, Reader* r, const char* what, T** items, uint32_t* count) {
  // Indexes stop at 65534, which leaves 0xFFFF free to mean "no ref". As every record takes at
  // least one byte, a count above the bytes left is a lie, and refusing it bounds the allocation
  // below.
  const uint32_t n = rd32(r);
  if (!r->ok || n > 65535 || n > r->end - r->pos)
    return fault(k, BAS_LOAD_FORMAT, "%s count %u", what, n), false;
  *items = static_cast<T*>(calloc(n ? n : 1, sizeof(T)));
  // At least one record is requested, so null can only mean lack of memory. The array already
  // hangs on the image at this point, and bc_image_release frees it even if a later record is
  // refused.
  if (!*items) return fault(k, BAS_LOAD_NOMEM, "no memory for %u %s records", n, what), false;
  *count = n;
  return true;
}

bool read_routines(Checker* k, Reader* r) {
  BcImage* img = k->img;
  if (!read_count(k, r, "routine", &img->routines, &img->nroutines)) return false;
  const uint32_t n = img->nroutines;
  for (uint32_t i = 0; i < n; ++i) {
    BcRoutine& rt = img->routines[i];
    rd_name(r, rt.name, false);
    rt.kind = rd8(r);
    rt.scope = rd8(r);
    rt.rtype = rd8(r);
    rt.rcls = rd16(r);
    rt.nparams = rd8(r);
    // The parameter count must be bounded before the loop below uses it to index ptype and pcls.
    if (!r->ok || rt.nparams > BAS_ARGS_MAX * 4)
      return fault(k, BAS_LOAD_FORMAT, "routine %u: bad name or header", i), false;
    for (uint8_t p = 0; p < rt.nparams; ++p) {
      rt.ptype[p] = rd8(r);
      rt.pcls[p] = rd16(r);
    }
    rt.first = rd32(r);
    rt.last = rd32(r);
    rt.off = rd32(r);
    rt.len = rd32(r);
    // The zero left by calloc would be a real slot number, so "none yet" needs its own mark.
    // assign_slots later demands that exactly the Functions have replaced it.
    rt.result_slot = BC_NO_REF;
    if (!r->ok) return fault(k, BAS_LOAD_FORMAT, "routine %u: cut short", i), false;
    const bool fn = rt.kind == BC_FUNCTION;
    // A Function must state a value type; a Sub must state type 0 and no class. Whether a
    // Function's class exists is checked only in assign_slots.
    if ((rt.kind != BC_SUB && !fn) || (rt.scope != BC_SCOPE_PUBLIC && rt.scope != BC_SCOPE_PRIVATE) ||
        (fn ? !value_type(rt.rtype) : (rt.rtype != 0 || rt.rcls != BC_NO_REF)))
      return fault(k, BAS_LOAD_FORMAT, "routine '%s': bad kind, scope or result", rt.name), false;
    for (uint8_t p = 0; p < rt.nparams; ++p)
      if (!value_type(rt.ptype[p]))
        return fault(k, BAS_LOAD_FORMAT, "routine '%s': bad parameter type", rt.name), false;
  }
  return true;
}

bool read_vars(Checker* k, Reader* r) {
  BcImage* img = k->img;
  if (!read_count(k, r, "variable", &img->vars, &img->nvars)) return false;
  const uint32_t n = img->nvars;
  for (uint32_t i = 0; i < n; ++i) {
    BcVar& v = img->vars[i];
    // The flags come after the name; a hidden name is allowed only with
    // the hidden flag, checked below.
    rd_name(r, v.name, true);
    v.owner = rd16(r);
    v.scope = rd8(r);
    v.flags = rd8(r);
    v.type = rd8(r);
    v.cls = rd16(r);
    v.ndims = rd8(r);
    if (!r->ok || v.ndims > 3) return fault(k, BAS_LOAD_FORMAT, "variable %u: bad record", i), false;
    for (uint8_t d = 0; d < v.ndims; ++d) v.bounds[d] = rd32(r);
    if (!r->ok) return fault(k, BAS_LOAD_FORMAT, "variable %u: cut short", i), false;
    const bool local = v.owner != BC_NO_REF;
    const bool hidden_name = v.name[0] == ' ';
    // A variable has an owner exactly when its scope is local, and module variables carry no
    // flags. Only the three low flag bits are legal, and the leading space and the hidden flag
    // must come together. Owners can be checked at once because the routines were read first.
    if ((local && v.owner >= img->nroutines) || (local != (v.scope == BC_SCOPE_LOCAL)) ||
        (!local && v.scope != BC_SCOPE_PUBLIC && v.scope != BC_SCOPE_PRIVATE) ||
        (v.flags & ~7u) || (!local && v.flags) || hidden_name != ((v.flags & BC_VAR_HIDDEN) != 0) ||
        !value_type(v.type))
      return fault(k, BAS_LOAD_FORMAT, "variable %u: bad owner, scope, flags or type", i), false;
    for (uint8_t d = 0; d < v.ndims; ++d)
      if (v.bounds[d] > 0x7FFFFFFFu)
        return fault(k, BAS_LOAD_FORMAT, "variable '%s': bound out of range", v.name), false;
  }
  return true;
}

bool read_refs(Checker* k, Reader* r) {
  BcImage* img = k->img;
  if (!read_count(k, r, "ref", &img->refs, &img->nrefs)) return false;
  const uint32_t n = img->nrefs;
  for (uint32_t i = 0; i < n; ++i) {
    BcRef& f = img->refs[i];
    f.kind = rd8(r);
    f.type = rd8(r);
    f.id = rd16(r);
    f.get_id = rd16(r);
    f.min = rd8(r);
    f.max = rd8(r);
    f.owner = rd16(r);
    rd_name(r, f.name, false);
    // The block holds no value for these two fields, so they start as "no class" instead of the
    // zero from calloc.
    f.mcls = f.rcls = BAS_NO_CLASS;
    if (!r->ok || f.kind < BAS_DEF_CONSTANT || f.kind > BAS_DEF_PROCEDURE || f.min > f.max ||
        f.max > BAS_ARGS_MAX || (f.type && !value_type(f.type)))
      return fault(k, BAS_LOAD_FORMAT, "ref %u: bad record", i), false;
  }
  // Members name their class; nothing else names an owner.
  for (uint32_t i = 0; i < n; ++i) {
    // This is a second pass because a member may stand before its class. A member whose owner is
    // 0xFFFF fails the same range test, as n is at most 65535.
    const BcRef& f = img->refs[i];
    const bool member = f.kind == BAS_DEF_PROPERTY || f.kind == BAS_DEF_METHOD ||
                        f.kind == BAS_DEF_METHOD_RESULT;
    if (member ? (f.owner >= n || img->refs[f.owner].kind != BAS_DEF_CLASS) : f.owner != BC_NO_REF)
      return fault(k, BAS_LOAD_FORMAT, "ref '%s': bad owner", f.name), false;
  }
  return true;
}

// Constants are checked but not stored. The literals follow them in the block, so the highest
// literal index plus one goes back through lit_max for bc_image_read to compare. Nothing is
// allocated, so a false count simply ends at the first record that runs short.
bool read_consts(Checker* k, Reader* r, uint32_t* lit_max) {
  const uint32_t n = rd32(r);
  if (!r->ok || n > 65535) return fault(k, BAS_LOAD_FORMAT, "constant count %u", n), false;
  *lit_max = 0;
  for (uint32_t i = 0; i < n; ++i) {
    char name[BAS_NAME_MAX + 1];
    rd_name(r, name, false);
    const uint16_t owner = rd16(r);
    const uint8_t scope = rd8(r);
    const uint16_t lit = rd16(r);
    if (!r->ok || (owner != BC_NO_REF && owner >= k->img->nroutines) || scope < 1 || scope > 3)
      return fault(k, BAS_LOAD_FORMAT, "constant %u: bad record", i), false;
    // A constant naming literal 4 raises the need to 5 literals. The unsigned 1u widens the sum,
    // so index 65535 gives 65536 and does not wrap to 0.
    if (lit + 1u > *lit_max) *lit_max = lit + 1u;
  }
  return true;
}

bool read_lits(Checker* k, Reader* r) {
  BcImage* img = k->img;
  if (!read_count(k, r, "literal", &img->lits, &img->nlits)) return false;
  const uint32_t n = img->nlits;
  for (uint32_t i = 0; i < n; ++i) {
    BcLit& l = img->lits[i];
    l.type = rd8(r);
    if (l.type == BAS_T_DOUBLE) {
      const uint64_t lo = rd32(r);
      // The low word comes first. The bits are then moved with memcpy, which avoids reading an
      // integer through a double pointer.
      const uint64_t bits = lo | (static_cast<uint64_t>(rd32(r)) << 32);
      memcpy(&l.d, &bits, sizeof l.d);
    } else if (l.type == BAS_T_STRING) {
      l.len = rd32(r);
      if (!r->ok || l.len > r->end - r->pos) return fault(k, BAS_LOAD_FORMAT, "literal %u: length", i), false;
      // The text is not copied and has no terminator: s points into img->bytes and is valid until
      // bc_image_release, so readers must go by len.
      l.s = r->p + r->pos;
      r->pos += l.len;
    } else if (l.type == BAS_T_INTEGER || l.type == BAS_T_BOOLEAN || l.type == BAS_T_LONG) {
      l.i = static_cast<int32_t>(rd32(r));
      // Integers and Booleans take four bytes in the block like a Long, but their values must fit
      // 16 bits.
      if (l.type != BAS_T_LONG && (l.i < -32768 || l.i > 32767))
        return fault(k, BAS_LOAD_FORMAT, "literal %u: out of range", i), false;
    } else {
      return fault(k, BAS_LOAD_FORMAT, "literal %u: bad type %u", i, l.type), false;
    }
    if (!r->ok) return fault(k, BAS_LOAD_FORMAT, "literal %u: cut short", i), false;
  }
  return true;
}

// Assigns the slots: module variables in order, each routine's locals in
// order; a Function's result slot and the parameters in order.
bool assign_slots(Checker* k) {
  BcImage* img = k->img;
  // The extra element keeps the request above zero when the block has no routines, so null means
  // only lack of memory.
  uint32_t* count = static_cast<uint32_t*>(calloc(img->nroutines + 1, sizeof(uint32_t)));
  uint8_t* params = static_cast<uint8_t*>(calloc(img->nroutines + 1, 1));
  if (!count || !params) {
    free(count);
    free(params);
    return fault(k, BAS_LOAD_NOMEM, "no memory"), false;
  }
  bool ok = true;
  for (uint32_t i = 0; i < img->nvars && ok; ++i) {
    BcVar& v = img->vars[i];
    if (!class_ok(img, v.cls, v.type)) {
      fault(k, BAS_LOAD_FORMAT, "variable '%s': bad class", v.name);
      ok = false;
      break;
    }
    if (v.owner == BC_NO_REF) {
      v.slot = static_cast<uint16_t>(img->nglobals++);
      continue;
    }
    BcRoutine& rt = img->routines[v.owner];
    v.slot = static_cast<uint16_t>(count[v.owner]++);
    // The result must be its routine's first local, hence slot 0. This also refuses a second
    // result variable, whose slot would be 1 or more.
    if (v.flags & BC_VAR_RESULT) {
      if (rt.kind != BC_FUNCTION || v.slot != 0 || v.ndims || (v.flags & BC_VAR_PARAM)) ok = false;
      rt.result_slot = v.slot;
    } else if (v.flags & BC_VAR_PARAM) {
      // Parameters take their places in the order of their variable records. The test against
      // nparams comes before the write, so a surplus one cannot run past param_slot.
      if (v.ndims || params[v.owner] >= rt.nparams) ok = false;
      else rt.param_slot[params[v.owner]++] = v.slot;
    }
    if (!ok) fault(k, BAS_LOAD_FORMAT, "variable '%s': bad result or parameter", v.name);
  }
  for (uint32_t r = 0; r < img->nroutines && ok; ++r) {
    BcRoutine& rt = img->routines[r];
    rt.nslots = static_cast<uint16_t>(count[r]);
    // The totals are final only after all variables are seen, so missing ones are found here: a
    // routine stating 2 parameters with one parameter variable has params 1 and is refused.
    if (params[r] != rt.nparams || (rt.kind == BC_FUNCTION) != (rt.result_slot != BC_NO_REF) ||
        !class_ok(img, rt.rcls, rt.rtype)) {
      fault(k, BAS_LOAD_FORMAT, "routine '%s': parameters or result do not match", rt.name);
      ok = false;
    }
    for (uint8_t p = 0; p < rt.nparams && ok; ++p)
      if (!class_ok(img, rt.pcls[p], rt.ptype[p])) {
        fault(k, BAS_LOAD_FORMAT, "routine '%s': bad parameter class", rt.name);
        ok = false;
      }
  }
  free(count);
  free(params);
  return ok;
}

// There is no bounds check here. Callers must know the bytes exist: check_routine proves each
// instruction fits before check_op reads its operands, and the line table is measured before it is
// read.
uint16_t op16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t op32(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Argument counts of the built-ins.
const uint8_t kBuiltinMin[BC_FN_COUNT] = {1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// Both tables are indexed by the built-in's number and must stay in step with it. They differ only
// at indexes 3 and 4, which take 2 or 3 arguments.
const uint8_t kBuiltinMax[BC_FN_COUNT] = {1, 2, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// One instruction's operands and stack effect; false with a fault.
bool check_op(Checker* k, const BcRoutine& rt, uint32_t r, const uint8_t* p, int32_t* pops,
              int32_t* pushes) {
  const BcImage* img = k->img;
  // Code may name module variables and its own routine's locals, not those of another routine.
  // Scalars and arrays are not interchangeable.
  auto var_ok = [&](uint16_t v, bool array) {
    if (v >= img->nvars) return false;
    const BcVar& x = img->vars[v];
    return (x.owner == BC_NO_REF || x.owner == r) && (array ? x.ndims > 0 : x.ndims == 0);
  };
  const uint8_t o = p[0];
  *pops = 0;
  *pushes = 0;
  switch (o) {
    case BC_OP_INT: case BC_OP_NOTHING: *pushes = 1; return true;
    case BC_OP_LIT:
      *pushes = 1;
      if (op16(p + 1) < img->nlits) return true;
      break;
    case BC_OP_LOAD:
      *pushes = 1;
      if (var_ok(op16(p + 1), false)) return true;
      break;
    case BC_OP_STORE: case BC_OP_SET:
      *pops = 1;
      if (var_ok(op16(p + 1), false) && p[3] == 0) return true;
      break;
    case BC_OP_LOADX: case BC_OP_STOREX: case BC_OP_SETX: {
      // Loading pops the indexes and pushes the element; the two storing forms pop one value more.
      // A store into a two-dimensional array pops 3 and pushes nothing.
      const uint16_t v = op16(p + 1);
      *pops = p[3] + (o == BC_OP_LOADX ? 0 : 1);
      *pushes = o == BC_OP_LOADX;
      if (var_ok(v, true) && img->vars[v].ndims == p[3]) return true;
      break;
    }
    case BC_OP_BIN:
      *pops = 2;
      *pushes = 1;
      if (p[1] >= BC_BIN_OR && p[1] <= BC_BIN_POW) return true;
      break;
    case BC_OP_NEG: case BC_OP_NOT: *pops = 1; *pushes = 1; return true;
    // Jump targets are not looked at here; check_routine follows them once the stack effect is
    // known.
    case BC_OP_JMP: return true;
    case BC_OP_JZ: case BC_OP_JNZ: *pops = 1; return true;
    case BC_OP_CALL: {
      const uint16_t t = op16(p + 1);
      // The argument count must match exactly. A break out of the switch leads to the shared fault
      // at its end, while accepted operands return directly.
      if (t >= img->nroutines || img->routines[t].nparams != p[3]) break;
      *pops = p[3];
      *pushes = img->routines[t].kind == BC_FUNCTION;
      return true;
    }
    case BC_OP_BUILTIN:
      *pops = p[2];
      *pushes = 1;
      if (p[1] < BC_FN_COUNT && p[2] >= kBuiltinMin[p[1]] && p[2] <= kBuiltinMax[p[1]]) return true;
      break;
    case BC_OP_EXT: {
      const uint16_t f = op16(p + 1);
      if (f >= img->nrefs) break;
      const BcRef& d = img->refs[f];
      *pops = p[3];
      // Of the constants, only object ones can be reached by this instruction, and without
      // arguments.
      if (d.kind == BAS_DEF_CONSTANT && d.type == BAS_T_OBJECT && p[3] == 0) {
        *pushes = 1;
        return true;
      }
      if ((d.kind == BAS_DEF_FUNCTION || d.kind == BAS_DEF_PROCEDURE) && p[3] >= d.min &&
          p[3] <= d.max) {
        *pushes = d.kind == BAS_DEF_FUNCTION;
        return true;
      }
      break;
    }
    case BC_OP_MGET: case BC_OP_MCALL: case BC_OP_MPUT: {
      const uint16_t f = op16(p + 1);
      if (f >= img->nrefs) break;
      const BcRef& d = img->refs[f];
      // One value is popped beyond the arguments, and MPUT pops another: MGET with 2 arguments
      // pops 3, MPUT pops 2. Only MGET pushes a result.
      const uint8_t n = p[3];
      *pops = n + 1 + (o == BC_OP_MPUT);
      *pushes = o == BC_OP_MGET;
      if (o == BC_OP_MPUT) {
        if (d.kind == BAS_DEF_PROPERTY && d.id != BAS_NO_ID && n == 0) return true;
      } else if (d.kind == BAS_DEF_PROPERTY) {
        // A property is read without arguments, and MCALL on a property is refused. Methods of
        // both kinds go by their min and max under either instruction.
        if (o == BC_OP_MGET && n == 0) return true;
      } else if ((d.kind == BAS_DEF_METHOD || d.kind == BAS_DEF_METHOD_RESULT) && n >= d.min &&
                 n <= d.max) {
        return true;
      }
      break;
    }
    case BC_OP_LATE_GET: case BC_OP_LATE_CALL: {
      const uint16_t l = op16(p + 1);
      *pops = p[3] + 1;
      *pushes = o == BC_OP_LATE_GET;
      if (l < img->nlits && img->lits[l].type == BAS_T_STRING && p[3] <= BAS_ARGS_MAX * 4)
        return true;
      break;
    }
    case BC_OP_POP: case BC_OP_PRINT: case BC_OP_RAISE: *pops = 1; return true;
    case BC_OP_SWAP: *pops = 2; *pushes = 2; return true;
    case BC_OP_RET: case BC_OP_PRINTSEP: case BC_OP_PRINTEND: return true;
    case BC_OP_FORCHK:
      *pushes = 1;
      if (var_ok(op16(p + 1), false) && var_ok(op16(p + 3), false) && var_ok(op16(p + 5), false))
        return true;
      break;
    case BC_OP_FORSTEP:
      if (var_ok(op16(p + 1), false) && var_ok(op16(p + 3), false)) return true;
      break;
    case BC_OP_RANGE: *pops = 3; *pushes = 1; return true;
    default: break;
  }
  // The offset reported counts from the start of the whole code section, not of the routine.
  fault(k, BAS_LOAD_CODE, "routine '%s': bad operands at code offset %u", rt.name,
        static_cast<uint32_t>(p - img->code));
  return false;
}

// The stack code of one routine: instruction starts, jumps, stack depths.
bool check_routine(Checker* k, uint32_t r) {
  BcImage* img = k->img;
  BcRoutine& rt = img->routines[r];
  // The offset is tested first so that the subtraction cannot wrap. With 100 bytes of code, offset
  // 90 and length 20 fail because only 10 remain.
  if (rt.len == 0 || rt.off > img->code_len || rt.len > img->code_len - rt.off)
    return fault(k, BAS_LOAD_FORMAT, "routine '%s': code outside the block", rt.name), false;
  const uint8_t* code = img->code + rt.off;
  // depth + 1 at each instruction start (0: not an instruction start), -1
  // for a start not reached yet.
  int32_t* depth = static_cast<int32_t*>(calloc(rt.len, sizeof(int32_t)));
  // One entry per code byte is enough: an instruction is queued only when its depth changes from
  // -1, which happens once.
  uint32_t* work = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * rt.len));
  if (!depth || !work) {
    free(depth);
    free(work);
    return fault(k, BAS_LOAD_NOMEM, "no memory"), false;
  }
  bool ok = true;
  // This straight pass marks the instruction starts and proves that every operand lies inside the
  // routine. It must finish before any jump is followed, or a target in the middle of an
  // instruction could not be told apart.
  for (uint32_t pc = 0; pc < rt.len;) {
    const uint32_t n = bc_op_size(code[pc]);
    if (!n || n > rt.len - pc) {
      fault(k, BAS_LOAD_CODE, "routine '%s': bad instruction at code offset %u", rt.name, rt.off + pc);
      ok = false;
      break;
    }
    depth[pc] = -1;
    pc += n;
  }
  uint32_t nwork = 0, maxd = 0;
  // The first arrival fixes the depth and queues the instruction; later ones must agree. If depth
  // 2 came first, 3 is stored, and an arrival with depth 1 compares 2 and faults. As nothing is
  // queued twice, loops in the code end.
  auto reach = [&](uint32_t at_, int32_t d) {
    if (at_ >= rt.len || depth[at_] == 0) {
      fault(k, BAS_LOAD_CODE, "routine '%s': jump or fall to %u, not an instruction of the routine",
            rt.name, rt.off + at_);
      return false;
    }
    if (depth[at_] == -1) {
      depth[at_] = d + 1;
      work[nwork++] = at_;
      return true;
    }
    if (depth[at_] != d + 1) {
      fault(k, BAS_LOAD_CODE, "routine '%s': stack depths differ at join %u", rt.name, rt.off + at_);
      return false;
    }
    return true;
  };
  if (ok) ok = reach(0, 0);
  // Only code that some path reaches gets its operands checked; the rest stays at -1 with just its
  // size verified.
  while (ok && nwork) {
    const uint32_t pc = work[--nwork];
    const uint8_t* p = code + pc;
    int32_t d = depth[pc] - 1, pops, pushes;
    if (!check_op(k, rt, r, p, &pops, &pushes)) {
      ok = false;
      break;
    }
    // This test also keeps d from going negative below, which the unsigned casts rely on.
    if (pops > d) {
      fault(k, BAS_LOAD_CODE, "routine '%s': stack underflow at %u", rt.name, rt.off + pc);
      ok = false;
      break;
    }
    d += pushes - pops;
    if (static_cast<uint32_t>(d) > kMaxDepth) {
      fault(k, BAS_LOAD_CODE, "routine '%s': stack too deep at %u", rt.name, rt.off + pc);
      ok = false;
      break;
    }
    if (static_cast<uint32_t>(d) > maxd) maxd = static_cast<uint32_t>(d);
    const uint8_t o = p[0];
    if (o == BC_OP_RET) {
      // The stack must be empty at a return, so a Function cannot hand back its result there.
      if (d != 0) {
        fault(k, BAS_LOAD_CODE, "routine '%s': values left at return %u", rt.name, rt.off + pc);
        ok = false;
      }
      continue;
    }
    if (o == BC_OP_JMP || o == BC_OP_JZ || o == BC_OP_JNZ) {
      // Targets count from the start of the code section, reach() from the start of the routine:
      // with the routine at 100, a jump to 112 becomes 12. A target below the routine is refused
      // first, as the subtraction would wrap.
      const uint32_t t = op32(p + 1);
      if (t < rt.off || !reach(t - rt.off, d)) {
        if (t < rt.off)
          fault(k, BAS_LOAD_CODE, "routine '%s': jump to %u outside the routine", rt.name, t);
        ok = false;
        break;
      }
      if (o == BC_OP_JMP) continue;
    }
    // A conditional jump also goes on to the next instruction. Running off the end asks for
    // position rt.len, which reach() refuses, so a path can end only in a return.
    if (!reach(pc + bc_op_size(o), d)) {
      ok = false;
      break;
    }
  }
  // One entry more than the deepest depth found, so a routine that leaves nothing on the stack
  // still gets 1.
  rt.maxstack = static_cast<uint16_t>(maxd + 1);
  free(depth);
  free(work);
  return ok;
}

}  // namespace

// The steps build on each other: size and CRC first, then the sections in block order, then slots,
// then code. A failure can leave arrays allocated in img, so the caller must release it in that
// case too.
int32_t bc_image_read(const uint8_t* block, size_t avail, BcImage* img, char* text, size_t size) {
  // Whatever img held is overwritten without being freed; an image still loaded there must be
  // released first.
  memset(img, 0, sizeof *img);
  Checker k{img, text, size, 0};
  if (text && size) text[0] = 0;
  if (!block || avail < BC_HEADER_SIZE || !bc_header_size(block))
    return fault(&k, BAS_LOAD_HEADER, "not a code block (magic, version or size)");
  const uint32_t total = bc_header_size(block);
  if (total > avail) return fault(&k, BAS_LOAD_HEADER, "the block claims %u bytes, %zu present", total, avail);
  if (bc_checked_size(block, avail) != total) return fault(&k, BAS_LOAD_CRC, "the CRC does not match");
  // Parsing works on a private copy, because literals, code and line table stay as pointers into
  // it. The caller's block is not needed afterwards, and bytes beyond its stated size are ignored.
  img->bytes = static_cast<uint8_t*>(malloc(total));
  if (!img->bytes) return fault(&k, BAS_LOAD_NOMEM, "no memory for %u bytes", total);
  memcpy(img->bytes, block, total);
  img->size = total;
  Reader r{img->bytes, BC_HEADER_SIZE, total, true};
  uint32_t lit_max = 0;
  if (!read_routines(&k, &r) || !read_vars(&k, &r) || !read_refs(&k, &r) ||
      !read_consts(&k, &r, &lit_max) || !read_lits(&k, &r))
    return k.err;
  if (lit_max > img->nlits) return fault(&k, BAS_LOAD_FORMAT, "a constant names literal %u", lit_max - 1);
  img->code_len = rd32(&r);
  if (!r.ok || img->code_len > total - r.pos) return fault(&k, BAS_LOAD_FORMAT, "code length");
  img->code = img->bytes + r.pos;
  r.pos += img->code_len;
  img->nlines = rd32(&r);
  // Dividing the bytes left avoids a product that could overflow: with 50 bytes left, at most 6
  // entries of 8 bytes pass.
  if (!r.ok || img->nlines > (total - r.pos) / 8) return fault(&k, BAS_LOAD_FORMAT, "line count");
  img->lines = img->bytes + r.pos;
  r.pos += img->nlines * 8;
  if (r.pos != total) return fault(&k, BAS_LOAD_FORMAT, "%u bytes after the line table", total - r.pos);
  for (uint32_t i = 0; i < img->nlines; ++i) {
    const uint32_t off = op32(img->lines + 8 * i);
    // Equal offsets are allowed but a step back is not, since bc_line_of searches by halves.
    if (off > img->code_len || (i && off < op32(img->lines + 8 * (i - 1))))
      return fault(&k, BAS_LOAD_FORMAT, "line table entry %u out of order", i);
  }
  if (!assign_slots(&k)) return k.err;
  for (uint32_t i = 0; i < img->nroutines; ++i)
    if (!check_routine(&k, i)) return k.err;
  return BAS_LOAD_OK;
}

// This also works on a half-read image, as free accepts null. The final memset makes a second call
// harmless and drops the pointers into the freed bytes.
void bc_image_release(BcImage* img) {
  free(img->bytes);
  free(img->routines);
  free(img->vars);
  free(img->refs);
  free(img->lits);
  memset(img, 0, sizeof *img);
}

uint32_t bc_line_of(const BcImage* img, uint32_t offset) {
  // The last entry at or before the offset (entries are in order).
  uint32_t lo = 0, hi = img->nlines, line = 0;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (op32(img->lines + 8 * mid) <= offset) {
      line = op32(img->lines + 8 * mid + 4);
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return line;
}
