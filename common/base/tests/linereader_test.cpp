// Reads that tell a failed read from the end: each form over a real file
// (lines cut and dropped, a last line with no '\n', the end asked twice),
// and over two streams whose reads really fail: a folder opened for reading
// (the kernel's EISDIR at the first read) and a stream whose reads give a
// few bytes and then fail with EIO, so that a call that already holds part
// of its line or block must still say RD_ERROR.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "common/base/linereader.h"
#include "testing/kxtest.h"

namespace {

FILE* write_file(const kxt::TempDir& tmp, const char* text) {
  FILE* w = fopen(tmp.file("f").c_str(), "w");
  EXPECT_NE(w, nullptr);
  fputs(text, w);
  fclose(w);
  return fopen(tmp.file("f").c_str(), "r");
}

TEST(LineReader, LinesOfAFile) {
  kxt::TempDir tmp;
  FILE* f = write_file(tmp, "ab\nthis line is long\n\ntail");
  ASSERT_NE(f, nullptr);
  char buf[8];
  EXPECT_EQ(rd_line(f, buf, sizeof buf), RD_DATA);
  EXPECT_STREQ(buf, "ab\n");
  EXPECT_EQ(rd_line(f, buf, sizeof buf), RD_DATA);
  EXPECT_STREQ(buf, "this li");
  EXPECT_EQ(rd_skip_line(f), RD_DATA);
  EXPECT_EQ(rd_line(f, buf, sizeof buf), RD_DATA);
  EXPECT_STREQ(buf, "\n");
  EXPECT_EQ(rd_line(f, buf, sizeof buf), RD_DATA);
  EXPECT_STREQ(buf, "tail");
  EXPECT_EQ(rd_line(f, buf, sizeof buf), RD_END);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(rd_line(f, buf, sizeof buf), RD_END);
  EXPECT_EQ(rd_skip_line(f), RD_END);

  rewind(f);
  char* line = nullptr;
  size_t cap = 0, len = 0;
  std::string seen;
  while (rd_getline(f, &line, &cap, &len) == RD_DATA) seen += "[" + std::string(line, len) + "]";
  EXPECT_EQ(seen, "[ab\n][this line is long\n][\n][tail]");
  EXPECT_EQ(rd_getline(f, &line, &cap, &len), RD_END);
  EXPECT_EQ(len, 0u);
  free(line);

  rewind(f);
  int c = 0;
  std::string chars;
  while (rd_char(f, &c) == RD_DATA) chars += static_cast<char>(c);
  EXPECT_EQ(chars, "ab\nthis line is long\n\ntail");
  EXPECT_EQ(c, EOF);

  rewind(f);
  char block[20];
  size_t got = 0;
  EXPECT_EQ(rd_block(f, block, sizeof block, &got), RD_DATA);
  EXPECT_EQ(got, sizeof block);
  EXPECT_EQ(rd_block(f, block, sizeof block, &got), RD_DATA);
  EXPECT_EQ(std::string(block, got), "\n\ntail");
  EXPECT_EQ(rd_block(f, block, sizeof block, &got), RD_END);
  EXPECT_EQ(got, 0u);

  rewind(f);
  char* all = nullptr;
  EXPECT_EQ(rd_all(f, &all, &len), RD_DATA);
  EXPECT_EQ(std::string(all, len), "ab\nthis line is long\n\ntail");
  free(all);
  fclose(f);

  // An empty file: the end at once, rd_all an empty text.
  f = write_file(tmp, "");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rd_line(f, buf, sizeof buf), RD_END);
  EXPECT_EQ(rd_all(f, &all, &len), RD_DATA);
  EXPECT_EQ(len, 0u);
  EXPECT_STREQ(all, "");
  free(all);
  fclose(f);
}

// A larger file than rd_all's first buffer comes back whole.
TEST(LineReader, AllOfALargeFile) {
  kxt::TempDir tmp;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  FILE* f = write_file(tmp, text.c_str());
  ASSERT_NE(f, nullptr);
  char* all = nullptr;
  size_t len = 0;
  EXPECT_EQ(rd_all(f, &all, &len), RD_DATA);
  EXPECT_EQ(std::string(all, len), text);
  free(all);
  fclose(f);
}

// A stream whose first read gives "par" and whose every later read fails
// with EIO, as a disk's bad block does part way through a file.
ssize_t failing_read(void* cookie, char* buf, size_t size) {
  int* reads = static_cast<int*>(cookie);
  if ((*reads)++ == 0 && size >= 3) {
    memcpy(buf, "par", 3);
    return 3;
  }
  errno = EIO;
  return -1;
}

FILE* failing_stream(int* reads) {
  cookie_io_functions_t io{};
  io.read = failing_read;
  return fopencookie(reads, "r", io);
}

struct Form {
  const char* name;
  std::function<ReadRc(FILE*)> read;  // reads until something other than RD_DATA
};

ReadRc until_not_data(const std::function<ReadRc(FILE*)>& once, FILE* f) {
  ReadRc rc;
  int guard = 0;
  while ((rc = once(f)) == RD_DATA && ++guard < 100) {
  }
  return rc;
}

TEST(LineReader, AFailedReadIsNotTheEnd) {
  char buf[16];
  const Form forms[] = {
      {"rd_line", [&](FILE* f) { return rd_line(f, buf, sizeof buf); }},
      {"rd_skip_line", [](FILE* f) { return rd_skip_line(f); }},
      {"rd_getline",
       [](FILE* f) {
         char* line = nullptr;
         size_t cap = 0, len = 0;
         const ReadRc rc = rd_getline(f, &line, &cap, &len);
         const int e = errno;
         free(line);
         errno = e;
         return rc;
       }},
      {"rd_char",
       [](FILE* f) {
         int c;
         return rd_char(f, &c);
       }},
      {"rd_block",
       [&](FILE* f) {
         size_t got;
         return rd_block(f, buf, sizeof buf, &got);
       }},
      {"rd_all",
       [](FILE* f) {
         char* all = nullptr;
         size_t len = 0;
         const ReadRc rc = rd_all(f, &all, &len);
         EXPECT_EQ(all, nullptr);
         return rc == RD_DATA ? RD_END : rc;  // one call reads it all
       }},
  };
  kxt::TempDir tmp;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // A folder: the first read fails (EISDIR).
    FILE* dir = fopen(tmp.path().c_str(), "r");
    ASSERT_NE(dir, nullptr);
    errno = 0;
    EXPECT_EQ(until_not_data(form.read, dir), RD_ERROR);
    EXPECT_EQ(errno, EISDIR);
    fclose(dir);
    // Part of a line, then a failed read: an error, never a short last line.
    int reads = 0;
    FILE* f = failing_stream(&reads);
    ASSERT_NE(f, nullptr);
    errno = 0;
    EXPECT_EQ(until_not_data(form.read, f), RD_ERROR);
    EXPECT_EQ(errno, EIO);
    EXPECT_GE(reads, 2);
    fclose(f);
  }
}

// The end of the file stays the end when errno holds an older error.
TEST(LineReader, TheEndKeepsErrno) {
  kxt::TempDir tmp;
  FILE* f = write_file(tmp, "");
  ASSERT_NE(f, nullptr);
  errno = ENOENT;
  EXPECT_EQ(fgetc(f), EOF);
  EXPECT_EQ(rd_ended(f), RD_END);
  EXPECT_EQ(errno, ENOENT);
  fclose(f);
}

}  // namespace
