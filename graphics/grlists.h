// The drawing's lists kept for a display program (bindings, actions,
// regions, listeners, blinking objects and the focus order of input
// objects), invalidation with redraw batching, and the default palette.
//
// Every list change is bracketed by the display layer's object lock and
// unlock. List operations answer 0, or -1 for a zero key, a missing object
// or entry, or no memory. Entries are pushed at the head of their list,
// except focus entries, which stay sorted by key.
#pragma once

#include <cstdint>

#include "graphics/grtree.h"

struct DrwBinding {
  uint32_t key;
  uint16_t spare;
  uint16_t first;
  uint16_t second;
  DrwBinding* next;
};
struct DrwAction {
  uint32_t key;
  uint32_t values[4];
  DrwAction* next;
};
struct DrwRegion {
  uint32_t key;
  char name[GR_NAME_LEN];
  uint16_t first;
  uint16_t second;
  DrwRegion* next;
};
struct DrwListener {
  uint32_t key;
  uint16_t ident;
  uint8_t spare[6];
  DrwListener* next;
};
struct DrwWatch {
  DrwObject* object;
  uint16_t value;
  DrwWatch* next;
};
struct DrwFocus {
  DrwObject* object;
  DrwFocus* next;
  DrwFocus* prev;
};
// Redraw accumulator of a drawing.
struct DrwBatch {
  int32_t count;
  int32_t pending;
  GrRect rect;
  DrwDrawing* drawing;
};

int gobj_add_binding(DrwDrawing* d, uint32_t key, uint16_t first, uint16_t second);
int gobj_remove_binding(DrwDrawing* d, uint32_t key);
int gobj_add_action(DrwDrawing* d, uint32_t key, const uint32_t values[4]);
int gobj_remove_action(DrwDrawing* d, uint32_t key);
int gobj_add_region(DrwDrawing* d, uint32_t key, const char* name, uint16_t first, uint16_t second);
int gobj_remove_region(DrwDrawing* d, uint32_t key);
int gobj_add_listener(DrwDrawing* d, uint32_t key, uint16_t ident);
int gobj_remove_listener(DrwDrawing* d, uint16_t ident);
// The first watch starts the display layer's blink timer; removing the last
// stops it.
int gobj_add_watch(DrwDrawing* d, DrwObject* object, uint16_t value);
int gobj_remove_watch(DrwDrawing* d, DrwObject* object);

// Focus order: sorted by the parent's identifier, or by the parent's name
// while the process-wide focus-by-name switch is set.
void gobj_set_focus_by_name(int on);
int gobj_add_focus(DrwDrawing* d, DrwObject* object);
int gobj_remove_focus(DrwDrawing* d, DrwObject* object);
int gobj_focus_next(DrwDrawing* d);
int gobj_focus_prev(DrwDrawing* d);
int gobj_set_focus(DrwDrawing* d, DrwObject* object);
void gobj_notify_focus_list(DrwDrawing* d);
// Frees every list of the drawing: each region entry is announced removed
// (dsp_list_entry_removed) as by gobj_remove_region, and a non-empty watch
// list stops the blink timer first (dsp_watch_list_empty). The current
// focus entry is cleared and the background name (the name of the file the
// drawing came from) freed.
void drw_free_lists(DrwDrawing* d);

// Invalidation and redraw batching.
void gobj_invalidate_rect(DrwDrawing* d, const GrRect* rect, uint32_t flags);
void drw_invalidate_object(DrwDrawing* d, DrwObject* object);
int drw_batch_new(DrwDrawing* d);
void drw_batch_free(DrwDrawing* d);
void drw_batch_switch_on();
void drw_batch_switch_off();
void drw_batch_begin(DrwDrawing* d);
void drw_batch_end(DrwDrawing* d);
void drw_batch_flush(DrwDrawing* d);

// Invalidation modes handed to the display layer.
enum : intptr_t { DRW_INVAL_OBJECT = 1024, DRW_INVAL_RECT = 0x1000, DRW_INVAL_BATCH = 0x1400 };

// The 72 default colours, 0x00RRGGBB, by palette index.
constexpr int DRW_DEFAULT_COLOURS = 72;
extern const uint32_t drw_default_palette[DRW_DEFAULT_COLOURS];
