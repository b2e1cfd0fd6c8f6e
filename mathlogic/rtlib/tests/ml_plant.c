/*
 * A compiled math-and-logic program over the test database PLANT, written
 * the way the translator writes one: glvars, procedure tables and procedure
 * bodies over the run-time library. Its tag list 0 (tags0.bin beside the
 * program, written by the test):
 *   0 trigger A (digital)        5 text output (message)
 *   1 input (analog)             6 trigger B (digital)
 *   2 output (floating)          7 input > 10 (digital, forced write)
 *   3 array [3] (analog)         8 input * 1000 (analog, saturates)
 *   4 array[1] + 1000 (long)
 * Procedures, in table order: calc and leaky on trigger A, quit on trigger
 * B, idle without a trigger.
 */
#include	<stdio.h>
#include	<stdlib.h>
#include	<math.h>
#include	<string.h>
#include	<kxlib.h>
#include	<tovren.h>

/* glvars.h */
void	idle( void );
void	quit( void );
void	leaky( void );
void	calc( void );
extern	TAGLIST *KXtags0;

extern	int Num_arrays;
extern	TAGLIST **Tagarrays[];
extern	PROCLIST FAR KXprocs0[];

extern	int Proc_arrays;
extern	PROCLIST * FAR Procarrays[];
long	kx_ftol(double f);

/* glvars.c */
int	Num_arrays = 1;
TAGLIST   *KXtags0;

TAGLIST	**Tagarrays[1] = 
{
	&KXtags0
};

int	Proc_arrays = 1;

PROCLIST	* FAR Procarrays[1] = 
{
	KXprocs0
};

long	kx_ftol(double f)
{
	return (long) f;
}

/* tovrenproc0.c */
PROCLIST FAR	KXprocs0[] = 
{
	{ calc },
	{ leaky },
	{ quit },
	{ idle },
	{ 0 }
};

/* a top-level C block: a C function handing back its text argument */
char *same(char *s) { return s; }

void	calc( void )
{
	OldProcname = Procname;
	Procname = "calc";
	clrstack();
	dolock();
	pushdbvar( KXtags0, 1 );
	pushflp( (double) 2.5 );
	domul();
	dounlock(0);
	popdbvar( KXtags0, 2, 0 );
	clrstack();
	pushint( 1 );
	dolock();
	pushdbvar( KXtags0, 1 );
	dounlock(0);
	popdbvar( KXtags0, 3, 0 );
	clrstack();
	dolock();
	pushdbvar( KXtags0, 1 );
	dounlock(0);
	pushint( 77 );
	popdbvar( KXtags0, 3, 0 );
	clrstack();
	pushint( 1 );
	dolock();
	pushdbvar( KXtags0, 3 );
	pushint( 1000 );
	doadd();
	dounlock(0);
	popdbvar( KXtags0, 4, 0 );
	clrstack();
	pushstr( "v=" );
	dolock();
	pushdbvar( KXtags0, 1 );
	doadd();
	dounlock(0);
	{
		char	*_retval = same( tosstr(0) );
		nfree(pop());
		if (_retval == 0)
			pushstr("(null)");
		else
			pushstr(_retval);
	}
	popdbvar( KXtags0, 5, 0 );
	clrstack();
	dolock();
	pushdbvar( KXtags0, 1 );
	pushint( 10 );
	dogt();
	dounlock(0);
	popdbvar( KXtags0, 7, 1 );
	clrstack();
	dolock();
	pushdbvar( KXtags0, 1 );
	pushint( 1000 );
	domul();
	dounlock(0);
	popdbvar( KXtags0, 8, 0 );
	Procname = OldProcname;
}

void	leaky( void )
{
	OldProcname = Procname;
	Procname = "leaky";
	clrstack();
	dolock();
	dolock();
	Procname = OldProcname;
}

void	quit( void )
{
	OldProcname = Procname;
	Procname = "quit";
	clrstack();
	dolock();
	pushdbvar( KXtags0, 1 );
	dounlock(0);
	{
		char	buf[512];
		int	i;
		sprintf(buf, kx_xlate("PROCEXIT"), i = popint());
		runtime(buf);
		exit(i);	/* should never happen */
	}
	Procname = OldProcname;
}

void	idle( void )
{
	OldProcname = Procname;
	Procname = "idle";
	clrstack();
	Procname = OldProcname;
}
