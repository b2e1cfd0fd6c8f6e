// basrun: compiles a script file with the system's extension registered, the
// way drawing scripts are compiled, and writes the code block to a file; or
// loads a code block file and runs one of its routines slice by slice.
//   basrun -c OUT FILE.bas
//   basrun -r BLOCK -e ROUTINE [-s BUDGET] [-v] [ARG...]
// A failing compile prints "line:column: number text" and exits with 1; a
// run-time error prints "line: number" and exits with 1.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/base/atomicfile.h"
#include "common/base/progopt.h"
#include "scripthost/engine/basic.h"
#include "scripthost/plext/plext.h"

namespace {

// Each job opens its own engine instance through open_engine and tears it down before returning.
// Compiling reads the source, passes it to the engine as a request and stores the block that comes
// back. Running loads a block, looks the routine up, fills its argument slots and repeats slices
// until the run is no longer ready. The engine reports errors through callbacks that leave them in
// two globals, read after the engine call returns, so the callbacks have to be registered before
// the compile request or the first slice.
const char kUsage[] =
    "usage: basrun -c OUT FILE.bas\n"
    "       basrun -r BLOCK -e ROUTINE [-s BUDGET] [-v] [ARG...]\n"
    "  -c  compiles FILE.bas with the script extension into the code block OUT\n"
    "  -r  loads the code block BLOCK and runs ROUTINE with the arguments, BUDGET\n"
    "      instructions per slice; -v prints the slice count on standard error\n";

struct LastError {
  bool seen;
  int32_t number, line, column;
  std::string text;
};
LastError g_error;

void on_compile_error(BasHandle, const char* text, int32_t number, int32_t line, int32_t column,
                      intptr_t, intptr_t, intptr_t) {
  g_error.seen = true;
  g_error.number = number;
  g_error.line = line;
  g_error.column = column;
  // The text is copied, so it can be printed after the callback has returned; a null text becomes
  // an empty one. A later error overwrites an earlier one.
  g_error.text = text ? text : "";
}

// Appends to out in pieces of up to 64 KiB, in binary mode so that blocks come through unchanged.
// An empty file succeeds and adds nothing; after a read error the result is false, but out may
// already hold part of the file.
bool read_file(const char* path, std::string* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// The filter write_file hands to afile_sweep, with the target's own name as arg. It accepts only
// an exact match, so names belonging to other targets are refused.
bool same_name(const char* name, void* arg) { return strcmp(name, static_cast<const char*>(arg)) == 0; }

// The block goes in place whole (a temporary file beside it, synced and
// renamed over it): a write that fails leaves the old block as it was, and
// a temporary file that a killed compile left beside it goes first.
bool write_file(const char* path, const void* data, size_t size) {
  std::string folder = path;
  const size_t slash = folder.rfind('/');
  std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  // "out.bc" gives the folder ".", "/out.bc" gives "/", and "a/b.bc" gives "a".
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  afile_sweep(folder.c_str(), same_name, name.data());
  return afile_replace(path, data, size, AFILE_MODE_TARGET, 0) == AFILE_OK;
}

int usage_error() {
  fputs(kUsage, stderr);
  return 2;
}

// The main instance with the system's extension registered, or 0 (told).
BasHandle open_engine() {
  int32_t err = 0;
  const BasHandle inst = bas_instance_create(BAS_KIND_MAIN, 0, &err, 0, 10000);
  if (!inst) {
    fprintf(stderr, "basrun: no engine instance (%d)\n", err);
    return 0;
  }
  if (pl_register_extension(inst, &pl_extension_callback) != 0) {
    fputs("basrun: the script extension cannot be registered\n", stderr);
    // Destroyed here because callers clean up only when they get a nonzero handle.
    bas_instance_destroy(inst);
    return 0;
  }
  return inst;
}

int compile_file(const char* out, const char* in) {
  std::string text;
  if (!read_file(in, &text)) {
    fprintf(stderr, "basrun: cannot read %s\n", in);
    return 1;
  }
  // The engine gets the source as a bare pointer without a length, so an embedded NUL would cut
  // the text short there.
  if (text.find('\0') != std::string::npos) {
    fprintf(stderr, "basrun: %s is not a text file\n", in);
    return 1;
  }
  const BasHandle inst = open_engine();
  if (!inst) return 1;
  bas_control(inst, BAS_CTL_COMPILE_ERROR_CB, reinterpret_cast<intptr_t>(&on_compile_error),
              nullptr);
  // The request carries only the address of the characters, so text must stay alive and unchanged
  // until bas_request returns.
  BasRequest r{BAS_REQ_COMPILE, BAS_REQ_FLAG, 0, inst, reinterpret_cast<intptr_t>(text.c_str()), 0};
  const int32_t status = bas_request(&r);
  int rc = 0;
  if (status == BAS_ST_OK) {
    void* block = reinterpret_cast<void*>(r.result);
    // The block's address doubles as the handle for asking its size in bytes; zero or less counts
    // as a failure.
    const intptr_t size = bas_control(reinterpret_cast<BasHandle>(block), 0, 0, nullptr);
    if (size <= 0) {
      fprintf(stderr, "basrun: cannot write %s\n", out);
      rc = 1;
    } else if (!write_file(out, block, static_cast<size_t>(size))) {
      fprintf(stderr, "basrun: cannot write %s: %s\n", out, strerror(errno));
      rc = 1;
    }
    bas_block_free(block);
  } else if (status == BAS_ST_COMPILE_ERROR && g_error.seen) {
    // Needs the callback to have run, since these fields come from it. A compile error status
    // without a callback ends in the general status message below.
    fprintf(stderr, "%d:%d: %d %s\n", g_error.line, g_error.column, g_error.number,
            g_error.text.c_str());
    rc = 1;
  } else if (status == BAS_ST_EMPTY) {
    fprintf(stderr, "basrun: %s holds no code\n", in);
    rc = 1;
  } else {
    fprintf(stderr, "basrun: compile failed (status %d)\n", status);
    rc = 1;
  }
  pl_unregister_extension(inst);
  bas_instance_destroy(inst);
  return rc;
}

void print_line(void*, const char* line, size_t len) {
  // The line is written by its length, so it needs no terminator, and the newline is added here.
  fwrite(line, 1, len, stdout);
  fputc('\n', stdout);
}

struct RunError {
  bool seen;
  int32_t number, line;
};
RunError g_run_error;

void on_runtime_error(BasHandle, BasHandle, int32_t number, int32_t line, intptr_t, intptr_t,
                      intptr_t, intptr_t) {
  g_run_error = RunError{true, number, line};
}

// Writes an argument text into a run's slot of the parameter's type.
bool set_arg(BasHandle run, int index, uint16_t type, const char* text) {
  void* slot = bas_run_arg(run, index);
  if (!slot) return false;
  char* end = nullptr;
  if (type == BAS_T_STRING) {
    // Stores the pointer, not the characters, so the text must outlive the run; run_block passes
    // strings from argv, which do.
    memcpy(slot, &text, sizeof text);
    return true;
  }
  if (type == BAS_T_DOUBLE) {
    const double d = strtod(text, &end);
    // Empty text is refused, and so is anything left after the number: "2.5x" stops at the x.
    if (!*text || *end) return false;
    memcpy(slot, &d, sizeof d);
    return true;
  }
  const long v = strtol(text, &end, 10);
  if (!*text || *end || v < INT32_MIN || v > INT32_MAX) return false;
  if (type == BAS_T_INTEGER || type == BAS_T_BOOLEAN) {
    // A 16-bit slot needs a tighter check before narrowing: 40000 passes the 32-bit range above
    // but is refused here.
    if (v < -32768 || v > 32767) return false;
    const int16_t x = static_cast<int16_t>(v);
    memcpy(slot, &x, sizeof x);
  } else {
    const int32_t x = static_cast<int32_t>(v);
    memcpy(slot, &x, sizeof x);
  }
  return true;
}

int run_block(const char* path, const char* routine, long budget, bool verbose, int nargs,
              char** args) {
  std::string block;
  if (!read_file(path, &block)) {
    fprintf(stderr, "basrun: cannot read %s\n", path);
    return 1;
  }
  const BasHandle inst = open_engine();
  if (!inst) return 1;
  int32_t err = 0;
  // A budget of 0 means that no -s was given, and the engine's own setting stays.
  if (budget && !bas_control(inst, BAS_CTL_BUDGET, budget, nullptr)) {
    fputs("basrun: the engine refuses the budget\n", stderr);
    pl_unregister_extension(inst);
    bas_instance_destroy(inst);
    return 1;
  }
  bas_control(inst, BAS_CTL_RUNTIME_ERROR_CB, reinterpret_cast<intptr_t>(&on_runtime_error), nullptr);
  bas_set_print_sink(inst, &print_line, nullptr);
  char why[256];
  const BasHandle module = bas_module_load_sized(inst, block.data(), block.size(), &err, why, sizeof why);
  // Stays 1 through every failure below and becomes 0 only when the run reaches its end. A failed
  // step leaves run at 0, which skips the arguments and slices but still reaches the shared
  // cleanup.
  int rc = 1;
  BasHandle run = 0;
  BasEntry entry{};
  BasArgDesc descs[BAS_ENTRY_ARGS_MAX];
  const bool found = module && bas_entry_fill(module, routine, &entry, descs);
  if (!module) {
    fprintf(stderr, "basrun: %s does not load (%d): %s\n", path, err, why);
  } else if (!found) {
    fprintf(stderr, "basrun: no routine %s with at most %d parameters\n", routine, BAS_ENTRY_ARGS_MAX);
  } else if (entry.nargs != nargs) {
    fprintf(stderr, "basrun: %s takes %d arguments\n", routine, entry.nargs);
  } else {
    run = bas_run_create(module, &entry, 4, &err);
    if (!run) fprintf(stderr, "basrun: %s cannot run (%d)\n", routine, err);
  }
  bool args_ok = true;
  // Slots count from 1 while descs and args count from 0, so args[0] goes to slot 1 with the type
  // in descs[0]. The loop goes on after a bad argument, so that each one is reported.
  for (int i = 0; run && i < nargs; ++i)
    if (!set_arg(run, i + 1, descs[i].type, args[i])) {
      fprintf(stderr, "basrun: bad argument %s\n", args[i]);
      args_ok = false;
    }
  if (run && args_ok) {
    long slices = 0;
    int32_t state;
    // At least one slice runs, so the count starts at 1 for a routine that ends within its first
    // budget.
    do {
      state = bas_run_slice(run);
      ++slices;
    } while (state == BAS_RUN_READY);
    // Flushed before anything goes to standard error, so that the script's output comes first when
    // both streams share one destination.
    fflush(stdout);
    if (verbose) fprintf(stderr, "slices: %ld\n", slices);
    if (state == BAS_RUN_ENDED) rc = 0;
    else if (g_run_error.seen) fprintf(stderr, "%d: %d\n", g_run_error.line, g_run_error.number);
  }
  // Released in the reverse order of creation: run, module, extension, instance.
  if (run) bas_run_free(run);
  if (module) bas_module_free(module);
  pl_unregister_extension(inst);
  bas_instance_destroy(inst);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const KxProg prog = {"basrun", kUsage, nullptr};
  kx_prog_start(&prog, argc, argv);
  if (argc >= 2 && argv[1][0] == '-' && strcmp(argv[1], "-c") != 0 && strcmp(argv[1], "-r") != 0)
    kx_prog_bad_option(&prog, argv[1], KX_EXIT_USAGE);
  if (argc == 4 && strcmp(argv[1], "-c") == 0) return compile_file(argv[2], argv[3]);
  if (argc < 3 || strcmp(argv[1], "-r") != 0) return usage_error();
  const char* block = argv[2];
  const char* routine = nullptr;
  long budget = 0;
  bool verbose = false;
  int i = 3;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "-e") == 0 && i + 1 < argc) {
      routine = argv[++i];
    } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      char* end = nullptr;
      budget = strtol(argv[++i], &end, 10);
      // Empty text parses as 0 and is refused by the lower bound; the upper bound keeps the budget
      // within 32 bits.
      if (*end || budget <= 0 || budget > INT32_MAX) return usage_error();
    } else if (strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (strcmp(argv[i], "--") == 0) {
      // Steps over the "--" itself, so that the words after it reach the routine even when they
      // start with a dash.
      ++i;
      break;
    } else if (argv[i][0] == '-' && argv[i][1] && !(argv[i][1] >= '0' && argv[i][1] <= '9')) {
      // With a value behind them, -e and -s are taken by the branches above, so here they can only
      // be the last word.
      if ((strcmp(argv[i], "-e") == 0 || strcmp(argv[i], "-s") == 0) && i + 1 >= argc)
        kx_prog_missing_value(&prog, argv[i], KX_EXIT_USAGE);
      kx_prog_bad_option(&prog, argv[i], KX_EXIT_USAGE);
    } else {
      // A plain word, a lone "-" or a negative number such as -5 ends the options and becomes the
      // first argument.
      break;
    }
  }
  if (!routine) return usage_error();
  // With "-r b -e Show 10 t", argc is 7 and i stops at 5, which leaves two arguments.
  return run_block(block, routine, budget, verbose, argc - i, argv + i);
}
