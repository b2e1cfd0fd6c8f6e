/*
 * The main routine of a compiled math-and-logic program: it registers the
 * task, binds the tag lists and procedure tables that the generated
 * glvars.c defines, and runs the procedures until the task is told to stop.
 * Exit code 0 after a termination request, 1 when a step of the start fails.
 */
#include "tovren.h"

int main(int argc, char **argv)
{
	if (tov_start(argc, argv) != TOV_OK)
		return 1;
	if (tov_bind_tags(Tagarrays, Num_arrays, 0) != TOV_OK)
		return 1;
	if (tov_bind_procs(Procarrays, Proc_arrays, 0) != TOV_OK)
		return 1;
	return tov_run() == TOV_OK ? 0 : 1;
}
