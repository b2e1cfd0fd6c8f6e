// LOGICLOOM: translates a domain's math-and-logic procedures into C.
#include "mathlogic/loom/driver.h"

int main(int argc, char** argv) { return loom_main(argc, argv); }
