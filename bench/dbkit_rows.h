// The rows of the table kit benchmarks: one five-field table ("t") filled
// with the same rows through the table kit and through SQLite, in a
// temporary folder that goes with the benchmark iteration. The key of row i
// comes from a function, so a benchmark chooses sorted or scrambled keys.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sql/dbase/dbkit.h"

namespace dbkrows {

const DbfFieldSpec kFields[] = {
    {"NAME", 'C', 20, 0}, {"QTY", 'N', 11, 0}, {"RATE", 'F', 11, 5},
    {"WHEN", 'D', 14, 0}, {"OK", 'L', 1, 0},   {nullptr, 0, 0, 0},
};

using KeyOf = long (*)(long i);

struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/dbkbenchXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Folder() {
    for (const char* n : {"t.dbf", "t.mdx", "t.db"}) unlink(file(n).c_str());
    rmdir(path.c_str());
  }
  std::string file(const char* n) const { return path + "/" + n; }
};

// Appends rows 0 .. rows-1, the key of row i being key(i).
inline void kit_fill(DbfData* d, long rows, KeyOf key) {
  char name[32];
  for (long i = 0; i < rows; ++i) {
    const long k = key(i);
    dbf_append_start(d);
    dbf_blank(d);
    snprintf(name, sizeof name, "name %08ld", k);
    fld_assign(dbf_field(d, 1), name);
    fld_assign_long(dbf_field(d, 2), k);
    fld_assign_double(dbf_field(d, 3), k / 8.0);
    fld_assign(dbf_field(d, 4), "20261214120000");
    fld_assign_char(dbf_field(d, 5), k % 2 ? 'T' : 'F');
    if (dbf_append(d) != 0) abort();
  }
}

// A new SQLite database with table t (autocommit, journal_mode=OFF,
// synchronous=OFF: the table kit syncs nothing either).
inline sqlite3* sql_table(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE t (name CHAR(20), qty INTEGER, rate FLOAT, whn CHAR(14), ok CHAR(1))",
               nullptr, nullptr, nullptr);
  return db;
}

// The same rows as kit_fill, one autocommitted INSERT each.
inline void sql_fill(sqlite3* db, long rows, KeyOf key) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr);
  char name[32];
  for (long i = 0; i < rows; ++i) {
    const long k = key(i);
    snprintf(name, sizeof name, "name %08ld", k);
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, k);
    sqlite3_bind_double(st, 3, k / 8.0);
    sqlite3_bind_text(st, 4, "20261214120000", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, k % 2 ? "T" : "F", -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

}  // namespace dbkrows
