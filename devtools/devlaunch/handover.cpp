// Hand-over of device tables to the device's customisation program.
//
// For one table and every port with records of it, two named shared objects
// made through MEMSHRS exist while the program runs:
//   "<port><ordinal>.dat" (three digits each): a 16-byte header, then the
//       table's header block, then the table's records whose logical
//       station belongs to the port, in table order;
//       header (little-endian): u16 port at 0, u16 ordinal at 2, u16 station
//       count of the port at 4, u16 header size at 6, u16 record size at 8,
//       u32 table bytes (header size + records x record size) at 10, u16
//       table type letter at 14;
//   "lport<port>.dat": the port's S-table records as read.
// The program gets [program, "-" or "-v", definition folder, table object
// name, station object name, table name] as its argument vector, so a folder
// with blanks stays one argument. Both objects are released after the
// program has ended, whatever it returned, and before a fatal exit.
//
// A table record holds its logical station as u16 at 6 (as the tag record of
// the device tables); a record size below 8 cannot hold one and the table is
// refused, as are header and record sizes that the 16-bit header fields
// cannot carry.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "common/ct/ct.h"
#include "common/files/path.h"
#include "devtools/devlaunch/devlaunch.h"

namespace {

bool handed_type(uint16_t t) {
  return t == 'E' || t == 'R' || t == 'U' || t == 'W' || t == '_';
}

// Device record index of the station's port, or -1 when the station is in
// no S table of the device.
int find_station(const DevLaunch* dl, uint16_t station) {
  auto it = std::lower_bound(dl->lsta_index.begin(), dl->lsta_index.end(), station,
                             [](uint32_t e, uint16_t s) { return (e & 0xFFFF) < s; });
  if (it == dl->lsta_index.end() || (*it & 0xFFFF) != station) return -1;
  return static_cast<int>(*it >> 16);
}

// The table's header block and records in one buffer (null: skipped).
uint8_t* read_ct_records(DevLaunch* dl, CtFile* ct, const char* table) {
  const CtIndexEntry& e = ct->entry;
  const uint64_t total = e.header_size + static_cast<uint64_t>(e.record_size) * e.record_count;
  if (total == 0) {
    dl_say("file_0_len", table);
    return nullptr;
  }
  if (e.record_count == 0) return nullptr;  // a header block only
  if (e.record_size < DL_LSTA_HEAD || e.record_size > 0xFFFF || e.header_size > 0xFFFF ||
      total > 0xFFFFFFFFu - DL_HANDOVER_HEADER) {
    dl_say("bad_ct_size", table);
    return nullptr;
  }
  uint8_t* buf = static_cast<uint8_t*>(malloc(total));
  if (!buf) {
    dl_say("out_of_memory");
    dl_fatal(dl);
  }
  if ((e.header_size && ct_read_table_header(ct, buf) != CT_OK) ||
      ct_read_records(ct, buf + e.header_size, 0, e.record_count) != CT_OK) {
    free(buf);
    dl_say("bad_ct_rd", table);
    ++dl->failures;
    return nullptr;
  }
  return buf;
}

void release_port(PortWork* w) {
  if (w->table_view) {
    release_shared_mem(w->table_view);
    free_shared_mem_handle(w->table_view, w->table_handle);
  }
  if (w->lport_view) {
    release_shared_mem(w->lport_view);
    free_shared_mem_handle(w->lport_view, w->lport_handle);
  }
  w->table_view = w->lport_view = nullptr;
  w->table_bytes = 0;
}

// Starts the customisation program (or the debugger with it) for one port's
// hand-over and waits for it.
void run_customisation(DevLaunch* dl, const std::string& cust, const char* table, unsigned port,
                       const char* table_obj, const char* lport_obj) {
  char real[PATH_TEXT_SIZE];
  const std::string prog = path_resolve_text(cust.c_str(), real, sizeof real) == 0 ? real : cust;
  std::vector<std::string> argv = {prog, dl->verbose ? "-v" : "-", dl->dct_dir, table_obj, lport_obj, table};
  // Under the debugger when it can be started (the runner's -1 also stands
  // for a failed start); otherwise the program runs as usual.
  std::string shown = prog;
  int code = -1;
  const char* cv = getenv("CV");
  char dbg[PATH_TEXT_SIZE];
  if (dl->debug && !dl->debug_table.empty() && dl->debug_table == table && cv && *cv &&
      path_resolve_text((std::string(cv) + "/msvc.exe").c_str(), dbg, sizeof dbg) == 0 &&
      access(dbg, X_OK) == 0) {
    std::vector<std::string> under = argv;
    under.insert(under.begin(), dbg);
    code = dl_run(under);
    if (code != -1) shown = dbg;
  }
  if (code == -1) code = dl_run(argv);
  if (code == 0) return;
  ++dl->failures;
  if (code != DL_NOT_STARTED) dl_say("cust_failed", shown.c_str(), code, table, static_cast<int>(port));
}

void hand_over_table(DevLaunch* dl, CtFile* ct, const char* d, unsigned ordinal, const std::string& cust) {
  char table[CT_NAME_LEN + 1];
  ct_get_text(table, reinterpret_cast<const uint8_t*>(ct->entry.name), CT_NAME_LEN);
  const CtIndexEntry e = ct->entry;
  uint8_t* buf = read_ct_records(dl, ct, table);
  if (!buf) return;
  if (dl->verbose) dl_say("processing", table);
  const uint8_t* recs = buf + e.header_size;

  // Which port each record goes to (-1: left out).
  std::vector<int> target(e.record_count, -1);
  for (uint32_t i = 0; i < e.record_count; ++i) {
    const uint16_t station = ct_get_u16(recs + static_cast<size_t>(e.record_size) * i + 6);
    const int k = find_station(dl, station);
    if (k < 0) {
      dl_say("lsta_not_def", static_cast<int>(station), static_cast<int>(i + 1));
    } else if (strcmp(dl->devs[k].name, d) != 0) {
      dl_say("bad_lsta_rec", static_cast<int>(station), static_cast<int>(i + 1), dl->devs[k].name, d);
    } else {
      target[i] = k;
      dl->work[k].table_bytes += e.record_size;
    }
  }

  for (size_t k = 0; k < dl->work.size(); ++k) {
    PortWork* w = &dl->work[k];
    if (!w->table_bytes) continue;
    const unsigned port = w->port;
    const uint32_t bytes = e.header_size + w->table_bytes;
    char table_obj[MEMSHRS_NAME_SIZE], lport_obj[MEMSHRS_NAME_SIZE];
    snprintf(table_obj, sizeof table_obj, "%03u%03u.dat", port, ordinal);
    snprintf(lport_obj, sizeof lport_obj, "lport%03u.dat", port);

    if (alloc_shared_mem_ex(DL_HANDOVER_HEADER + bytes, table_obj, &w->table_view, &w->table_handle) != MEM_OK) {
      free(buf);
      dl_say("no_shared_mem");
      dl_fatal(dl);
    }
    uint8_t* v = static_cast<uint8_t*>(w->table_view);
    ct_put_u16(v, static_cast<uint16_t>(port));
    ct_put_u16(v + 2, static_cast<uint16_t>(ordinal));
    ct_put_u16(v + 4, w->station_count);
    ct_put_u16(v + 6, static_cast<uint16_t>(e.header_size));
    ct_put_u16(v + 8, static_cast<uint16_t>(e.record_size));
    ct_put_u32(v + 10, bytes);
    ct_put_u16(v + 14, e.type);
    uint8_t* pos = v + DL_HANDOVER_HEADER;
    memcpy(pos, buf, e.header_size);
    pos += e.header_size;
    for (uint32_t i = 0; i < e.record_count; ++i)
      if (target[i] == static_cast<int>(k)) {
        memcpy(pos, recs + static_cast<size_t>(e.record_size) * i, e.record_size);
        pos += e.record_size;
      }

    const size_t lport_size = static_cast<size_t>(w->station_count) * w->station_size;
    if (alloc_shared_mem_ex(lport_size, lport_obj, &w->lport_view, &w->lport_handle) != MEM_OK) {
      free(buf);
      dl_say("no_shared_mem");
      dl_fatal(dl);
    }
    memcpy(w->lport_view, w->stations.data(), lport_size);

    run_customisation(dl, cust, table, port, table_obj, lport_obj);
    release_port(w);
  }
  free(buf);
}

}  // namespace

