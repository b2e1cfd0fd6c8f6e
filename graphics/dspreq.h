// The display program's request channel: requests that drawing objects send
// to other processes through the program that shows the drawing (history
// requests of trend charts). The answers come back later as element changes
// of the object.
//
// The channel is bound for the process like the display layer (dsp_bind);
// unbound, a request goes nowhere. Bind before any drawing work.
#pragma once

#include <cstdint>

// A request: the drawing, the request code, and the request block of
// `length` bytes, valid only during the call.
typedef void (*DspRequestFn)(intptr_t drawing, int32_t code, const uint8_t* block, int32_t length, void* user);

// Binds `fn` (null: requests go nowhere) with its user word.
void dsp_request_bind(DspRequestFn fn, void* user);
// Sends a request through the bound channel.
void dsp_request(intptr_t drawing, int32_t code, const uint8_t* block, int32_t length);
