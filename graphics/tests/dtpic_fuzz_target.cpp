// libFuzzer target of the date and time pictures: the input is a text and
// a picture split at the first newline. The text is read through the
// picture; a record read whose fields pass the check must come back the
// same through its seconds. The picture also formats a few values, whose
// output must stay within its buffer and be ended by a zero.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/msg/msg.h"
#include "graphics/dtpic.h"

namespace {

// The tokens and names of the installation's message file, so that inputs
// reach every field.
void load_texts() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  static const char* const kTexts[][2] = {
      {"TYR4", "YYYY"}, {"TYR2", "YR"}, {"TMOX", "MMM"}, {"TMON", "MM"}, {"TDAY", "DD"},
      {"TDWX", "WWW"},  {"TH24", "HH"}, {"TH12", "hh"},  {"TMIN", "MI"}, {"TSEC", "SS"},
      {"TAPX", "AM"},   {"DJAN", "Jan"}, {"DFEB", "Feb"}, {"DMAR", "Mar"}, {"DAPR", "Apr"},
      {"DMAY", "May"},  {"DJUN", "Jun"}, {"DJUL", "Jul"}, {"DAUG", "Aug"}, {"DSEP", "Sep"},
      {"DOCT", "Oct"},  {"DNOV", "Nov"}, {"DDEC", "Dec"}, {"DSUN", "Sun"}, {"DMON", "Mon"},
      {"DTUE", "Tue"},  {"DWED", "Wed"}, {"DTHU", "Thu"}, {"DFRI", "Fri"}, {"DSAT", "Sat"},
      {"DAM", "AM"},    {"DPM", "PM"}};
  MsgTree* tree = msg_get_tree();
  for (const auto& t : kTexts) msg_tree_insert(&tree, t[0], t[1]);
  msg_set_tree(tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  load_texts();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string text = input.substr(0, nl).c_str();
  const std::string picture = nl == std::string::npos ? text : input.substr(nl + 1).c_str();

  if (const ktime* rec = dt_parse(text.c_str(), picture.c_str())) {
    ktime copy = *rec;
    int64_t seconds = 0;
    if (dt_to_seconds(&copy, &seconds) == 0 && seconds <= INT32_MAX) {
      ktime back = {};
      dt_from_seconds(static_cast<int32_t>(seconds), &back);
      if (back.year != copy.year || back.month != copy.month || back.day != copy.day ||
          back.hour != copy.hour || back.minute != copy.minute || back.second != copy.second)
        abort();
    }
  }

  const double values[] = {0.0, 86399.0, 3e9, -5.0, 1.2e9};
  for (int size_out : {1, 7, 64}) {
    for (double v : values) {
      char out[80];
      memset(out, 'x', sizeof out);
      dt_format(&v, DT_KIND_DOUBLE, picture.c_str(), out, size_out);
      if (strnlen(out, static_cast<size_t>(size_out)) >= static_cast<size_t>(size_out)) abort();
      if (out[size_out] != 'x') abort();
    }
  }
  return 0;
}