void run_cust_tables(DevLaunch* dl, const char* d) {
  const std::string cust = dl_device_file(dl, d, "cust.exe");
  if (!dl_exists(dl, cust)) {
    dl_say("no_cust_file", d);
    return;
  }
  CtFile ct{};
  if (ct_open(&ct, dl->ct_dir.c_str(), (std::string(d) + ".ct").c_str()) != CT_OK) {
    dl_say("ct_no_open", d);
    dl_fatal(dl);
  }
  unsigned ordinal = 0;
  for (uint32_t i = 0; i < ct.table_count; ++i) {
    const int sel = ct_select_table(&ct, i);
    if (sel == CT_EREAD) {
      // The table runs past the end of the file: refused before anything
      // is sized from it.
      char table[CT_NAME_LEN + 1];
      ct_get_text(table, reinterpret_cast<const uint8_t*>(ct.entry.name), CT_NAME_LEN);
      dl_say("bad_ct_rd", table);
      ++dl->failures;
      continue;
    }
    if (sel != CT_OK || !handed_type(ct.entry.type)) continue;
    if (++ordinal > DL_MAX_ORDINAL) {
      char table[CT_NAME_LEN + 1];
      ct_get_text(table, reinterpret_cast<const uint8_t*>(ct.entry.name), CT_NAME_LEN);
      dl_say("bad_ordinal", table);
      ++dl->failures;
      continue;
    }
    hand_over_table(dl, &ct, d, ordinal, cust);
  }
  ct_close(&ct);
}
