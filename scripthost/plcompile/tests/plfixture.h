// A small drawing for the compile tests: a top-level composite "Panel" with
// the members Lamp, Pump and the script's PLO stand-in "#3" (until the PLO
// handler exists, script objects are attached to a tree object), a template
// object among the composite's generic children whose variables a test
// sets, and a tag lookup answering from a table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "graphics/grtree.h"
#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plcompile/plobject.h"

namespace plt {

// Tag name -> type word (present: a tag).
inline std::map<std::string, int16_t>& tags() {
  static std::map<std::string, int16_t> t;
  return t;
}
inline int32_t lookup(const char* name, void* info) {
  if (std::strcmp(name, "Broken") == 0) return 1;
  uint8_t* p = static_cast<uint8_t*>(info);
  auto it = tags().find(name);
  if (it == tags().end()) return 0;
  p[0] = 1;
  p[4] = static_cast<uint8_t>(it->second);
  p[5] = static_cast<uint8_t>(static_cast<uint16_t>(it->second) >> 8);
  return 0;
}

// Template variables: name -> value.
inline std::map<std::string, std::string>& vars() {
  static std::map<std::string, std::string> v;
  return v;
}
inline ObjHandler& tvo_base() {
  static ObjHandler h = nullptr;
  return h;
}
// The template object's answers to 2006 (position of a name) and 2004
// (value at a position, 32 bytes).
inline intptr_t tvo_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (msg != OBJ_MSG_GET_BY_ID) return tvo_base()(d, o, msg, arg);
  ObjAttrRequest* r = reinterpret_cast<ObjAttrRequest*>(arg);
  if (r->code == 2006) {
    const char* name = reinterpret_cast<const char*>(r->value);
    int pos = 0;
    r->status = -1;
    for (const auto& v : vars()) {
      if (v.first == name) r->status = static_cast<int16_t>(pos);
      pos++;
    }
  } else if (r->code == 2004) {
    auto it = vars().begin();
    std::advance(it, r->status);
    std::memset(reinterpret_cast<char*>(r->value), 0, 32);
    std::memcpy(reinterpret_cast<char*>(r->value), it->second.data(),
                std::min<size_t>(32, it->second.size()));
  }
  return 1;
}

struct Drawing : ::testing::Test {
  DrwDrawing d{};
  DrwObject* panel = nullptr;
  DrwObject* lamp = nullptr;
  DrwObject* pump = nullptr;
  DrwObject* plo = nullptr;
  DrwObject* tvo = nullptr;
  std::vector<DrwObject*> owned;

  DrwObject* make(const char* type, const char* ident, const char* name) {
    DrwObject* o = gobj_create(&d, type);
    EXPECT_NE(o, nullptr) << type;
    std::strncpy(o->ident, ident, GR_NAME_LEN);
    std::strncpy(o->name, name, GR_NAME_LEN);
    return o;
  }
  void SetUp() override {
    grtest::keys_as_texts();
    grt_install();
    grt_set_program_mode(1);
    tags().clear();
    vars().clear();
    pl_set_tag_lookup(lookup);
    d.version = 0x207;
    panel = make("COMPOSITE", "#1", "Panel");
    lamp = make("BOX", "#2", "Lamp");
    pump = make("BOX", "#4", "Pump");
    plo = make("BOX", "#3", "");
    std::vector<DrwObject*> members = {lamp, pump, plo};
    DrwObject* prev = nullptr;
    for (DrwObject* m : members) {
      m->parent = panel;
      m->prev = prev;
      if (prev) prev->next = m;
      prev = m;
    }
    ObjAttrRequest req{OBJ_ATTR_MEMBERS, 3, reinterpret_cast<intptr_t>(lamp)};
    gobj_send(&d, panel, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req));
    tvo = make("TVO", "#5", "");
    tvo_base() = tvo->handler;
    tvo->handler = tvo_handler;
    gobj_append_child(panel, tvo);
    owned = {lamp, pump, plo, tvo, panel};
  }
  void TearDown() override {
    panel->first_child = nullptr;
    panel->child_count = 0;
    ObjAttrRequest req{OBJ_ATTR_MEMBERS, 0, 0};
    gobj_send(&d, panel, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req));
    for (DrwObject* o : owned) {
      o->parent = o->next = o->prev = nullptr;
      gobj_free(&d, o);
    }
    pl_set_tag_lookup(nullptr);
    grt_uninstall();
  }
  // A script object of the PLO stand-in in drawing "tank.g".
  PlObject* script(const char* code) {
    PlObject* p = new PlObject(&d, plo, "/app/drw", "tank.g");
    p->text.set_texts("tank.g", "#3", code);
    return p;
  }
};

}  // namespace plt
