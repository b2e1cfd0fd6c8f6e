// libFuzzer target of the PLC address grammar: the first byte chooses the
// family (mod 7), the next 22 bytes are the tag record's address field. The
// address is parsed for each operation and written back as a DTL address
// text; a node field out of range or a text beyond its field aborts.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devtools/dtl/forgerec.h"
#include "devtools/dtl/plcaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int family = data[0] % 7;
  uint8_t record[TAG_RECORD_SIZE] = {};
  const size_t n = size - 1 < TAG_ADDRESS_SIZE ? size - 1 : TAG_ADDRESS_SIZE;
  memcpy(record + 8, data + 1, n);
  TagRec rec;
  tag_record_decode(&rec, record);
  // The parser prints its texts; keep them out of the fuzzer's output.
  FILE* saved = stdout;
  FILE* null = fopen("/dev/null", "w");
  if (null) stdout = null;
  for (int op = OP_BLOCK_READ; op <= OP_UNSOLICITED_READ; ++op) {
    TagNode node{};
    node.count = 1;
    node.elem_words = 1;
    if (address(family, rec.address, &node, op) != 0) continue;
    if (node.style < STYLE_WORD || node.style > STYLE_SLC) abort();
    if (node.element < 0 || node.file_number < 0 || node.context < 0 || node.bit < -1 ||
        node.count < 1 || node.elem_words < 1)
      abort();
    if (node.style != STYLE_WORD && !node_row(&node)) abort();
    if (node.sub != 0 && !node_sub(&node)) abort();
    char text[DTL_ADDRESS_SIZE + 8];
    memset(text, 0x5A, sizeof text);
    const size_t full = dtl_address_text(&node, text);
    const size_t len = strlen(text);
    if (len > DTL_ADDRESS_SIZE - 1 || len != (full < 21 ? full : 21)) abort();
    for (size_t i = DTL_ADDRESS_SIZE; i < sizeof text; ++i)
      if (text[i] != 0x5A) abort();
  }
  if (null) {
    stdout = saved;
    fclose(null);
  }
  return 0;
}
