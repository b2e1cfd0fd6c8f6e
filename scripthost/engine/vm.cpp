// Runs: one routine of a module executed slice by slice. The interpreter
// keeps an explicit stack of frames and values (no C++ recursion per call),
// counts the bytes its frames take against the run's stack budget, and
// stops each slice after the instance's budget of instructions, so a long
// script never blocks its program. A run-time error ends the run and goes
// to the instance's callback once, with the line of the failing statement.
#include <stdlib.h>
#include <string.h>

#include "scripthost/engine/codeblock.h"
#include "scripthost/engine/vm_int.h"

namespace {

constexpr uint32_t kDefaultStack = 0x10000;  // stack budget of a new run, bytes
constexpr uint32_t kMinStack = 1024;
constexpr uint32_t kMaxStack = 1u << 28;
// Added to every routine's cost in enter, so even a routine without slots uses up budget and
// endless recursion ends in BAS_RT_STACK.
constexpr uint32_t kFrameBytes = 32;         // a frame's own cost beside its values
constexpr uint32_t kMaxArrayItems = 1u << 20;
constexpr int32_t kMaxArgs = BAS_ARGS_MAX * 4;

struct Frame {
  // Index into the image's routines. RET uses it to find the result slot and whether a value goes
  // back to the caller.
  uint32_t routine;
  // For a frame below the top this is the return address. For the top frame it is stale while
  // execute runs, because the live pc is a local there until sync or the end of the slice.
  uint32_t pc;    // absolute code offset
  uint32_t base;  // first local slot in the value stack
  // Kept in the frame so that RET gives back exactly what enter added to `used`.
  uint32_t cost;  // bytes counted against the budget
};

}  // namespace

struct BasRun {
  // Holds BAS_MAGIC_RUN while the run is alive; run_of turns down a handle whose value differs.
  uint32_t magic;
  BasModule* m;
  uint32_t routine;
  int32_t state;
  int32_t error;
  // Stored for the host through BAS_RCTL_HOST; the interpreter itself does not read it.
  intptr_t host;
  uint32_t stack_budget, used;
  // `started` closes the argument slots for good at the first slice. `stop_req` is set only while
  // the run is RUNNING and is read after each extension call and after the loop.
  bool started, stop_req;
  uint8_t slots[kMaxArgs][sizeof(double)];  // the host's argument slots
  // Value stack shared by all frames: `cap` values are allocated and the first `sp` are live. It
  // can move when it grows, so pointers into it do not survive enter.
  BasValue* st;
  uint32_t cap, sp;
  Frame* frames;
  uint32_t nframes, capframes;
  // Text of the PRINT line being built, not zero-terminated. `line_items` counts the items in it
  // and decides whether a blank goes before the next one.
  char* line;
  uint32_t line_len, line_cap, line_items;
};

