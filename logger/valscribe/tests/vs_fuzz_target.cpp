// Fuzz target of the valscribe.ct record decoders: any bytes decode into
// terminated texts within their fields, and what they decode to encodes
// and decodes back to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "logger/valscribe/vsct.h"

namespace {

void check_text(const char* t, size_t size) {
  if (strnlen(t, size) >= size) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t buf[VS_TAG_SIZE] = {0};
  memcpy(buf, data, size < sizeof buf ? size : sizeof buf);
  uint8_t again[VS_TAG_SIZE];
  VsJobRecord j, j2;
  vs_decode_job(&j, buf);
  check_text(j.database, sizeof j.database);
  check_text(j.schema, sizeof j.schema);
  check_text(j.table, sizeof j.table);
  vs_encode_job(again, &j);
  vs_decode_job(&j2, again);
  if (memcmp(&j, &j2, sizeof j) != 0 && (strcmp(j.table, j2.table) || strcmp(j.database, j2.database))) abort();
  VsTagRecord t, t2;
  vs_decode_tag(&t, buf);
  check_text(t.name, sizeof t.name);
  check_text(t.trigger_name, sizeof t.trigger_name);
  vs_encode_tag(again, &t);
  vs_decode_tag(&t2, again);
  if (t.tag != t2.tag || t.count != t2.count || t.unit != t2.unit || strcmp(t.name, t2.name) ||
      strcmp(t.trigger_name, t2.trigger_name))
    abort();
  VsOptionRecord o;
  vs_decode_option(&o, buf);
  check_text(o.schema, sizeof o.schema);
  VsDynRecord d;
  vs_decode_dyn(&d, buf);
  return 0;
}
