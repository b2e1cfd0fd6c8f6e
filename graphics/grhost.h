// What the host program tells the drawing library about itself.
//
// in_table_generator: the program-mode query. Every program that links the
// library defines it: the table generator answers 1, a display program 0;
// the library also tests for 2, 3 and 4 (how the script object writes its
// files; with 2 the script engine starts without a memory guard) and -1 (no
// script engine is created at all). Test programs take the definition of
// the recording display layer (graphics/testsupport), set with
// grt_set_program_mode.
//
// gr_runtime_mode and gr_display_context start clear; only a display
// program (or a test) sets them, and every run-time branch of the library
// does nothing while they are clear.
#pragma once

int in_table_generator();

extern int gr_runtime_mode;
extern void* gr_display_context;