namespace {

BasRun* run_of(BasHandle h) {
  BasRun* r = reinterpret_cast<BasRun*>(h);
  return r && r->magic == BAS_MAGIC_RUN ? r : nullptr;
}

// Instruction lengths by operation code (0: not an operation).
struct OpSizes {
  // Filled once from bc_op_size, so the loop in execute finds an instruction's length by one table
  // read.
  uint8_t n[256];
  OpSizes() {
    for (int i = 0; i < 256; ++i) n[i] = static_cast<uint8_t>(bc_op_size(static_cast<uint8_t>(i)));
  }
};

// Clears a value; only texts and arrays hold anything to release.
inline void clear(BasValue* v) {
  // The type tag alone decides, so numbers, booleans and objects are dropped without a call. This
  // is the cheap form for the hot paths in execute.
  if (v->t == BAS_T_STRING || v->t == BAS_V_ARRAY) bas_value_clear(v);
  else v->t = BAS_V_EMPTY;
}
inline bool whole(const BasValue* v) { return v->t == BAS_T_INTEGER || v->t == BAS_T_LONG; }

// Operands are little-endian and unaligned in the code, so they are put together byte by byte.
uint16_t op16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t op32(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void fail(BasRun* r, int32_t err, uint32_t pc) {
  // State and error are set before the callback, so a host that asks bas_run_control from inside
  // it already sees the failure and can get the module by BAS_RCTL_MODULE.
  r->state = BAS_RUN_FAILED;
  r->error = err;
  BasInstance* inst = r->m->inst;
  if (inst->on_runtime_error)
    inst->on_runtime_error(reinterpret_cast<BasHandle>(inst), reinterpret_cast<BasHandle>(r), err,
                           static_cast<int32_t>(bc_line_of(&r->m->img, pc)), 0, 0, 0, 0);
}

// Room for `n` more values on the value stack.
bool reserve(BasRun* r, uint32_t n) {
  if (r->sp + n <= r->cap) return true;
  // Capacity starts at 64 and doubles: with 60 values live and 10 more wanted, 70 exceeds 64 and
  // the stack grows to 128.
  uint32_t nc = r->cap ? r->cap : 64;
  while (nc < r->sp + n) nc *= 2;
  BasValue* s = static_cast<BasValue*>(realloc(r->st, nc * sizeof(BasValue)));
  if (!s) return false;
  r->st = s;
  r->cap = nc;
  return true;
}

// Converts a value for a parameter or variable of `type` in place.
int32_t coerce(BasValue* v, uint8_t type) {
  // A Variant target takes any value as it is, and a value already of the right type needs no
  // work.
  if (type == BAS_T_VARIANT || v->t == type) return 0;
  BasValue t{};
  // The conversion goes to a temporary, so on failure `v` still holds its old value and its owner
  // can clear it as usual.
  const int32_t e = vm_convert(v, type, &t);
  if (e) return e;
  bas_value_clear(v);
  *v = t;
  return 0;
}

// Enters routine `ri` with `n` arguments (moved in, cleared on failure).
int32_t enter(BasRun* r, uint32_t ri, BasValue* args, uint32_t n) {
  BasModule* m = r->m;
  const BcRoutine& rt = m->img.routines[ri];
  int32_t e = 0;
  // Arguments are converted before anything on the run changes. An error here, or in the checks
  // below, leaves stack, frames and `used` as they were, apart from spare capacity.
  for (uint32_t i = 0; i < n && !e; ++i) e = coerce(&args[i], rt.ptype[i]);
  // The cost covers the deepest state of the routine, not its present one: 3 slots and a working
  // depth of 5 cost 32 bytes plus eight values.
  const uint32_t cost = kFrameBytes + static_cast<uint32_t>(sizeof(BasValue)) * (rt.nslots + rt.maxstack);
  if (!e && r->used + cost > r->stack_budget) e = BAS_RT_STACK;
  // Space for the locals and the full working depth is reserved here once. The instructions in
  // execute push without any capacity check and rely on this.
  if (!e && !reserve(r, rt.nslots + rt.maxstack)) e = BAS_RT_NOMEM;
  if (!e && r->nframes == r->capframes) {
    const uint32_t nc = r->capframes ? r->capframes * 2 : 16;
    Frame* f = static_cast<Frame*>(realloc(r->frames, nc * sizeof(Frame)));
    if (f) {
      r->frames = f;
      r->capframes = nc;
    } else {
      e = BAS_RT_NOMEM;
    }
  }
  if (e) {
    // The caller has already taken the arguments off the value stack, so nobody else would release
    // them.
    for (uint32_t i = 0; i < n; ++i) bas_value_clear(&args[i]);
    return e;
  }
  const uint32_t base = r->sp;
  const uint8_t* types = m->slot_types + m->slot_off[ri];
  // The stack memory above `sp` holds leftovers, so each local gets its type's default before use.
  // Parameters are then moved over their defaults.
  for (uint32_t i = 0; i < rt.nslots; ++i) bas_value_default(&r->st[base + i], types[i]);
  for (uint32_t i = 0; i < n; ++i) r->st[base + rt.param_slot[i]] = args[i];
  r->sp = base + rt.nslots;
  // Execution begins at the routine's first instruction. The caller's frame must already hold its
  // return address, which is why CALL runs sync before this.
  r->frames[r->nframes++] = Frame{ri, rt.off, base, cost};
  r->used += cost;
  return 0;
}

// The array of an array variable, made on first use.
int32_t array_of(BasValue* slot, const BcVar& v, BasArray** out) {
  if (slot->t != BAS_V_ARRAY) return BAS_RT_TYPE;
  if (!slot->a) {
    // Bounds are the highest valid index, counted from 0, so bounds 2 and 3 give 3 * 4 = 12 items.
    // The limit is tested after each dimension, which keeps the product small before the next
    // multiplication.
    uint64_t count = 1;
    for (uint8_t d = 0; d < v.ndims; ++d) {
      count *= static_cast<uint64_t>(v.bounds[d]) + 1;
      if (count > kMaxArrayItems) return BAS_RT_NOMEM;
    }
    BasArray* a = static_cast<BasArray*>(malloc(sizeof(BasArray) + count * sizeof(BasValue)));
    if (!a) return BAS_RT_NOMEM;
    a->count = static_cast<uint32_t>(count);
    a->ndims = v.ndims;
    a->type = v.type;
    a->cls = v.cls;
    // The bounds are copied into the array, so element can check and flatten indexes without the
    // variable's description.
    memcpy(a->bounds, v.bounds, sizeof a->bounds);
    for (uint32_t i = 0; i < a->count; ++i) bas_value_default(&a->items[i], v.type);
    slot->a = a;
  }
  *out = slot->a;
  return 0;
}

int32_t element(BasArray* a, const BasValue* idx, BasValue** out) {
  // Items lie in row order, the last index running fastest. With bounds 2 and 3, indexes (1, 2)
  // give 0 * 3 + 1 = 1, then 1 * 4 + 2 = 6.
  uint32_t flat = 0;
  for (uint8_t d = 0; d < a->ndims; ++d) {
    int32_t k;
    const int32_t e = vm_long(&idx[d], &k);
    if (e) return e;
    // The sign is tested first, since a negative index would turn into a huge unsigned one. The
    // bound itself is a valid index.
    if (k < 0 || static_cast<uint32_t>(k) > a->bounds[d]) return BAS_RT_SUBSCRIPT;
    flat = flat * (a->bounds[d] + 1) + static_cast<uint32_t>(k);
  }
  *out = &a->items[flat];
  return 0;
}

// An object value fits a variable of class ref `cls` (0xFFFF: any class).
bool class_fits(const BasModule* m, const BasValue* v, uint16_t cls) {
  if (v->t != BAS_T_OBJECT) return false;
  // A value with no class counts as Nothing and fits every object variable.
  if (cls == BC_NO_REF || v->cls == BAS_NO_CLASS) return true;
  return m->img.refs[cls].mcls == v->cls;
}

// Calls an extension: `args` (count values) stay on the stack; the result
// goes to *result.
int32_t ext_call(BasRun* r, BasExtCallback cb, uint16_t id, BasValue* args, int32_t count,
                 uint8_t type, uint16_t rcls, BasValue* result) {
  // The result has the declared type's default before the call, so a callback that leaves it
  // alone, or a missing callback, still yields a usable value.
  bas_value_default(result, type == BAS_T_VARIANT ? static_cast<uint8_t>(BAS_V_EMPTY) : type);
  if (type == BAS_T_OBJECT) {
    result->cls = rcls;
    result->w = 0;
  }
  if (!cb) return 0;
  BasArgs a{args, count};
  const int32_t e = cb(r->m->inst->context, id, &a, result);
  if (result->t == BAS_V_ARRAY) bas_value_default(result, BAS_V_EMPTY);
  return e;
}

// Resolves a member by name on an object's class at run time.
int32_t late_member(BasRun* r, const BasValue* recv, const BcLit& name, const BasDef** def,
                    const BasExt** ext) {
  // Empty passes this test only to be reported as BAS_RT_NOTHING below, like an object without a
  // class; other non-objects are type errors.
  if (recv->t != BAS_T_OBJECT && recv->t != BAS_V_EMPTY) return BAS_RT_TYPE;
  if (recv->t == BAS_V_EMPTY || recv->cls == BAS_NO_CLASS || recv->cls >= r->m->nclasses)
    return BAS_RT_NOTHING;
  char n[BAS_NAME_MAX + 1];
  if (name.len > BAS_NAME_MAX) return BAS_RT_NO_MEMBER;
  memcpy(n, name.s, name.len);
  n[name.len] = 0;
  // The lookup goes by the class's name in the instance. It also yields the extension that owns
  // the class, and the class's index in that extension's table is what the member search needs.
  const BasDef* cls = bas_find_class(r->m->inst, r->m->classes[recv->cls].name, ext);
  *def = cls ? bas_find_member(*ext, static_cast<uint16_t>(cls - (*ext)->defs.items), n) : nullptr;
  return *def ? 0 : BAS_RT_NO_MEMBER;
}

bool print_add(BasRun* r, const char* s, uint32_t n) {
  // Room for the text, the joining blank and one spare byte.
  const uint32_t need = r->line_len + n + 2;
  if (need > r->line_cap) {
    uint32_t nc = r->line_cap ? r->line_cap : 128;
    while (nc < need) nc *= 2;
    char* p = static_cast<char*>(realloc(r->line, nc));
    if (!p) return false;
    r->line = p;
    r->line_cap = nc;
  }
  if (r->line_items++) r->line[r->line_len++] = ' ';
  memcpy(r->line + r->line_len, s, n);
  r->line_len += n;
  return true;
}

// `s = s & x` with `s` holding the only other reference to its text: the
// text grows in place (the variable's slot follows a move).
bool append_in_place(BasValue* a, const BasValue* b, BasValue* var) {
  // Two references mean exactly the operand on the stack and the variable. In `s = s & s` the
  // right operand holds a third one, so the general path runs and the text is never appended from
  // its own buffer.
  if (a->t != BAS_T_STRING || !a->s || a->s->refs != 2 || var->t != a->t || var->s != a->s)
    return false;
  char buf[64];
  const char* s;
  uint32_t n;
  if (b->t == BAS_T_STRING) {
    vm_text(b, &s, &n);
  } else if (b->t == BAS_T_INTEGER || b->t == BAS_T_LONG || b->t == BAS_T_DOUBLE ||
             b->t == BAS_T_BOOLEAN || b->t == BAS_V_EMPTY) {
    n = vm_format(b, buf, sizeof buf);
    s = buf;
  } else {
    return false;
  }
  BasStr* x = a->s;
  if (static_cast<uint64_t>(x->len) + n > kBasTextMax) return false;
  if (x->len + n > x->cap) {
    // Capacity at least doubles, so building a text piece by piece in a loop does not copy it
    // whole at every step.
    uint32_t nc = x->cap * 2;
    if (nc < x->len + n) nc = x->len + n;
    BasStr* y = static_cast<BasStr*>(realloc(x, sizeof(BasStr) + nc));
    // A failed realloc leaves the old block and both references intact, so the caller can still go
    // the general way.
    if (!y) return false;
    y->cap = nc;
    x = y;
    // The block may have moved, so both holders must get the new address; one left behind would
    // point to freed memory.
    a->s = var->s = x;
  }
  memcpy(x->data + x->len, s, n);
  x->len += n;
  return true;
}

// Executes up to `budget` instructions. Answers the state afterwards.
int32_t execute(BasRun* r, uint32_t budget) {
  BasModule* m = r->m;
  const BcImage& img = m->img;
  const uint8_t* code = img.code;
  BasValue* globals = m->globals;
  // Position and stack pointers are held in locals for speed. They must be written back with sync
  // before other code uses the run, and read again with reload once enter or RET changes the
  // frames.
  Frame* f = &r->frames[r->nframes - 1];
  uint32_t pc = f->pc;
  BasValue* st = r->st;
  uint32_t sp = r->sp;
  BasValue* locals = st + f->base;
  int32_t err = 0;
  uint32_t at_ = pc;
  static const OpSizes sizes;
  const uint32_t* var_slot = m->var_slot;
  const uint8_t* var_type = m->var_type;
  // One number space covers both kinds of variable: the BAS_VAR_GLOBAL bit selects the module's
  // globals, otherwise the number counts from the current frame's base. `locals` is captured by
  // reference, so reload redirects this too.
  auto slot = [&](uint16_t v) -> BasValue* {
    const uint32_t k = var_slot[v];
    return (k & BAS_VAR_GLOBAL) ? &globals[k & ~BAS_VAR_GLOBAL] : &locals[k];
  };
  auto sync = [&]() {
    f->pc = pc;
    r->sp = sp;
  };
  auto reload = [&]() {
    f = &r->frames[r->nframes - 1];
    pc = f->pc;
    st = r->st;
    sp = r->sp;
    locals = st + f->base;
  };
  while (budget--) {
    // Keeps the start of the instruction, since `pc` moves past it at once; fail needs it to find
    // the line of the statement.
    at_ = pc;
    const uint8_t* p = code + pc;
    pc += sizes.n[p[0]];
    switch (p[0]) {
      case BC_OP_INT: {
        const int32_t k = static_cast<int32_t>(op32(p + 1));
        // A literal takes the smallest whole type that holds it: 32767 is an Integer, 32768 a
        // Long. This matters later, because Integer arithmetic overflows at 16 bits.
        bas_value_default(&st[sp], k >= -32768 && k <= 32767 ? BAS_T_INTEGER : BAS_T_LONG);
        st[sp++].i = k;
        break;
      }
      case BC_OP_LIT: bas_value_copy(&st[sp++], &m->lits[op16(p + 1)]); break;
      case BC_OP_NOTHING: bas_value_default(&st[sp++], BAS_T_OBJECT); break;
      case BC_OP_LOAD: bas_value_copy(&st[sp++], slot(op16(p + 1))); break;
      case BC_OP_STORE: case BC_OP_SET: {
        const uint16_t v = op16(p + 1);
        BasValue* dst = slot(v);
        BasValue* top = &st[sp - 1];
        // SET checks the class and leaves `err` at 0, so the mismatch is given its code below.
        // STORE converts and already has one.
        if (p[0] == BC_OP_SET ? !class_fits(m, top, img.vars[v].cls)
                              : (err = coerce(top, var_type[v])) != 0) {
          if (!err) err = BAS_RT_TYPE;
          break;
        }
        // The new value is moved in before the old one is released, so the variable never shows a
        // released value.
        BasValue old = *dst;
        *dst = *top;
        --sp;
        clear(&old);
        break;
      }
      case BC_OP_LOADX: case BC_OP_STOREX: case BC_OP_SETX: {
        const uint16_t v = op16(p + 1);
        const uint8_t n = p[3];
        const BcVar& x = img.vars[v];
        BasArray* a;
        BasValue* el;
        const bool load = p[0] == BC_OP_LOADX;
        // The stack holds the n indexes and, for a store, the value above them. With n = 2 a store
        // starts at sp - 3 and a load at sp - 2.
        const uint32_t idx = sp - n - (load ? 0 : 1);
        if ((err = array_of(slot(v), x, &a)) != 0 || (err = element(a, &st[idx], &el)) != 0) break;
        if (load) {
          for (uint32_t i = idx; i < sp; ++i) bas_value_clear(&st[i]);
          sp = idx;
          bas_value_copy(&st[sp++], el);
          break;
        }
        BasValue* top = &st[sp - 1];
        if (p[0] == BC_OP_SETX ? !class_fits(m, top, x.cls) : (err = coerce(top, x.type)) != 0) {
          if (!err) err = BAS_RT_TYPE;
          break;
        }
        bas_value_clear(el);
        *el = *top;
        // The value now belongs to the array, so it leaves the stack without being cleared; only
        // the indexes are released.
        --sp;
        for (uint32_t i = idx; i < sp; ++i) bas_value_clear(&st[i]);
        sp = idx;
        break;
      }
      case BC_OP_BIN: {
        BasValue* a = &st[sp - 2];
        BasValue* b = &st[sp - 1];
        // `pc` already points at the next instruction. If that is a STORE to the variable on the
        // left, the text grows in place and the STORE then just drops the extra reference.
        if (p[1] == BC_BIN_CAT && code[pc] == BC_OP_STORE && append_in_place(a, b, slot(op16(code + pc + 1)))) {
          bas_value_clear(b);
          --sp;
          break;
        }
        if (whole(a) && whole(b)) {
          // Integer and Long operands without a call.
          const int64_t x = a->i, y = b->i;
          const bool wide = a->t == BAS_T_LONG || b->t == BAS_T_LONG;
          int64_t v;
          bool done = true, truth = false;
          switch (p[1]) {
            case BC_BIN_ADD: v = x + y; break;
            case BC_BIN_SUB: v = x - y; break;
            case BC_BIN_MUL: v = x * y; break;
            case BC_BIN_MOD: if (!y) { err = BAS_RT_DIV0; break; } v = x % y; break;
            case BC_BIN_LT: truth = true; v = x < y; break;
            case BC_BIN_LE: truth = true; v = x <= y; break;
            case BC_BIN_GT: truth = true; v = x > y; break;
            case BC_BIN_GE: truth = true; v = x >= y; break;
            case BC_BIN_EQ: truth = true; v = x == y; break;
            case BC_BIN_NE: truth = true; v = x != y; break;
            // Every other operator goes to vm_binary.
            default: done = false; v = 0; break;
          }
          // The break for a zero divisor left only the inner switch; this one leaves the
          // instruction.
          if (err) break;
          if (done) {
            if (truth) {
              a->t = BAS_T_BOOLEAN;
              // True is -1, all bits set. Integers 30000 + 10000 make 40000 and overflow, but with
              // one Long operand the same sum is a valid Long.
              a->i = v ? -1 : 0;
            } else if (wide ? (v < INT32_MIN || v > INT32_MAX) : (v < -32768 || v > 32767)) {
              err = BAS_RT_OVERFLOW;
              break;
            } else {
              a->t = wide ? BAS_T_LONG : BAS_T_INTEGER;
              a->i = static_cast<int32_t>(v);
            }
            --sp;
            break;
          }
        }
        BasValue out{};
        if ((err = vm_binary(p[1], a, b, &out)) != 0) break;
        clear(a);
        clear(b);
        *a = out;
        --sp;
        break;
      }
      case BC_OP_NEG: case BC_OP_NOT: {
        BasValue out{};
        BasValue* a = &st[sp - 1];
        if ((err = (p[0] == BC_OP_NEG ? vm_negate(a, &out) : vm_not(a, &out))) != 0) break;
        bas_value_clear(a);
        *a = out;
        break;
      }
      case BC_OP_JMP: pc = op32(p + 1); break;
      case BC_OP_JZ: case BC_OP_JNZ: {
        bool t;
        BasValue* c = &st[sp - 1];
        if (c->t == BAS_T_BOOLEAN || whole(c)) t = c->i != 0;
        else if ((err = vm_truth(c, &t)) != 0) break;
        clear(&st[--sp]);
        // JNZ jumps on true and JZ on false, so the jump is taken when the truth value equals
        // "this is JNZ".
        if (t == (p[0] == BC_OP_JNZ)) pc = op32(p + 1);
        break;
      }
      case BC_OP_CALL: {
        const uint8_t n = p[3];
        BasValue args[kMaxArgs];
        // The arguments are moved to a C++ array first: the new frame starts where they lay, and
        // enter may move the whole stack. From here on enter owns them, even when it fails.
        memcpy(args, &st[sp - n], n * sizeof(BasValue));
        sp -= n;
        sync();
        if ((err = enter(r, op16(p + 1), args, n)) != 0) break;
        reload();
        break;
      }
      case BC_OP_RET: {
        // A copy, since the frame is taken off the stack below while its base and cost are still
        // needed.
        const Frame fr = *f;
        const BcRoutine& rt = img.routines[fr.routine];
        BasValue res{};
        if (rt.result_slot != BC_NO_REF) {
          res = st[fr.base + rt.result_slot];
          // The result was moved out; emptying its slot keeps the loop below from releasing it.
          bas_value_default(&st[fr.base + rt.result_slot], BAS_V_EMPTY);
        }
        for (uint32_t i = fr.base; i < sp; ++i) bas_value_clear(&st[i]);
        sp = fr.base;
        r->used -= fr.cost;
        // The entry routine has returned, so there is no caller to take the result and the run is
        // over.
        if (--r->nframes == 0) {
          bas_value_clear(&res);
          r->sp = sp;
          r->state = BAS_RUN_ENDED;
          return r->state;
        }
        if (rt.kind == BC_FUNCTION) st[sp++] = res;
        r->sp = sp;
        reload();
        break;
      }
      case BC_OP_BUILTIN: {
        const uint8_t n = p[2];
        BasValue out{};
        if ((err = vm_builtin(p[1], &st[sp - n], n, &out)) != 0) break;
        for (uint32_t i = sp - n; i < sp; ++i) bas_value_clear(&st[i]);
        sp -= n;
        st[sp++] = out;
        break;
      }
      case BC_OP_EXT: case BC_OP_MGET: case BC_OP_MCALL: case BC_OP_MPUT: {
        const BcRef& d = img.refs[op16(p + 1)];
        const uint8_t n = p[3];
        const bool member = p[0] != BC_OP_EXT;
        // Counts the receiver and, for MPUT, the assigned value as arguments: `obj.x = v` passes 2
        // values with n = 0, the receiver first.
        const int32_t count = n + (member ? 1 : 0) + (p[0] == BC_OP_MPUT ? 1 : 0);
        BasValue* args = &st[sp - count];
        if (member) {
          if (args[0].t != BAS_T_OBJECT || args[0].cls == BAS_NO_CLASS) {
            err = args[0].t == BAS_T_OBJECT || args[0].t == BAS_V_EMPTY ? BAS_RT_NOTHING : BAS_RT_TYPE;
            break;
          }
          // The call was bound to one class when compiled, so an object of another class must not
          // reach this callback.
          if (args[0].cls != d.mcls) {
            err = BAS_RT_TYPE;
            break;
          }
        }
        BasValue out{};
        if (p[0] == BC_OP_EXT && d.kind == BAS_DEF_CONSTANT) {
          // An object constant of the extension: a reference of its class.
          bas_value_default(&out, BAS_T_OBJECT);
          out.cls = d.rcls;
        } else {
          // A property has two ids: `get_id` for reading and `id` for writing. Other members use
          // `id`.
          const uint16_t id = d.kind == BAS_DEF_PROPERTY && p[0] != BC_OP_MPUT ? d.get_id : d.id;
          const bool wants = p[0] == BC_OP_MGET || (p[0] == BC_OP_EXT && d.kind == BAS_DEF_FUNCTION);
          sync();
          err = ext_call(r, d.cb, id, args, count, wants ? d.type : 0, d.rcls, &out);
          if (r->stop_req) err = -1;  // a stop wins over the call's own outcome
        }
        if (err) {
          bas_value_clear(&out);
          break;
        }
        // Arguments are released only after success. After an error they stay on the stack, below
        // `sp`, until run_clear.
        for (int32_t i = 0; i < count; ++i) bas_value_clear(&args[i]);
        sp -= static_cast<uint32_t>(count);
        if (p[0] == BC_OP_MGET || (p[0] == BC_OP_EXT && d.kind != BAS_DEF_PROCEDURE))
          st[sp++] = out;
        else
          bas_value_clear(&out);
        break;
      }
      case BC_OP_LATE_GET: case BC_OP_LATE_CALL: {
        const uint8_t n = p[3];
        BasValue* args = &st[sp - n - 1];
        const BasDef* d = nullptr;
        const BasExt* ext = nullptr;
        if ((err = late_member(r, &args[0], img.lits[op16(p + 1)], &d, &ext)) != 0) break;
        const bool get = p[0] == BC_OP_LATE_GET;
        // A property read takes no arguments. For other members the count could not be checked
        // until the member was known, so it is checked here against the definition.
        if (d->kind == BAS_DEF_PROPERTY ? n != 0 : (n < d->min || n > d->max)) {
          err = BAS_RT_ARG_COUNT;
          break;
        }
        uint16_t rcls = BAS_NO_CLASS;
        if (d->type == BAS_T_OBJECT && d->cls < ext->defs.count) {
          // The definition names a class by its index in the extension, but values carry the
          // module's own class number, so the class is looked up in the module first.
          rcls = bas_module_class(m, ext->defs.items[d->cls].name, ext->callback);
          if (rcls == BAS_NO_CLASS) {
            err = BAS_RT_NOMEM;
            break;
          }
        }
        BasValue out{};
        sync();
        err = ext_call(r, ext->callback, d->kind == BAS_DEF_PROPERTY ? d->get_id : d->id, args,
                       n + 1, get ? d->type : 0, rcls, &out);
        if (r->stop_req) err = -1;
        if (err) {
          bas_value_clear(&out);
          break;
        }
        for (uint32_t i = 0; i <= n; ++i) bas_value_clear(&args[i]);
        // One more than n, for the receiver.
        sp -= n + 1u;
        if (get) st[sp++] = out;
        else bas_value_clear(&out);
        break;
      }
      case BC_OP_POP: clear(&st[--sp]); break;
      case BC_OP_SWAP: {
        const BasValue t = st[sp - 1];
        st[sp - 1] = st[sp - 2];
        st[sp - 2] = t;
        break;
      }
      case BC_OP_FORCHK: {
        const BasValue* step = slot(op16(p + 5));
        const BasValue* var = slot(op16(p + 1));
        const BasValue* end = slot(op16(p + 3));
        if (whole(step) && whole(var) && whole(end)) {
          bas_value_default(&st[sp], BAS_T_BOOLEAN);
          // The step's sign gives the direction: with step -1 the loop goes on while the variable
          // is at least the end value, so 3 against 1 is true. A step of 0 counts as upward.
          st[sp++].i = (step->i < 0 ? var->i >= end->i : var->i <= end->i) ? -1 : 0;
          break;
        }
        BasValue out{};
        bool down;
        double sd;
        if ((err = vm_number(step, &sd)) != 0) break;
        down = sd < 0;
        if ((err = vm_binary(down ? BC_BIN_GE : BC_BIN_LE, slot(op16(p + 1)), slot(op16(p + 3)), &out)) != 0)
          break;
        st[sp++] = out;
        break;
      }
      case BC_OP_FORSTEP: {
        const uint16_t v = op16(p + 1);
        BasValue* var = slot(v);
        const BasValue* step = slot(op16(p + 3));
        // Only a variable that holds its declared type is changed in place. A Variant goes the
        // general way, where the addition picks the type of the result.
        if (whole(var) && whole(step) && var->t == var_type[v]) {
          const int64_t k = static_cast<int64_t>(var->i) + step->i;
          // The limit is that of the variable, not the step: an Integer at 32767 with step 1
          // overflows even if the step is a Long.
          if (var->t == BAS_T_LONG ? (k < INT32_MIN || k > INT32_MAX) : (k < -32768 || k > 32767)) {
            err = BAS_RT_OVERFLOW;
            break;
          }
          var->i = static_cast<int32_t>(k);
          break;
        }
        BasValue out{};
        if ((err = vm_binary(BC_BIN_ADD, var, step, &out)) != 0 ||
            (err = coerce(&out, var_type[v])) != 0) {
          bas_value_clear(&out);
          break;
        }
        bas_value_clear(var);
        *var = out;
        break;
      }
      case BC_OP_RANGE: {
        BasValue lo{}, hi{};
        // The stack holds the tested value, then the lower and upper limit. For 5 in 3 to 7 both
        // tests hold and the result is -1; the limits themselves are inside.
        if ((err = vm_binary(BC_BIN_GE, &st[sp - 3], &st[sp - 2], &lo)) != 0 ||
            (err = vm_binary(BC_BIN_LE, &st[sp - 3], &st[sp - 1], &hi)) != 0)
          break;
        for (uint32_t i = sp - 3; i < sp; ++i) bas_value_clear(&st[i]);
        sp -= 3;
        bas_value_default(&st[sp], BAS_T_BOOLEAN);
        st[sp++].i = (lo.i && hi.i) ? -1 : 0;
        break;
      }
      case BC_OP_PRINT: {
        BasValue t{};
        if ((err = vm_to_text(&st[sp - 1], &t)) != 0) break;
        const char* s;
        uint32_t n;
        vm_text(&t, &s, &n);
        const bool ok = print_add(r, s, n);
        bas_value_clear(&t);
        if (!ok) {
          err = BAS_RT_NOMEM;
          break;
        }
        // The item is popped only once its text is in the line.
        bas_value_clear(&st[--sp]);
        break;
      }
      case BC_OP_PRINTSEP: break;  // items are joined by one blank whatever the separator
      case BC_OP_PRINTEND: {
        BasInstance* inst = m->inst;
        // The length goes along because the line has no terminator, and the buffer is still null
        // if nothing was ever printed.
        if (inst->print_sink) inst->print_sink(inst->print_context, r->line ? r->line : "", r->line_len);
        // Only the counts are reset; the buffer is kept for the next line.
        r->line_len = r->line_items = 0;
        break;
      }
      case BC_OP_RAISE: {
        int32_t k;
        if ((err = vm_long(&st[sp - 1], &k)) != 0) break;
        // Numbers outside 1 to 65535 become BAS_RT_ARG, so a script can raise neither 0, which
        // would mean no error, nor -1, which means a stop.
        err = k >= 1 && k <= 65535 ? k : BAS_RT_ARG;
        break;
      }
      default:
        err = BAS_RT_TYPE;  // the loader admits no other code
        break;
    }
    if (err) break;
  }
  r->sp = sp;
  if (r->nframes) r->frames[r->nframes - 1].pc = pc;
  // -1 is the code for a stop, so an extension that answers -1 itself also ends the run as
  // STOPPED, without the error callback.
  if (err == -1 || (r->stop_req && !err)) {
    r->state = BAS_RUN_STOPPED;
    return r->state;
  }
  if (err) {
    fail(r, err, at_);
    return r->state;
  }
  // The instruction budget is used up. Frames and values stay in place and the next slice goes on
  // from the saved `pc`.
  r->state = BAS_RUN_READY;
  return r->state;
}

// The host's argument slots become the entry frame's arguments.
int32_t start(BasRun* r) {
  const BcRoutine& rt = r->m->img.routines[r->routine];
  BasValue args[kMaxArgs];
  // Slots are raw bytes read by the parameter's type: 16 bits for Integer and Boolean, a double,
  // or a text pointer. The default case, Variant included, reads a Long.
  for (uint8_t i = 0; i < rt.nparams; ++i) {
    const uint8_t* s = r->slots[i];
    BasValue& a = args[i];
    bas_value_default(&a, BAS_T_LONG);
    switch (rt.ptype[i]) {
      case BAS_T_INTEGER: case BAS_T_BOOLEAN: {
        int16_t x;
        memcpy(&x, s, sizeof x);
        a.t = rt.ptype[i];
        // Any nonzero Boolean from the host becomes -1, the value the interpreter uses for true.
        a.i = rt.ptype[i] == BAS_T_BOOLEAN ? (x ? -1 : 0) : x;
        break;
      }
      case BAS_T_DOUBLE:
        a.t = BAS_T_DOUBLE;
        memcpy(&a.d, s, sizeof a.d);
        break;
      case BAS_T_STRING: {
        const char* text;
        // The slot holds a pointer that is read only now, so the host's text must stay valid until
        // the first slice. A null pointer gives an empty text.
        memcpy(&text, s, sizeof text);
        if (vm_set_text(&a, text ? text : "", text ? static_cast<uint32_t>(strlen(text)) : 0)) {
          for (uint8_t k = 0; k < i; ++k) bas_value_clear(&args[k]);
          return BAS_RT_NOMEM;
        }
        break;
      }
      case BAS_T_OBJECT:
        // The slot is ignored; an object parameter of the entry routine starts as Nothing.
        bas_value_default(&a, BAS_T_OBJECT);
        break;
      default:
        memcpy(&a.i, s, sizeof a.i);
    }
  }
  return enter(r, r->routine, args, rt.nparams);
}

void run_clear(BasRun* r) {
  // Everything below `sp` is live, whatever frame it belongs to, so the frames need not be unwound
  // one by one. The buffers stay allocated for bas_run_free.
  for (uint32_t i = 0; i < r->sp; ++i) bas_value_clear(&r->st[i]);
  r->sp = 0;
  r->nframes = 0;
  r->used = 0;
}

}  // namespace

BasHandle bas_run_create(BasHandle module, const BasEntry* entry, int32_t reserved,
                         int32_t* error) {
  (void)reserved;
  int32_t dummy;
  int32_t* err = error ? error : &dummy;
  BasModule* m = bas_module_of(module);
  if (!m || m->inst->kind != BAS_KIND_MAIN) {
    *err = BAS_RUN_SCRATCH;
    return 0;
  }
  if (!entry) {
    *err = BAS_RUN_NO_ENTRY;
    return 0;
  }
  // bas_module_entry works on a copy, because the caller's entry is const; the routine number is
  // then read from that copy.
  BasEntry e = *entry;
  if (bas_module_entry(m, &e) != BAS_ENTRY_OK) {
    *err = BAS_RUN_NO_ENTRY;
    return 0;
  }
  BasRun* r = static_cast<BasRun*>(calloc(1, sizeof(BasRun)));
  if (!r) {
    *err = BAS_RUN_NOMEM;
    return 0;
  }
  r->magic = BAS_MAGIC_RUN;
  r->m = m;
  // The run keeps the module alive; bas_run_free gives this hold back through bas_module_drop.
  ++m->holds;
  // Entry numbers start at 1, routine indexes at 0.
  r->routine = e.entry - 1;
  r->state = BAS_RUN_READY;
  r->stack_budget = kDefaultStack;
  *err = BAS_RUN_OK;
  return reinterpret_cast<BasHandle>(r);
}

void* bas_run_arg(BasHandle run, int32_t index) {
  BasRun* r = run_of(run);
  // Arguments are counted from 1. After the first slice the slots have been read and no pointer is
  // given out any more.
  if (!r || r->started || index < 1 || index > r->m->img.routines[r->routine].nparams) return nullptr;
  return r->slots[index - 1];
}

int32_t bas_run_slice(BasHandle run) {
  BasRun* r = run_of(run);
  // Refuses a nested call, for instance from an extension's callback, since execute keeps this
  // run's position in locals.
  if (!r || r->state == BAS_RUN_RUNNING) return -1;
  // A run that has ended, failed or stopped just answers its state again, so no instruction runs
  // twice and the error callback is not repeated.
  if (r->state != BAS_RUN_READY) return r->state;
  r->state = BAS_RUN_RUNNING;
  if (!r->started) {
    r->started = true;
    const int32_t e = start(r);
    if (e) {
      // No instruction has run yet, so the error is reported at the start of the entry routine.
      fail(r, e, r->m->img.routines[r->routine].off);
      return r->state;
    }
  }
  return execute(r, r->m->inst->budget);
}

int32_t bas_run_free(BasHandle run) {
  BasRun* r = run_of(run);
  // A callback cannot free the run that is calling it; execute goes on using it after the callback
  // returns.
  if (!r || r->state == BAS_RUN_RUNNING) return -1;
  run_clear(r);
  free(r->st);
  free(r->frames);
  free(r->line);
  bas_module_drop(r->m);
  r->magic = BAS_MAGIC_DEAD;
  free(r);
  return 0;
}

intptr_t bas_run_control(BasHandle h, int32_t code, intptr_t value, bool* handled) {
  BasRun* r = run_of(h);
  *handled = r != nullptr;
  if (!r) return 0;
  switch (code) {
    case BAS_RCTL_ERROR: return r->error;
    case BAS_RCTL_STATE: return r->state;
    case BAS_RCTL_ACTIVE:
      return r->state == BAS_RUN_RUNNING ? 1 : r->state == BAS_RUN_READY ? 2 : 0;
    case BAS_RCTL_HOST:
      r->host = value;
      return 1;
    case BAS_RCTL_STACK:
      if (value < static_cast<intptr_t>(kMinStack) || value > static_cast<intptr_t>(kMaxStack)) return 0;
      // Takes effect at the next routine entry. If the new budget is below what is already used,
      // present frames go on and the next call fails.
      r->stack_budget = static_cast<uint32_t>(value);
      return 1;
    case BAS_RCTL_STOP:
      if (r->state == BAS_RUN_RUNNING) {
        // Only a request, because execute still works on the stack; the values are released later
        // by bas_run_free.
        r->stop_req = true;
        return 1;
      }
      if (r->state != BAS_RUN_READY) return 0;
      // Between slices no code is using the stack, so the run stops at once and its values are
      // released here.
      r->state = BAS_RUN_STOPPED;
      run_clear(r);
      return 1;
    case BAS_RCTL_MODULE:
      // With value 1 the module is given only for a failed run, otherwise 0.
      if (value == 1) return r->state == BAS_RUN_FAILED ? reinterpret_cast<intptr_t>(r->m) : 0;
      return reinterpret_cast<intptr_t>(r->m);
    default:
      return 0;
  }
}

int32_t bas_set_print_sink(BasHandle instance, BasPrintFn sink, void* context) {
  BasInstance* inst = bas_instance_of(instance);
  if (!inst) return -1;
  // The sink belongs to the instance, so all its runs print to it. With a null sink PRINTEND drops
  // the line.
  inst->print_sink = sink;
  inst->print_context = context;
  return 0;
}
