// Kernel error numbers in words (see kxcodes.h).
#include "common/base/kxcodes.h"

#include <cstdio>

#include "kernel/kx.h"

namespace {

// One row of the lookup table: the number as the table stores it, its symbol as a string, and a
// short meaning. Both strings are literals, so pointers to them stay valid for the whole run and
// callers must not free them.
struct KxCode {
  int code;
  const char* name;
  const char* text;
};

// Searched from the top by value, so the order of rows carries no meaning, but if two rows had the
// same number only the first would be found. Each text is a lower-case phrase without a full stop
// because kx_code_words sets it inside parentheses.
const KxCode kCodes[] = {
    {KX_ENOMEM, "KX_ENOMEM", "out of memory"},
    {KX_EOBJECTS, "KX_EOBJECTS", "the database's shared objects cannot be made or opened"},
    {KX_ENOTREADY, "KX_ENOTREADY", "the database is not ready (being made or removed)"},
    {KX_ENOTASK, "KX_ENOTASK", "no such task or no free instance"},
    {KX_EINVAL, "KX_EINVAL", "an argument is not valid"},
    {KX_EBADTAG, "KX_EBADTAG", "no such tag"},
    {KX_ENULL, "KX_ENULL", "a name or value is missing"},
    {KX_ENOCHANGE, "KX_ENOCHANGE", "nothing changed"},
    {KX_ENOSLOT, "KX_ENOSLOT", "every task slot is taken"},
    {KX_ENOTARGET, "KX_ENOTARGET", "no such target task"},
    {KX_ENOINST, "KX_ENOINST", "no such instance"},
    {KX_EACTIVE, "KX_EACTIVE", "already active"},
    {KX_ENOTLOCKED, "KX_ENOTLOCKED", "the database lock is not held"},
    {KX_EQUEUED, "KX_EQUEUED", "already waiting for the lock"},
    {KX_ELOCKLOST, "KX_ELOCKLOST", "the lock's holder died"},
    {KX_EWAITING, "KX_EWAITING", "already waiting"},
    {KX_ETERM, "KX_ETERM", "the termination flag is set"},
    {KX_ENOLIST, "KX_ENOLIST", "no stored tag list"},
    {KX_ENOWAKE, "KX_ENOWAKE", "nothing to wake"},
    {KX_ENOSIG, "KX_ENOSIG", "no signal pending"},
    {KX_ESIGNAL, "KX_ESIGNAL", "a signal arrived"},
    {KX_ENOTMBX, "KX_ENOTMBX", "not a mailbox tag"},
    {KX_EMBXEMPTY, "KX_EMBXEMPTY", "the mailbox is empty"},
    {KX_EMBXOWNER, "KX_EMBXOWNER", "the mailbox has another owner"},
    {KX_EATTRFULL, "KX_EATTRFULL", "no room for another attribute"},
    {KX_EBADATTR, "KX_EBADATTR", "not a valid attribute"},
    {KX_ENOATTR, "KX_ENOATTR", "no such attribute"},
    {KX_EEXIST, "KX_EEXIST", "it exists already"},
    {KX_ENORTDB, "KX_ENORTDB", "no such real-time database"},
    {KX_EMUTEX, "KX_EMUTEX", "a lock could not be taken or made"},
    {KX_EMBXFULL, "KX_EMBXFULL", "the mailbox is full"},
    {KX_ETYPES, "KX_ETYPES", "the type table does not fit the database"},
    {KX_ENOADJUST, "KX_ENOADJUST", "the database cannot be adjusted"},
    {KX_ENAN, "KX_ENAN", "not a number"},
    {KX_EPOSINF, "KX_EPOSINF", "positive infinity"},
    {KX_ENEGINF, "KX_ENEGINF", "negative infinity"},
    {KX_ESAMETAG, "KX_ESAMETAG", "the same tag twice"},
    {KX_ELOCALTOGLOBAL, "KX_ELOCALTOGLOBAL", "a local value cannot go to a global tag"},
    {KX_EMBXMOVE, "KX_EMBXMOVE", "a mailbox cannot be moved"},
    {KX_ENOAPP, "KX_ENOAPP", "no such application"},
};

const KxCode* find(int code) {
  // Callers may pass either sign while rows are matched on the positive number: -22 becomes 22 and
  // finds the KX_EACTIVE row.
  if (code < 0) code = -code;
  for (const KxCode& c : kCodes)
    if (c.code == code) return &c;
  // Callers must test for null; the two functions below replace it with a fixed string, so they
  // never return null themselves.
  return nullptr;
}

}  // namespace

const char* kx_code_name(int code) {
  const KxCode* c = find(code);
  return c ? c->name : "KX_E?";
}

const char* kx_code_text(int code) {
  const KxCode* c = find(code);
  return c ? c->text : "unknown kernel code";
}

char* kx_code_words(int code, char* out, size_t size) {
  // The number is printed with the sign the caller passed, since only the lookup drops it. A short
  // buffer gets a cut but terminated text: size 12 leaves "kernel code". With a null buffer or
  // size 0 nothing is written.
  if (out && size > 0) snprintf(out, size, "kernel code %d (%s: %s)", code, kx_code_name(code), kx_code_text(code));
  return out;
}
