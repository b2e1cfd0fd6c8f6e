// The system's script extension: the constants, object classes, members,
// functions and procedures that drawing scripts see, registered on an engine
// instance (the main instance and every scratch instance alike).
#pragma once

#include <stdint.h>

#include "scripthost/engine/basic.h"

// The name the extension is added and removed under.
inline constexpr char PL_EXTENSION_NAME[] = "QUENZA Corp. - Tavolan Extensions";

// Makes every definition of the extension into the description, in order.
void pl_define_extension(BasHandle description);
// The callback given when the extension is added: does nothing, answers 0.
int32_t pl_extension_callback(intptr_t context, int32_t member_id, BasArgs* args,
                              BasValue* result);
// New description, definitions, finish, add under PL_EXTENSION_NAME; the
// block is freed either way. 0, or -1 when a step failed.
int32_t pl_register_extension(BasHandle instance, BasExtCallback callback);
// Removes the extension again: 0, or -1 when the instance does not hold it.
int32_t pl_unregister_extension(BasHandle instance);
