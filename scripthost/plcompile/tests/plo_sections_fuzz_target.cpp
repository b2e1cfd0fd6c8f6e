// libFuzzer target of the readers of a script object's sections. The input
// is read, in turn:
//   - as a script text file, the way a script object's text import reads
//     one but without compiling: GUI_SUBS, TAG_SUBS, then SOURCE;
//   - as the PLO record of a drawing stream: GUI_SUBS then TAG_SUBS;
//   - as the uncompressed content of a checked stream file (the CRC fixed
//     up when the first byte is even), once as a script data record and
//     once as the stream form of a script text.
// Only the library's error object may come out of the readers.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "graphics/grcheckfile.h"
#include "graphics/grtree.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plcompile/plobject.h"

namespace {

void quiet(const char*, const char*) {}

void store(const char* path, const std::string& bytes) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()))
    abort();
  std::fclose(f);
}

template <typename F>
void guarded(F work) {
  gr_guarded(
      [&] {
        work();
        return 0;
      },
      [](const uException&) { return -1; });
}

// A composite "Panel" with the member "Lamp" and the script's owner "#3".
struct Tree {
  DrwDrawing d{};
  DrwObject* panel = gobj_create(&d, "COMPOSITE");
  DrwObject* lamp = gobj_create(&d, "BOX");
  DrwObject* owner = gobj_create(&d, "BOX");
  Tree() {
    std::strncpy(lamp->name, "Lamp", GR_NAME_LEN);
    std::strncpy(owner->ident, "#3", GR_NAME_LEN);
    lamp->parent = owner->parent = panel;
    lamp->next = owner;
    owner->prev = lamp;
    ObjAttrRequest req{OBJ_ATTR_MEMBERS, 2, reinterpret_cast<intptr_t>(lamp)};
    gobj_send(&d, panel, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  grt_set_program_mode(1);
  pl_set_message_output(quiet);
  static Tree tree;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  char dir[] = "/tmp/plo-sections-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  std::string text = std::string(dir) + "/s.txt", stream = std::string(dir) + "/s.gc";
  store(text.c_str(), bytes);

  PlObject* p = new PlObject(&tree.d, tree.owner, "dom", size % 2 ? "tank.g" : "tools.pls");
  guarded([&] {
    GrTextFile f(text.c_str(), GR_FILE_READ);
    f.set_line_options(GR_LINE_SKIP_BLANK | GR_LINE_TRIM | GR_LINE_STRIP_NL);
    p->gui_subs.import_text(f);
    p->tag_subs.import_text(f);
    p->text.import_text(f);
  });
  guarded([&] {
    GzStream* g = GzStream::open(text.c_str(), "rb");
    if (g == nullptr) return;
    gr_guarded(
        [&] {
          p->gui_subs.read_stream(*g);
          p->tag_subs.read_stream(*g);
          return 0;
        },
        [](const uException&) { return -1; });
    g->close();
  });

  std::string content = bytes;
  uint32_t id = 0;
  if (content.size() >= 12) {
    if (data[0] % 2 == 0) {
      uint16_t crc = gr_crc16(content.data() + 4, content.size() - 4, 0);
      content[0] = static_cast<char>(crc & 0xFF);
      content[1] = static_cast<char>(crc >> 8);
      content[2] = content[3] = 0;
    }
    std::memcpy(&id, content.data() + 8, 4);
  }
  store(stream.c_str(), content);
  for (int form = 0; form < 2; ++form) {
    guarded([&] {
      GrStreamFile s;
      s.open(id, stream.c_str(), GR_STREAM_READ);
      if (form == 0)
        p->read_script_data(s, "#3");
      else
        p->text.read_stream("#3", s);
      s.close();
    });
  }
  p->release();
  unlink(text.c_str());
  unlink(stream.c_str());
  rmdir(dir);
  return 0;
}
