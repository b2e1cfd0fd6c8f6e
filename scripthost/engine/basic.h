// The BASIC engine that compiles and runs drawing scripts: instances with
// their control codes, and extension descriptions through which a host
// declares the constants, classes, members, functions and procedures that
// scripts may use.
//
// Handles are pointer-sized; 0 means failure. Every object the engine hands
// out starts with a 32-bit kind magic that each call checks, so a handle of
// the wrong kind is refused (the call fails) instead of being misused. No
// C++ exception leaves the engine: failures come back as results and error
// words.
//
// Typical use by a host:
//   int32_t err;
//   BasHandle inst = bas_instance_create(BAS_KIND_MAIN, 0, &err, 0, 10000);
//   uint8_t p[BAS_PARAM_SIZE];
//   bas_control(inst, BAS_CTL_PARAM_READ, 0, p);  ... edit ...
//   bas_control(inst, BAS_CTL_PARAM_WRITE, 0, p);
//   bas_control(inst, BAS_CTL_BUDGET, 1000000, nullptr);
//   BasHandle d = bas_desc_new();
//   bas_def_class(d, "Thing", 2, 0); bas_def_property(d, 0, "name", ...);
//   void* block; uint32_t size;
//   if (bas_desc_finish(d, &block, &size)) {        // d is gone either way
//     bas_extension_add(inst, "My extension", block, callback);
//     bas_block_free(block);
//   }
//   ...
//   bas_extension_remove(inst, "My extension");
//   bas_instance_destroy(inst);
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uintptr_t BasHandle;

// Instance kinds: the main instance compiles and runs scripts; a scratch
// instance loads compiled code and enumerates it (reports).
enum BasKind : int32_t {
  BAS_KIND_SCRATCH = 2,
  BAS_KIND_MAIN = 3,
};

// Values of the error word of bas_instance_create.
enum BasError : int32_t {
  BAS_OK = 0,
  BAS_E_KIND = 1,    // kind is neither main nor scratch
  BAS_E_NOMEM = 2,   // no memory for the instance
  BAS_E_FAULT = 3,   // a failure injected by a test (bas_inject_failure)
};

// Value types of definitions and arguments.
enum BasType : int32_t {
  BAS_T_INTEGER = 2,   // 16-bit signed
  BAS_T_LONG = 3,      // 32-bit signed
  BAS_T_DOUBLE = 5,
  BAS_T_STRING = 8,
  BAS_T_BOOLEAN = 11,  // True is -1
  BAS_T_VARIANT = 12,
  BAS_T_OBJECT = 13,   // an object of a named class
};

enum : int32_t {
  BAS_FLAG_DEFAULT = 0x4000,  // the class's default member
  BAS_NO_ID = 0xFFFF,         // a class without id; the put id of a read-only property
  BAS_NAME_MAX = 80,          // longest name of a definition
  BAS_ARGS_MAX = 8,           // most arguments of a method, function or procedure
  BAS_PARAM_SIZE = 764,       // the instance parameter block
  BAS_PARAM_TEXT = 56,        // offset of the text kept in the parameter block
  BAS_PARAM_TEXT_MAX = 260,   // its room, terminating NUL included
};

// Control codes of an instance (bas_control). Answers are non-zero on success.
enum BasControlCode : int32_t {
  BAS_CTL_BUDGET = 0,            // value: instructions per run slice (0 refused)
  BAS_CTL_RUNTIME_ERROR_CB = 2,  // value: BasRuntimeErrorFn
  BAS_CTL_CONTEXT = 4,           // value: word handed to extension callbacks
  BAS_CTL_COMPILE_ERROR_CB = 7,  // value: BasCompileErrorFn
  BAS_CTL_PARAM_READ = 13,       // pointer: BAS_PARAM_SIZE bytes filled
  BAS_CTL_PARAM_WRITE = 14,      // pointer: BAS_PARAM_SIZE bytes taken
  BAS_CTL_RUNTIME_TEXT_CB = 22,  // value: BasErrorTextFn for run-time errors
  BAS_CTL_COMPILE_TEXT_CB = 23,  // value: BasErrorTextFn for compile errors
};

// Callbacks. The compile-error callback gets (instance, message text, error
// number, line, column, 0, 0, 0); the run-time error callback gets
// (instance, run, error number, line, 0, 0, 0, 0). The text callbacks get
// (instance, error number, buffer, size) and answer the length of the text
// written into buffer (terminated, at most size - 1 characters) or -1 when
// they have no text for the number.
typedef void (*BasCompileErrorFn)(BasHandle instance, const char* text, int32_t number,
                                  int32_t line, int32_t column, intptr_t, intptr_t, intptr_t);
