// Test support: tag ids of an application's names, as ct/object.ct gives
// them. Tests that generate an application read ids back with these instead
// of opening the object table themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"

// The id of element `element` of `name`; CT_TAG_NONE when the object table
// or the name is missing. The name may also carry its element, "NAME[k]".
inline uint32_t ct_lookup_tag(const std::string& app, const std::string& name, int element = 0) {
  std::string base = name;
  if (const size_t b = name.find('['); b != std::string::npos) {
    base.resize(b);
    element += std::atoi(name.c_str() + b + 1);
  }
  CtFile ct{};
  if (object_open(&ct, app.c_str()) != CT_OK) return CT_TAG_NONE;
  ObjectRecord r{};
  const int found = object_find(&ct, base.c_str(), &r);
  ct_close(&ct);
  return found == 0 ? ct_tag_id(r.segment, static_cast<uint16_t>(r.offset + element)) : CT_TAG_NONE;
}

// The same, failing the test when the name is not in the table.
inline uint32_t ct_expect_tag(const std::string& app, const std::string& name, int element = 0) {
  const uint32_t id = ct_lookup_tag(app, name, element);
  EXPECT_NE(id, CT_TAG_NONE) << "no tag " << name << " in " << app;
  return id;
}
