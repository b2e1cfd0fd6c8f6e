// Shared by the file and display layer tests: texts come from no message
// file, so a raised text is exactly its key.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>

#include "graphics/grerror.h"

namespace grtest {

inline void keys_as_texts() {
  setenv("KXHOME", "/nonexistent-kx-home", 1);
  setenv("KXPATH", "", 1);
}

// "code:text" of the raise of `work`, or "" when it did not raise.
inline std::string raised(const std::function<void()>& work) {
  return gr_guarded(
      [&]() -> std::string {
        work();
        return "";
      },
      [](const uException& e) -> std::string { return std::to_string(e.code()) + ":" + e.text(); });
}

}  // namespace grtest