typedef void (*BasRuntimeErrorFn)(BasHandle instance, BasHandle run, int32_t number,
                                  int32_t line, intptr_t, intptr_t, intptr_t, intptr_t);
typedef int32_t (*BasErrorTextFn)(BasHandle instance, int32_t number, char* buffer,
                                  int32_t size);

// Values and argument lists that extension calls carry; the run-time part of
// the engine defines them.
typedef struct BasValue BasValue;
typedef struct BasArgs BasArgs;
// An extension's callback: (context word of control 4, member id, arguments
// with the receiver first, result slot); answers 0, or a run-time error number.
typedef int32_t (*BasExtCallback)(intptr_t context, int32_t member_id, BasArgs* args,
                                  BasValue* result);

// ---- Instances ----
// Creates an instance of the given kind; *error (when not null) gets BAS_OK or
// a BasError. The two zero arguments are reserved; size is kept as given.
BasHandle bas_instance_create(int32_t kind, int32_t reserved1, int32_t* error,
                              int32_t reserved2, int32_t size);
// Destroys an instance with its extensions. 0, or -1 for a wrong handle.
int32_t bas_instance_destroy(BasHandle instance);
// A control code on a handle; the answer is 0 when refused.
intptr_t bas_control(BasHandle handle, int32_t code, intptr_t value, void* pointer);

// ---- Descriptions ----
// Definitions go into the description in call order; members (properties
// and methods) belong to the class opened last. Each definition call answers
// 1 when recorded, 0 when refused; the first refusal is kept and makes the
// finish fail (bas_desc_check tells it).
BasHandle bas_desc_new(void);
int32_t bas_def_constant(BasHandle d, const char* name, int32_t type, const char* cls,
                         int32_t value);
int32_t bas_def_class(BasHandle d, const char* name, int32_t id, int32_t reserved);
int32_t bas_def_property(BasHandle d, int32_t flags, const char* name, int32_t put_id,
                         int32_t get_id, int32_t type, const char* cls);
// Argument types come as a count and an array: the first `max` entries are the
// types; entries past `max` must be 0 (a terminator some callers append).
int32_t bas_def_method(BasHandle d, int32_t flags, const char* name, int32_t id, int32_t min,
                       int32_t max, int32_t ntypes, const int32_t* types);
int32_t bas_def_method_result(BasHandle d, int32_t flags, const char* name, int32_t id,
                              int32_t result, const char* cls, int32_t min, int32_t max,
                              int32_t ntypes, const int32_t* types);
int32_t bas_def_function(BasHandle d, int32_t flags, const char* name, int32_t id,
                         int32_t result, const char* cls, int32_t min, int32_t max,
                         int32_t ntypes, const int32_t* types);
int32_t bas_def_procedure(BasHandle d, int32_t flags, const char* name, int32_t id,
                          int32_t min, int32_t max, int32_t ntypes, const int32_t* types);

// Why a description is refused (bas_desc_check).
enum BasDescFault : int32_t {
  BAS_DESC_OK = 0,
  BAS_DESC_BAD_NAME = 1,        // not an identifier, or longer than BAS_NAME_MAX
  BAS_DESC_BAD_TYPE = 2,        // a type outside BasType (or an object argument)
  BAS_DESC_NO_CLASS = 3,        // an object type naming no class defined so far
  BAS_DESC_BAD_COUNT = 4,       // min > max, max > BAS_ARGS_MAX, or too few types
  BAS_DESC_NO_OPEN_CLASS = 5,   // a member before any class
  BAS_DESC_DUPLICATE = 6,       // a name defined twice in its name space
  BAS_DESC_CONSTANT_CLASH = 7,  // a constant redefined with another type or value
  BAS_DESC_BAD_VALUE = 8,       // an Integer constant outside 16 bits, a bad id or flag
  BAS_DESC_NOMEM = 9,
  BAS_DESC_TOO_MANY = 10,       // more than 65535 definitions
};
// The first refusal of the description, or BAS_DESC_OK; -1 for a wrong handle.
int32_t bas_desc_check(BasHandle d);
// Finishes the description into a self-contained byte block (*block, *size;
// free it with bas_block_free). Non-zero on success. The description is
// released in every case.
int32_t bas_desc_finish(BasHandle d, void** block, uint32_t* size);
// Frees a block the engine handed out; anything else is left alone.
void bas_block_free(void* block);

