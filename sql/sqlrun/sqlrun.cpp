// sqlrun DIRECTORY FILE: runs the SQL statements of a text file against the
// database directory and prints the rows of every SELECT.
//
// The engine's lexer takes only the blank as white space, so tabs and line
// ends become blanks; a statement ends at a ';' that ends a line (blanks
// after it are allowed), which lets a statement span several lines. Each
// result row is printed on one line, its column texts joined by '|' (a NULL
// prints as nothing). The run stops at the first failing statement, which is
// reported on standard error with its text; the exit code is then 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sql/sv_da.h"
#include "sql/sv_iface.h"

namespace {

constexpr int kRows = 64;      // rows fetched at a time
constexpr int kMinText = 32;   // room for a number or a date as text

void report(int16_t, const char* statement, const char* program, const char* text) {
  fprintf(stderr, "%s: %s\n", program, text);
  if (statement) fprintf(stderr, "  in: %s\n", statement);
}

// Splits the file's text into statements (see the top of the file).
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    for (char& c : line)
      if (c == '\t' || c == '\r') c = ' ';
    size_t last = line.find_last_not_of(' ');
    const bool ends = last != std::string::npos && line[last] == ';';
    if (ends) line.erase(last);
    if (!current.empty()) current += ' ';
    current += line;
    if (ends) {
      if (current.find_first_not_of(' ') != std::string::npos) out.push_back(current);
      current.clear();
    }
    start = end + 1;
  }
  if (current.find_first_not_of(' ') != std::string::npos) out.push_back(current);
  return out;
}

bool read_file(const char* path, std::string* text) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

void free_area(SvDescArea* a) {
  sv_free_da_data(a);
  sv_free_da(a);
}

// Runs one statement; 0, or -1 after reporting the failure.
int run(SvConnection* conn, const std::string& statement) {
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  if (sv_describe_sql(conn, statement.c_str(), &params, &outputs) != 0) {
    sv_set_error(conn, sql_code);
    return -1;
  }
  if (params && params->column_count > 0) {
    fprintf(stderr, "sqlrun: parameters ('?') cannot be given here\n  in: %s\n",
            statement.c_str());
    free_area(params);
    free_area(outputs);
    return -1;
  }
  free_area(params);
  if (outputs) {
    // Every column comes back as text.
    for (int i = 0; i < outputs->column_count; ++i) {
      SvDaColumn& c = outputs->columns[i];
      if (c.type != SV_TYPE_TEXT || c.length < kMinText) {
        c.type = SV_TYPE_TEXT;
        c.length = static_cast<int16_t>(c.declared_length + 1 > kMinText ? c.declared_length + 1
                                                                         : kMinText);
      }
    }
    if (sv_alloc_da_data(outputs, kRows) != 0) {
      fprintf(stderr, "sqlrun: out of memory\n");
      free_area(outputs);
      return -1;
    }
  }
  SvCursor* cursor = sv_prepare(conn, statement.c_str(), nullptr, outputs);
  if (!cursor) {
    sv_set_error(conn, sql_code);
    return -1;
  }
  int rc = sv_exec(cursor);
  if (rc == 0 && outputs) {
    for (;;) {
      const int got = sv_fetch(cursor, kRows);
      if (got < 0) {
        rc = -1;
        break;
      }
      for (int r = 0; r < got; ++r) {
        std::string line;
        for (int i = 0; i < outputs->column_count; ++i) {
          const SvDaColumn& c = outputs->columns[i];
          if (i > 0) line += '|';
          if (c.indicators[r] != -1)
            line += static_cast<const char*>(c.data) + static_cast<size_t>(r) * c.length;
        }
        printf("%s\n", line.c_str());
      }
      if (got < kRows) break;
    }
  }
  if (rc != 0) sv_set_error(conn, sql_code);
  sv_close_cursor(cursor);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: sqlrun DIRECTORY FILE\n");
    return 2;
  }
  std::string text;
  if (!read_file(argv[2], &text)) {
    fprintf(stderr, "sqlrun: cannot read %s\n", argv[2]);
    return 1;
  }
  sv_set_error_reporter(report);
  SvConnectBlock block{nullptr, nullptr, argv[1], "sqlrun", nullptr, nullptr};
  SvConnection* conn = sv_open(&block);
  if (!conn) return 1;
  int rc = 0;
  for (const std::string& s : split(text)) {
    if (run(conn, s) != 0) {
      rc = 1;
      break;
    }
  }
  sv_commit(conn);
  sv_close(conn);
  if (fflush(stdout) != 0) rc = 1;
  return rc;
}
