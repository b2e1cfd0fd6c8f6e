/*
 * tovren.h: the task side of the compiled math-and-logic program.
 *
 * The program's main routine (the object tovrenmain.o) is
 *
 *     tov_start(argc, argv);                         register as task "tovren"
 *     tov_bind_tags(Tagarrays, Num_arrays, 0);       read tags<n>.bin
 *     tov_bind_procs(Procarrays, Proc_arrays, 0);    triggers from pelda.ct
 *     return tov_run();                              run until terminated
 *
 * and a program may call the same steps itself. Every call returns 0 or a
 * negative TOV_E* code; a failed step has printed its message.
 *
 * tov_run waits for changes of the trigger tags and runs each changed
 * trigger's procedures in table order, each on an empty stack. It returns 0
 * when the task's termination flag is set, after writing the status, leaving
 * the kernel and freeing the pools (tov_stop). exit() from a procedure (EXIT)
 * leaves the kernel through the exit handler that tov_start installs.
 *
 * Plain C, like kxlib.h; either may be included first.
 */
#ifndef TOVREN_H
#define TOVREN_H

#include "kxlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defined by the generated glvars.c. */
extern int Num_arrays;
extern TAGLIST **Tagarrays[];
extern int Proc_arrays;
extern PROCLIST * FAR Procarrays[];

/* Result codes. */
#define TOV_OK 0
#define TOV_EKERNEL (-1)   /* registration or a kernel call failed */
#define TOV_EFILE (-2)     /* a tag definition or table file is missing or bad */
#define TOV_ECOUNT (-3)    /* the procedure tables do not match the ML table */
#define TOV_ENOMEM (-4)
#define TOV_ESTATE (-5)    /* a step called out of order */

/* Message files, registration as "tovren", exit handler, status. */
int tov_start(int argc, char **argv);
/* Reads tags<n>.bin for n < count from `dir` (null: the program's folder)
 * and stores each bound list in *lists[n]. When `dir` also holds tags.ct
 * (the names of the build's tags), each tag takes its present address,
 * type and shape by name from {KXAPP}/ct/pelda.ct; a tag no longer there is
 * marked gone. TOV_EFILE when a file cannot be read. */
int tov_bind_tags(TAGLIST **lists[], int count, const char *dir);
/* Pairs the flattened procedure tables with the ML records of `ctfile`
 * (null: DOMAIN/ct/pelda.ct of the application) and takes their triggers. */
int tov_bind_procs(PROCLIST *tables[], int count, const char *ctfile);
/* The main loop; 0 after a termination request. */
int tov_run(void);
/* Leaves the kernel and frees the pools and bindings; safe to repeat. */
void tov_stop(void);

/* Run-time errors reported since the start (for diagnostics). */
int tov_error_count(void);
/* The task id, or -1 before tov_start. */
int tov_task_id(void);

#ifdef __cplusplus
}
#endif

#endif /* TOVREN_H */