// ---- Extensions ----
// Results of bas_extension_add and bas_extension_remove.
enum BasExtResult : int32_t {
  BAS_EXT_OK = 0,
  BAS_EXT_HANDLE = 1,     // not an instance
  BAS_EXT_BAD_NAME = 2,   // empty, or longer than 255 characters
  BAS_EXT_BAD_BLOCK = 3,  // the block fails its checks
  BAS_EXT_EXISTS = 4,     // an extension of that name is on the instance
  BAS_EXT_CLASH = 5,      // a class or global name clashes with another extension's
  BAS_EXT_NOMEM = 6,
  BAS_EXT_NOT_FOUND = 7,  // remove: no extension of that name
  BAS_EXT_FAULT = 8,      // a failure injected by a test
};
// Adds the definitions of a finished block to the instance under a name, with
// the callback that extension calls go to. The block stays the caller's.
int32_t bas_extension_add(BasHandle instance, const char* name, const void* block,
                          BasExtCallback callback);
int32_t bas_extension_remove(BasHandle instance, const char* name);
// Lists every extension's definitions in registration order into buffer
// (always terminated when size > 0); answers the length of the whole listing
// (which may exceed size - 1), or -1 for a wrong handle.
int32_t bas_extension_dump(BasHandle instance, char* buffer, int32_t size);

// ---- Requests ----
// A request to the main instance. Code 1 compiles the text at `argument` (a
// NUL-terminated script text) and on success leaves the code block in
// `result` (free it with bas_block_free; bas_control code 0 on the block
// answers its size). `flags` must hold BAS_REQ_FLAG.
enum : uint16_t {
  BAS_REQ_COMPILE = 1,
  BAS_REQ_FLAG = 0x1000,
};
struct BasRequest {
  uint16_t code;
  uint16_t flags;
  uint32_t reserved;
  BasHandle instance;
  intptr_t argument;
  intptr_t result;
};
// Request statuses.
enum BasStatus : int32_t {
  BAS_ST_OK = 0,
  BAS_ST_COMPILE_ERROR = 1,  // one compile-error callback was made
  BAS_ST_BAD_REQUEST = 2,    // unknown code, missing flag, not a main instance, no text
  BAS_ST_NOMEM = 3,
  BAS_ST_EMPTY = 18,         // the text holds only blanks, line ends and comments
};
// Carries out a request; answers a BasStatus.
int32_t bas_request(BasRequest* request);
// The engine's own short text of a compile error number (used when the host
// gives no text), or null for a number the compiler never reports.
const char* bas_compile_error_text(int32_t number);

// ---- Test-only fault injection ----
// Defined only for test programs that link the kxbasic_failpoints object
// library; in the installation's programs no operation is made to fail.
// Operations that can be made to fail.
enum BasFailOp : int32_t {
  BAS_FAIL_CREATE = 1,   // bas_instance_create
  BAS_FAIL_FINISH = 2,   // bas_desc_finish
  BAS_FAIL_ADD = 3,      // bas_extension_add
  BAS_FAIL_BUDGET = 4,   // bas_control code 0
};
// The n-th next call of the operation fails (n >= 1); n = 0 disarms it. The
// environment variable KXBAS_FAIL ("create", "finish", "add" or "control0",
// optionally ":n") arms one operation when the engine first looks, once per
// process.
void bas_inject_failure(int32_t op, int32_t n);

// ---- Modules ----
// A code block loads into a module of an instance. Loading checks every byte
// of the block: header, CRC, every offset, count and index, the names, the
// stack code (jumps land on instruction starts inside their routine, the
// stack depth agrees at every join and stays within the routine's maximum)
// and every extension class and member the block names against the
// instance's extensions (same id and kind). A fault loads nothing.
//
// Values of the error word of bas_module_load.
enum BasLoadError : int32_t {
  BAS_LOAD_OK = 0,
  BAS_LOAD_HANDLE = 1,     // not an instance, or no block
  BAS_LOAD_HEADER = 2,     // wrong magic or version, or a size outside the block
  BAS_LOAD_CRC = 3,        // the CRC does not match
  BAS_LOAD_FORMAT = 4,     // a count, offset, index or name out of range
  BAS_LOAD_CODE = 5,       // the stack code fails its checks
  BAS_LOAD_EXTENSION = 6,  // a class or member the block uses is not on the instance
  BAS_LOAD_NOMEM = 7,
};
// Loads the block (its size taken from its header) into a module; *error
// gets BAS_LOAD_OK or a BasLoadError and `text` (when not null, `size` bytes
// with room for the NUL) names the fault. Answers the module or 0.
BasHandle bas_module_load(BasHandle instance, const void* block, int32_t* error, char* text,
                          int32_t size);
