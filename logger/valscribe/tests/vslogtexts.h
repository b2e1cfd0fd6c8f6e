// Tests of the logger: the report texts of its task log files (VS*.log
// anywhere below the application folder), oldest first, each without the
// date and time the log puts before it.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/kxtest.h"

inline std::vector<std::string> vs_log_texts(const std::string& app) {
  std::string log;
  for (const auto& e : std::filesystem::recursive_directory_iterator(app))
    if (e.path().filename().string().rfind("VS", 0) == 0 && e.path().extension() == ".log")
      log += kxt::read_file(e.path());
  std::vector<std::string> texts;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (size_t at = line.find(" : "); at != std::string::npos) texts.push_back(line.substr(at + 3));
  return texts;
}
