// lm_tags: reads and writes several number tags of a running application
// in one registration, for the on-line change tests' loops (kxctl does one
// tag a call). Each argument is "NAME" (prints "NAME=VALUE" on a line) or
// "NAME=VALUE" (writes it); NAME is a tag reference of the application's
// object table (KXAPP), as kxctl takes it. Registers from KXNAME, KXDOMAIN
// and KXUSER. Exit code 0, or 1 after a line on standard error.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/tags/tagref.h"
#include "kernel/kx.h"

namespace {

bool resolve(const char* app, const std::string& text, uint32_t* id) {
  TagRef ref;
  tagref_init(&ref);
  if (tagref_parse_plain(&ref, text.c_str()) != TAGREF_OK) return false;
  CtFile ct{};
  if (object_open(&ct, app) != CT_OK) return false;
  int rc = tagref_resolve(&ref, &ct, id);
  ct_close(&ct);
  return rc == TAGREF_OK;
}

// One argument; false after a line on standard error.
bool one(int tid, const char* app, const char* arg) {
  std::string name = arg, value;
  const bool write = name.find('=') != std::string::npos;
  if (write) {
    value = name.substr(name.find('=') + 1);
    name = name.substr(0, name.find('='));
  }
  uint32_t id = 0;
  int16_t lt = -1;
  if (!resolve(app, name, &id) || kx_get_tag_info(&id, 1, &lt, nullptr) != 0) {
    fprintf(stderr, "lm_tags: no tag %s\n", name.c_str());
    return false;
  }
  uint8_t buf[8] = {};
  if (write) {
    if (lt == KX_LT_FLOAT) {
      double v = strtod(value.c_str(), nullptr);
      memcpy(buf, &v, sizeof v);
    } else if (lt == KX_LT_LONG) {
      int32_t v = static_cast<int32_t>(strtol(value.c_str(), nullptr, 10));
      memcpy(buf, &v, sizeof v);
    } else {
      int16_t v = static_cast<int16_t>(strtol(value.c_str(), nullptr, 10));
      memcpy(buf, &v, sizeof v);
    }
    if (kx_write(tid, &id, 1, buf) == 0) return true;
    fprintf(stderr, "lm_tags: write %s: error %d\n", arg, kx_errno(tid));
    return false;
  }
  if (kx_read_no_clear(tid, &id, 1, buf) != 0) {
    fprintf(stderr, "lm_tags: read %s: error %d\n", arg, kx_errno(tid));
    return false;
  }
  if (lt == KX_LT_FLOAT) {
    double v;
    memcpy(&v, buf, sizeof v);
    printf("%s=%.15g\n", arg, v);
  } else if (lt == KX_LT_LONG) {
    int32_t v;
    memcpy(&v, buf, sizeof v);
    printf("%s=%ld\n", arg, static_cast<long>(v));
  } else {
    int16_t v;
    memcpy(&v, buf, sizeof v);
    printf("%s=%d\n", arg, v);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* app = getenv("KXAPP");
  if (!app || !*app) {
    fprintf(stderr, "lm_tags: KXAPP is not set\n");
    return 1;
  }
  int tid = kx_proc_init("lm_tags", "test tags");
  if (tid < 0) {
    fprintf(stderr, "lm_tags: cannot register (code %d)\n", tid);
    return 1;
  }
  bool ok = true;
  for (int i = 1; i < argc && ok; ++i) ok = one(tid, app, argv[i]);
  kx_proc_exit(tid);
  return ok ? 0 : 1;
}