// The same over a block of `avail` bytes (blocks read from files).
BasHandle bas_module_load_sized(BasHandle instance, const void* block, size_t avail,
                                int32_t* error, char* text, int32_t size);
// Frees a module: 0, or -1 for a wrong handle. Runs still going keep what
// they use until they are freed.
int32_t bas_module_free(BasHandle module);

// ---- Entry records ----
// An entry names a routine of a module to check and run: the name (ignoring
// case), the argument types the caller will give and the result it expects
// (type 0 for a Sub). The check writes back the entry word (routine index + 1).
enum : int32_t {
  BAS_ENTRY_NAME = 81,     // name room, terminating NUL included
  BAS_ENTRY_ARGS_MAX = 3,  // argument descriptors of an entry
};
struct BasArgDesc {
  uint16_t type;           // BasType
  uint8_t reserved[81];
};
struct BasEntry {
  char name[BAS_ENTRY_NAME];
  uint32_t entry;          // filled by the check: routine index + 1
  uint16_t reserved1;
  uint16_t nargs;
  const BasArgDesc* args;  // nargs descriptors (BAS_ENTRY_ARGS_MAX at most)
  BasArgDesc result;       // result type 0: a Sub
  uint16_t reserved2;
};
// Answers of bas_entry_check.
enum BasEntryCheck : int32_t {
  BAS_ENTRY_OK = 0,
  BAS_ENTRY_NONE = 2,         // no routine of that name
  BAS_ENTRY_KIND = 9,         // a Sub where a Function is wanted, or the other way round
  BAS_ENTRY_ARG_TYPE = 10,    // a parameter's type differs (a Variant parameter takes any)
  BAS_ENTRY_ARG_COUNT = 11,
  BAS_ENTRY_SYMBOLS = 12,     // the block fails the load checks
  BAS_ENTRY_RESULT_TYPE = 13,
};
// Checks an entry against a code block (its size from its header; the
// _sized form over `avail` bytes) and writes back the entry word.
int32_t bas_entry_check(const void* block, BasEntry* entry);
// Fills an entry for routine `name` of a module as the routine itself has
// it: its parameter types (into `args`, room for BAS_ENTRY_ARGS_MAX) and
// result type. 1 when the module has the routine and it takes at most
// BAS_ENTRY_ARGS_MAX parameters, else 0.
int32_t bas_entry_fill(BasHandle module, const char* name, BasEntry* entry, BasArgDesc* args);
int32_t bas_entry_check_sized(const void* block, size_t avail, BasEntry* entry);

// ---- Enumerations ----
// Routine records (BAS_PROC_RECORD bytes): name (81 bytes, NUL-terminated),
// then little-endian u16 words kind (0 Sub, 1 Function), parameter count,
// public (1) or private (0), first line, last line (lines past 65535 read
// 65535), then the u32 scope word that bas_var_first takes for the routine's
// parameters and locals, and a u32 0.
// Variable records (BAS_VAR_RECORD bytes): u16 type word (BasType, 0x4000
// for an array), u16 class index of an object type (bas_class_name; 0xFFFF
// for none), u16 parameter flag, 6 bytes 0, the name (81 bytes) at byte 12.
// Compiler-made variables and a Function's result slot are not listed.
enum : int32_t {
  BAS_PROC_RECORD = 99,
  BAS_PROC_KIND = 81, BAS_PROC_NPARAMS = 83, BAS_PROC_PUBLIC = 85, BAS_PROC_FIRST = 87,
  BAS_PROC_LAST = 89, BAS_PROC_SCOPE = 91,
  BAS_VAR_RECORD = 93,
  BAS_VAR_TYPE = 0, BAS_VAR_CLASS = 2, BAS_VAR_PARAM = 4, BAS_VAR_NAME = 12,
  BAS_VAR_ARRAY = 0x4000,
  BAS_SCOPE_PUBLIC = 1, BAS_SCOPE_PRIVATE = 2,
};
// The first routine of a module or of a code block (whose size its header
// gives) into `record`: an enumeration handle, or 0 when there is none (or
// the block fails the load checks).
BasHandle bas_proc_first(BasHandle module_or_block, uint8_t* record);
// The next routine: 1 with the record filled, 0 at the end.
int32_t bas_proc_next(BasHandle enumeration, uint8_t* record);
// The first variable of a scope (BAS_SCOPE_PUBLIC, BAS_SCOPE_PRIVATE or a
// routine's scope word): an enumeration, or 0 when there is none.
BasHandle bas_var_first(BasHandle module, int32_t scope, uint8_t* record);
int32_t bas_var_next(BasHandle enumeration, uint8_t* record);
// Ends an enumeration (of either kind): 0, or -1 for a wrong handle.
int32_t bas_enum_end(BasHandle enumeration);
// A routine by name (ignoring case): 1 with the record filled, else 0.
int32_t bas_proc_find(BasHandle module, const char* name, uint8_t* record);
// Writes the name of the module's class `cls` into the name field of a
// variable record: 1, or 0 for an unknown class.
int32_t bas_class_name(BasHandle module, int32_t cls, uint8_t* var_record);

