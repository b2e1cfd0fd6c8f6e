// The historian's store: connections and statements over the SQL engine,
// one handler per request kind.
//
// A connection is one engine connection to the directory <root>/<database
// name in lower case>; a statement is one engine cursor with the item
// descriptions the client sent for its parameter and output rows. Both are
// named on the wire by handles that are never 0: the high half is a random
// number chosen when the store starts, the low half a serial number, so a
// handle of an earlier historian run finds nothing here (result 5 for a
// connection, 7 for a statement) and is never acted on.
//
// Names that come in requests are checked before they reach a path or a
// statement text: a database name must be an identifier of at most 31
// characters (else 11), schema and table names identifiers of at most 31
// (else 25). A malformed body answers 18 and changes nothing; the rows of
// an execute are all checked before the first is executed.
//
// A commit answers only after every row executed on the connection is in the
// table files and on disk, with each log table's ring position recorded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logger/histsrv/hsrwire.h"

struct HsrStore;

// What a handler answers: the header result, the prefix's code and text, the
// rest of the body, and the rows it carries or executed (for the journal).
struct HsrAnswer {
  int16_t result;
  uint32_t code;
  char text[256];
  HsrWriter body;
  int32_t rows;
};

void hsr_answer_init(HsrAnswer* a);
void hsr_answer_free(HsrAnswer* a);

// A store over the root directory (copied); connections get `flags`.
// `epoch` is the random high half of every handle (0 is taken as 1).
HsrStore* hsr_store_new(const char* root, uint16_t flags, uint16_t epoch);
// Closes every statement and connection.
void hsr_store_free(HsrStore* store);

// Acts on one request body and fills the answer. Function codes without a
// handler answer 16.
void hsr_store_handle(HsrStore* store, uint16_t function, const uint8_t* body, size_t len, HsrAnswer* answer);

// Rows committed by every COMM so far.
int64_t hsr_store_committed(const HsrStore* store);

// True when text is an identifier (a letter, then letters, digits and '_')
// of 1..most characters.
bool hsr_identifier(const char* text, size_t most);
