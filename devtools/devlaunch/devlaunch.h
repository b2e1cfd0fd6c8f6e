// DEVLAUNCH's working state, shared by the program's two modules: the device
// walk (devlaunch.cpp: options, device list, regeneration check, station and
// port files) and the table hand-over (handover.cpp).
//
// Device records stay sorted by port number from the device list on; the
// port working records follow their indices. A port working record holds the
// station records of the S table read for its port while one device is
// processed, and the hand-over's byte count for that port while one table is
// handed over.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "devtools/memshrs/memshrs.h"

// Ports and table ordinals are written with three digits into file and
// object names; larger ones would gain a digit and collide with others.
constexpr unsigned DL_MAX_PORT = 999;
constexpr unsigned DL_MAX_ORDINAL = 999;
constexpr size_t DL_DEVICE_RECORD_MIN = 18;  // port at 0, name at 6, kind at 16
constexpr size_t DL_LSTA_HEAD = 8;           // station record head: number at 6
constexpr size_t DL_HANDOVER_HEADER = 16;

struct DevRec {
  uint16_t port;
  char name[5];  // normalised: 4 characters of [a-z0-9_]; "" disabled
  uint16_t kind;
};

struct PortWork {
  uint16_t station_count;
  uint16_t station_size;
  uint16_t port;                  // port whose S table was read (0: none)
  std::vector<uint8_t> stations;  // the S table's records
  uint32_t table_bytes;           // current table: records of this port
  void* table_view;
  MemHandle table_handle;
  void* lport_view;
  MemHandle lport_handle;
};

struct DevLaunch {
  bool verbose = false;
  bool regen_all = false;
  bool regen_this = false;
  bool debug = false;     // -C with a value
  std::string debug_table;  // -N
  bool have_filter = false;
  char filter[5] = {};
  bool app_given = false;
  std::string app, home;  // application and installation directories (texts)
  std::string ct_dir, dct_dir, edi_dir;

  std::vector<DevRec> devs;
  std::vector<PortWork> work;       // one per device record
  std::vector<uint32_t> lsta_index; // station (low 16) | device record index (high 16)
  int failures = 0;                 // failed programs and aborted devices
  std::vector<int> lsta_ports;      // the ports whose logical-station files this device's run wrote
};

// Ends the program with exit code 1 after letting go of every hand-over
// object this process still holds and putting the files of the device
// being regenerated back as the run found them.
[[noreturn]] void dl_fatal(DevLaunch* dl);
// Prints the message of `key` filled with the arguments.
void dl_say(const char* key);
void dl_say(const char* key, const char* a);
void dl_say(const char* key, int a);
void dl_say(const char* key, const char* a, int b);
void dl_say(const char* key, const char* a, const char* b);
void dl_say(const char* key, int a, int b);
void dl_say(const char* key, int a, int b, const char* c, const char* d);
void dl_say(const char* key, const char* a, int b, const char* c, int d);

// Program path in device d's folder of the device program directory:
// "<edi>/<d>/<d><suffix>".
std::string dl_device_file(const DevLaunch* dl, const char* d, const char* suffix);
// Whether an error number means "no such file".
bool dl_absent(int err);
// A look at `what` failed (errno): named, and the run ends (dl_fatal).
[[noreturn]] void dl_look_failed(DevLaunch* dl, const std::string& what);
// True when the text names an existing file; a look that fails for another
// cause than the file's absence ends the run.
bool dl_exists(DevLaunch* dl, const std::string& text);
// Result of dl_run for a program that could not be started ("no_start" is
// printed); any other result is the program's exit code (RUN_SIGNALLED when
// a signal ended it).
constexpr int DL_NOT_STARTED = -1000;
// Runs argv (argv[0] the program) with inherited descriptors and waits for
// it. The runner gives -1 both for a start that failed after the checks and
// for an end by a signal.
int dl_run(const std::vector<std::string>& argv);

// Hands every device table of device d to its customisation program.
void run_cust_tables(DevLaunch* dl, const char* d);
