/*
 * A tag's id by its name, for programs of one's own in C or C++.
 *
 * kxtag_id looks a tag reference up in the application's object table
 * (<app>/ct/object.ct, written by tabmill) and gives the id that the kernel's
 * calls take (kernel/kx.h: segment in the low 16 bits, offset in the high
 * 16; an element's offset is the tag's plus its row-major index):
 *
 *   uint32_t speed;
 *   if (kxtag_id(NULL, "SPEED", &speed) != KXTAG_OK) ...      (KXAPP's table)
 *   kxtag_id("/plant", "OVEN_TEMP[2]", &temp);
 *
 * A reference is NAME, or NAME[i] / NAME[i][j] for an element of an array
 * tag (indexes from 0, as many as the tag has dimensions). Names are
 * compared with case, as the object table keeps them.
 *
 * Results: KXTAG_OK (0), or a negative code; *id is then 0xFFFEFFFF, an id
 * that names no tag. kxtag_text gives a code's meaning in English.
 *
 * The table is opened, read and closed by each call: look every tag up
 * once, when the program starts, and keep the ids. No kernel call is made,
 * so a program may look its tags up before it registers. Calls keep no
 * state: threads may call it at once.
 *
 * This header compiles as C and as C++; the functions have C linkage. They
 * live in libkxtag.so of the installation (pkg-config tavolan).
 */
#ifndef KXTAGID_H
#define KXTAGID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KXTAG_OK 0
#define KXTAG_ENOTFOUND (-1) /* no tag of that name in the object table */
#define KXTAG_ESYNTAX (-2)   /* not a reference NAME, NAME[i] or NAME[i][j] */
#define KXTAG_EINDEX (-3)    /* a subscript out of range, or not as many as the tag's dimensions */
#define KXTAG_ENOAPP (-4)    /* no application folder: app is null and KXAPP is not set */
#define KXTAG_ENOTABLE (-5)  /* <app>/ct/object.ct cannot be opened or is no object table */
#define KXTAG_EARG (-6)      /* ref or id is null */

/* The id of `ref` in the object table of the application folder `app`
 * (null or "": the folder that KXAPP names). */
__attribute__((visibility("default"))) int kxtag_id(const char *app, const char *ref, uint32_t *id);

/* The meaning of a result of kxtag_id, in English ("unknown result" for a
 * value that is none). */
__attribute__((visibility("default"))) const char *kxtag_text(int result);

#ifdef __cplusplus
}
#endif

#endif /* KXTAGID_H */
