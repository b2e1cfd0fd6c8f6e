// The stop signals of a run that must end as a failed run ends (tabmill,
// livemend): SIGINT, SIGTERM and SIGHUP are only noted, and the run looks
// at the note between its steps, puts back what it changed and ends 1.
#pragma once

// Notes SIGINT, SIGTERM and SIGHUP from now on instead of ending the
// process (system calls under way go on: SA_RESTART).
void stopsig_catch(void);

// The stop signal noted, or 0.
int stopsig_caught(void);

// "SIGINT", "SIGTERM" or "SIGHUP" (another number: "a signal").
const char* stopsig_name(int sig);
