/*
 * kxlib.h: the value stack, operators and tag access of the compiled
 * math-and-logic program.
 *
 * A procedure translated to C drives a stack of typed cells: it pushes
 * constants, variables and tag values, replaces the top cells by operators
 * and pops the results into variables, tags and conditions. The top of the
 * stack is depth 0.
 *
 * Cells:
 * - kinds int, long, double and text. Integer values are 32-bit; a text holds
 *   at most MAXMSG - 1 characters and is always terminated, so copying
 *   tos(0)->val.cval into a char[MAXMSG] never overruns it.
 * - cells come from a pool; a cell freed with nfree (or by an operator) is
 *   reused only after the next clrstack, so a text pointer taken from a cell
 *   stays valid until then.
 *
 * Operators promote int < long < double; integer results wrap at 32 bits.
 * Faults (division by zero, a NaN turned into an integer, a tag or array
 * subscript out of range, a pop from an empty stack) are reported as
 * run-time errors on standard output and give 0; they never stop the
 * program.
 *
 * Plain C. The only system header it includes is <ctype.h>, which the code
 * of INPUT statements uses; every other name the generated code needs comes
 * from the headers it includes itself.
 */
#ifndef KXLIB_H
#define KXLIB_H

#include <ctype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pointer qualifier of the old segmented memory model: nothing here. */
#ifndef FAR
#define FAR
#endif

/* Size of a text variable: MAXMSG - 1 characters and the terminator. */
#define MAXMSG 1026

/* Cell kinds. */
#define TOV_INT 1
#define TOV_LONG 2
#define TOV_FLP 3
#define TOV_STR 4

/* One value of the stack. `type` says which member of `val` holds it; the
 * links sit before the text, so walking the stack touches one cache line per
 * cell. */
typedef struct tov_cell {
  int type;
  struct tov_cell *next; /* the stack below, or the next cell of a pool list */
  union {
    int ival;
    long lval;  /* a 32-bit value, kept in a long */
    double fval;
    char cval[MAXMSG];
  } val;
} TOVCELL;

/* A bound tag list: the tags of one tag definition file (opaque). */
typedef struct tov_taglist TAGLIST;

/* An entry of a procedure table; a table ends with { 0 }. */
typedef struct tov_procent {
  void (*proc)(void);
} PROCLIST;

/* ---- globals the generated code reads and writes ---------------------- */

extern const char *Procname;    /* name of the running procedure */
extern const char *OldProcname; /* the caller's, restored on return */
extern int Tron;                /* trace switch set by TRACE */
extern int Argcount;            /* number of program arguments */

/* ---- value stack ------------------------------------------------------ */

void pushint(int v);
void pushlong(long v);   /* kept as a 32-bit value (wraps) */
void pushflp(double v);
void pushstr(const char *s); /* null pushes "(null)"; cut at MAXMSG - 1 */
void push(const TOVCELL *c); /* a copy of the cell; null pushes int 0 */

int popint(void);
long poplong(void);
double popflp(void);

TOVCELL *pop(void);       /* unlinks the top cell (null when empty) */
void nfree(TOVCELL *c);   /* returns a popped cell to the pool */
TOVCELL *tos(int depth);  /* the cell at a depth (a pushed 0 when too deep) */

int tosint(int depth);
long toslong(int depth);
double tosflp(int depth);
char *tosstr(int depth);  /* turns the cell into a text and returns it */

void makestr(void);       /* turns the top cell into a text */
void clrstack(void);      /* empties the stack; freed cells become reusable */

/* ---- tags ------------------------------------------------------------- */

/* An array tag's subscripts are pushed before the call (last on top) and
 * consumed by it. */
void pushdbvar(TAGLIST *list, int entry);
void popdbvar(TAGLIST *list, int entry, int forced);
int getchng(TAGLIST *list, int entry);
void dolock(void);
void dounlock(int all);   /* 0: one level; non-zero: every level held */

/* ---- the procedure's own arrays ---------------------------------------- */

/* Subscript check of a variable array element: 1 when 0 <= sub < size;
 * otherwise a run-time error naming the subscript and 0, and the generated
 * code then reads 0 or writes nothing, as for an array tag. */
int chkndx(int sub, int size);

/* ---- operators: the two top cells (left operand below) -> result ------- */

void doadd(void);
void dosub(void);
void domul(void);
void dodiv(void);
void domod(void);
void dopow(void);
void dogt(void);
void dogte(void);
void dolt(void);
void dolte(void);
void doeq(void);
void doneq(void);
void donot(void);  /* one operand */
void door(void);
void doand(void);
void doxor(void);
void dobor(void);
void doband(void);

void doneg(TOVCELL *c);
void dobneg(TOVCELL *c);
void dotrans(double (*fn)(double));

/* ---- functions: their 1, 2 or 3 argument cells -> result --------------- */

void doabs(void);
void dosys(void);
void dogetdir(void);
void dosetdir(void);
void dogetdrive(void);
void dosetdrive(void);
void dosubstr(void);
void dolenstr(void);
void dogetarg(void);
void dochr(void);
void doasc(void);
void doinstr(void);
void dolower(void);
void doupper(void);
void dotrim(void);
void doltrim(void);

void doprint(TOVCELL *c); /* prints the value and a line end, frees the cell */

/* ---- EXIT ---------------------------------------------------------------- */

/* The text of message key `key`; for "PROCEXIT" a text with exactly one
 * integer conversion, safe to use as that format. */
const char *kx_xlate(const char *key);
/* Shows an EXIT text in the task's message tag and on standard output. */
void runtime(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* KXLIB_H */
