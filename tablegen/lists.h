// The domain list and the display list readers, and the drawing lists of
// the drawing pass that the display list fills.
//
// get_all_domains loads DOMAIN once per run: one entry per row in the order
// the table returns them, then one zero entry that stands for the
// application level (counted). ndisp_read reads NDISP rows 100 at a time
// and hands every (display, drawing) pair to add_g.
//
// Drawing lists: the named list (drawings named on the command line, no
// domain) and the domain list (from NDISP), in the order added; the drawing
// pass frees them list by list after use.
#pragma once

#include "tablegen/service.h"

struct DrawingEntry {
  char* name;
  char* domain;  // none on the named list
  DrawingEntry* next;
};

// Rows + 1 with *out a zero-filled array (free() it), or -1 with *out none.
int get_all_domains(DomainEntry** out);

// Rows read, or -1 after a message on standard error. A display name (null:
// every row) selects the rows of its upper-cased copy.
int ndisp_read(const char* display);

// Appends a drawing to the domain list (with a domain) or to the named list
// (without); a name with ".gp" or ".GP" in it is a drawing library and is
// not added. Ends the run with "NOMEMORY" when memory runs out.
void add_g(const char* domain, const char* name);

const DrawingEntry* drawing_domain_list();
const DrawingEntry* drawing_named_list();
void drawing_domain_list_free();
void drawing_named_list_free();
