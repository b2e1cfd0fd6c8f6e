// Test support of the NETWHARF tests: a port for the task to listen on.
#pragma once

#include <cstdlib>
#include <string>

#include "testing/kxtest.h"

namespace nwt {

// A TCP port that a listener can bind now, from `lansend freeport`: it is
// taken below the system's range of ephemeral ports, so that no outgoing
// connection of a test running beside this one can take it before the task
// binds it. The test names it in its services file. 0 when lansend failed.
inline int free_port(const std::string& lansend) {
  kxt::Child c({lansend, "freeport"});
  kxt::ExitStatus st = c.wait();
  if (!st.exited || st.code != 0) return 0;
  return atoi(c.output().c_str());
}

}  // namespace nwt
