// For tests of tasks that need a real-time database: writes the tables of
// an application from a table description with ctwrite (KX_HELPER_CTWRITE) and
// creates the database from its domain and type tables (one user, 64
// message areas). Failures are reported as fatal test failures; the caller
// checks HasFatalFailure() or uses ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kernel/kx.h"
#include "runtime/rtmtables.h"
#include "testing/kxtest.h"

inline void rtdb_create_from_desc(const std::string& app, const std::string& desc_file, const char* db_name) {
  kxt::Child g({KX_HELPER_CTWRITE, "-A" + app, desc_file});
  kxt::ExitStatus st = g.wait();
  ASSERT_TRUE(st.exited && st.code == 0) << g.output();
  char err[256];
  kusr* doms = nullptr;
  const int nd = rtm_read_domain_ct(app.c_str(), &doms, err, sizeof err);
  ASSERT_GT(nd, 0) << err;
  ktype* types = nullptr;
  const int nt = rtm_load_types(app.c_str(), 0, doms, nd, &types);
  if (nt <= 0) free(doms);
  ASSERT_GT(nt, 0);
  const int number = kx_create_rtdb((std::string(KX_HOME_DIR) + "/bin").c_str(), app.c_str(), db_name, doms, nd, types, nt, 1, 64, 0);
  free(doms);
  free(types);
  ASSERT_GE(number, 0);
}