// ---- Runs ----
// A run executes one routine of a module slice by slice on the main instance
// (a module of a scratch instance does not run). Error words of
// bas_run_create:
enum BasRunError : int32_t {
  BAS_RUN_OK = 0,
  BAS_RUN_NOMEM = 1,
  BAS_RUN_NO_ENTRY = 2,    // no such routine, or its parameters do not fit the entry
  BAS_RUN_SCRATCH = 3,     // a module of a scratch instance, or not a module
};
// Run states (control code 2).
enum BasRunState : int32_t {
  BAS_RUN_ENDED = 0,
  BAS_RUN_RUNNING = 1,     // inside a slice
  BAS_RUN_READY = 2,
  BAS_RUN_FAILED = 3,
  BAS_RUN_STOPPED = 4,
};
// Control codes of a run handle (bas_control).
enum BasRunControl : int32_t {
  BAS_RCTL_ERROR = 1,      // the last run-time error number (0 none)
  BAS_RCTL_STATE = 2,      // a BasRunState
  BAS_RCTL_ACTIVE = 3,     // 0 finished (ended, failed, stopped), 1 inside a slice, 2 ready
  BAS_RCTL_HOST = 5,       // value: a word kept for the host (answers 1)
  BAS_RCTL_STACK = 9,      // value: stack budget in bytes; below 1024 refused
  BAS_RCTL_STOP = 11,      // stops the run: no more slices, no callback
  BAS_RCTL_MODULE = 18,    // value 1: the module where the run failed (else 0); 0: its module
};
// Creates a run of the entry's routine; *error gets a BasRunError. The
// third argument is reserved (4).
BasHandle bas_run_create(BasHandle module, const BasEntry* entry, int32_t reserved,
                         int32_t* error);
// The slot of argument `index` (from 1) the host fills before the first
// slice, typed by the routine's parameter: int16_t for Integer and Boolean,
// int32_t for Long and Variant, double for Double, a const char* (copied
// at the start; null for "") for String. Objects start as Nothing. Null for
// a bad index or once the run started.
void* bas_run_arg(BasHandle run, int32_t index);
// Runs at most the instance's budget of instructions (control code 0).
// Answers the run's state afterwards, or -1 for a wrong handle or a run
// already inside a slice.
int32_t bas_run_slice(BasHandle run);
// Frees a run (a run inside a slice is refused): 0, or -1.
int32_t bas_run_free(BasHandle run);
// The lines the Print statement writes (without line end) go to the sink
// of the instance; without one they are dropped.
typedef void (*BasPrintFn)(void* context, const char* line, size_t len);
int32_t bas_set_print_sink(BasHandle instance, BasPrintFn sink, void* context);

// ---- Values seen by extension callbacks ----
// The arguments of an extension call: a member's receiver comes first, then
// the arguments in order; a global function or procedure gets its
// arguments only. The result slot holds the declared type's default (for an
// object a reference of the class with host word 0) until the callback sets it.
int32_t bas_args_count(const BasArgs* args);
BasValue* bas_args_at(BasArgs* args, int32_t index);
// The value's BasType (0 for empty).
int32_t bas_value_type(const BasValue* v);
// Numbers read as Long (rounded) or Double; texts and objects read as 0.
int32_t bas_value_long(const BasValue* v);
double bas_value_double(const BasValue* v);
// A text value's bytes (*len gets the length), else null.
const char* bas_value_text(const BasValue* v, uint32_t* len);
// The host word of an object (0 for Nothing or a non-object).
intptr_t bas_value_object(const BasValue* v);
void bas_value_set_long(BasValue* v, int32_t x);
void bas_value_set_double(BasValue* v, double x);
void bas_value_set_bool(BasValue* v, int32_t truth);
// Answers 0 when there is no memory for the text.
int32_t bas_value_set_text(BasValue* v, const char* s, uint32_t len);
// Keeps the slot's class (an object slot) and sets its host word.
void bas_value_set_object(BasValue* v, intptr_t word);
