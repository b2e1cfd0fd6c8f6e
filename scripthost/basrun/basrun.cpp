// basrun: compiles a script file with the system's extension registered, the
// way drawing scripts are compiled, and writes the code block to a file.
//   basrun -c OUT FILE.bas
// A failing compile prints "line:column: number text" and exits with 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "scripthost/engine/basic.h"
#include "scripthost/plext/plext.h"

namespace {

const char kUsage[] = "usage: basrun -c OUT FILE.bas\n"
                      "  compiles FILE.bas with the script extension into the code block OUT\n";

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
  g_error.text = text ? text : "";
}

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

bool write_file(const char* path, const void* data, size_t size) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  ok = fclose(f) == 0 && ok;
  if (!ok) remove(path);
  return ok;
}

int usage_error() {
  fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 4 || strcmp(argv[1], "-c") != 0) return usage_error();
  const char* out = argv[2];
  const char* in = argv[3];
  std::string text;
  if (!read_file(in, &text)) {
    fprintf(stderr, "basrun: cannot read %s\n", in);
    return 1;
  }
  if (text.find('\0') != std::string::npos) {
    fprintf(stderr, "basrun: %s is not a text file\n", in);
    return 1;
  }
  int32_t err = 0;
  const BasHandle inst = bas_instance_create(BAS_KIND_MAIN, 0, &err, 0, 10000);
  if (!inst) {
    fprintf(stderr, "basrun: no engine instance (%d)\n", err);
    return 1;
  }
  bas_control(inst, BAS_CTL_COMPILE_ERROR_CB, reinterpret_cast<intptr_t>(&on_compile_error),
              nullptr);
  if (pl_register_extension(inst, &pl_extension_callback) != 0) {
    fputs("basrun: the script extension cannot be registered\n", stderr);
    bas_instance_destroy(inst);
    return 1;
  }
  BasRequest r{BAS_REQ_COMPILE, BAS_REQ_FLAG, 0, inst, reinterpret_cast<intptr_t>(text.c_str()), 0};
  const int32_t status = bas_request(&r);
  int rc = 0;
  if (status == BAS_ST_OK) {
    void* block = reinterpret_cast<void*>(r.result);
    const intptr_t size = bas_control(reinterpret_cast<BasHandle>(block), 0, 0, nullptr);
    if (size <= 0 || !write_file(out, block, static_cast<size_t>(size))) {
      fprintf(stderr, "basrun: cannot write %s\n", out);
      rc = 1;
    }
    bas_block_free(block);
  } else if (status == BAS_ST_COMPILE_ERROR && g_error.seen) {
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
