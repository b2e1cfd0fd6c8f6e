// LOGICKILN, the math-and-logic build driver (see kiln.h).
#include "mathlogic/kiln/kiln.h"

int main(int argc, char** argv) { return kiln_main(argc, argv); }
