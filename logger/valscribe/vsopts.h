// Options of the data point logger: read from the command-line arguments,
// or, when there are none, from the task's argument string.
#pragma once

struct VsSettings {
  bool initial = true;     // -I switches initial logging off
  bool log = false;        // -L task log file
  int request_cycle = 0;   // -Q<n>, at least 100 (0: the client's default)
  int rows = 1;            // -R<n>, 1..32767
  bool save_each = false;  // -S
  bool save_end = false;   // -T
  bool trace = false;      // -V session trace texts
  int timeout = 0;         // -W<n> reply time-out, seconds (0: the client's default)
  bool hist_trace = false; // -X task log file and historian trace
  long backlog = 100000;   // -B<n> rows kept per job while its session is down
};

// argv[1 .. argc-1] when argc > 1, else the argument string (cut in place).
void vs_read_options(VsSettings* out, int argc, char** argv, char* cmd_line);
