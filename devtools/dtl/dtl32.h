// The PLC communication library as the device table generator calls it.
//
// A site may replace libkxdtl.so by its own library with these four C
// functions (the ordinals of the original library are noted beside them).
// Our library is a real, self-contained implementation: it keeps a table of
// live definitions and accepts a definition text only when every field is
// one that the library can serve:
//
//   "address,count,RAW,access,station,octal address,family,0|1"
//
//   - family: PLC2, PLC3, PLC5, PLC5250 or SLC500;
//   - access: UNPROTW or PROTW for PLC2, MODIFY for the others;
//   - station: not empty; octal address: octal digits only;
//   - address: a data-table address of that family (word address for PLC2,
//     "$" letter addresses for the others), checked against its own table of
//     file letters and element sizes;
//   - count x element words x 2 within the data limit of one request.
//
// Settings read from the environment at dtl_init:
//   KXDTL_LOG       file to which every call appends one line (arguments and
//                   result);
//   KXDTL_INITFAIL  k: the first k calls of dtl_init in this process fail;
//   KXDTL_MAXDATA   the data limit in bytes (default 240; 0 accepts any
//                   count).
//
// Not thread-safe: one caller thread, as the generator has.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DTL_API __attribute__((visibility("default")))

// Result codes.
enum DtlRc {
  DTL_SUCCESS = 0,
  DTL_E_NOINIT = 1,     // dtl_init has not been called (or failed)
  DTL_E_INITFAIL = 2,   // initialisation refused (KXDTL_INITFAIL)
  DTL_E_DEFSYNTAX = 3,  // definition text malformed or a field refused
  DTL_E_TOOBIG = 4,     // count exceeds the data limit of one request
  DTL_E_FULL = 5,       // more live definitions than dtl_init allowed
  DTL_E_BADID = 6,      // undefine of an id that is not live
};

// Ordinal 158: opens the library for at most `max_defs` live definitions.
DTL_API int dtl_init(uint32_t max_defs);
// Ordinal 17: checks and stores a definition; 0 and a fresh id (> 0) in *id
// when it accepts.
DTL_API int dtl_c_define(uint32_t* id, const char* definition);
// Ordinal 35: forgets a definition.
DTL_API int dtl_undef(uint32_t id);
// Ordinal 75: closes the library and forgets every definition.
DTL_API int dtl_uninit(uint32_t arg);

#ifdef __cplusplus
}
#endif
