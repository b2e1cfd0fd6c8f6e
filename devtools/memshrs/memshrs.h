// MEMSHRS: named shared memory for handing data to another process, and the
// small registry of the objects this process made.
//
// An object is made exclusively under its name (prefixed with KXSHMPREFIX,
// which child processes inherit), mapped whole, and recorded in the
// registry; the process that made it releases the view and lets go of it
// when the consumer has finished. A consumer opens the object by name and
// maps it; it lets go when it releases its view (or at its exit).
//
// Lifetime: every process that holds an object holds it through the platform
// layer (platform/os), so the last holder to let go removes the object, and
// an object whose holders were all killed is removed by the next creator.
//
// The registry is per process: at most MEMSHRS_SLOTS entries of {descriptor,
// name, view}. Descriptors and views mean nothing in another process (and a
// 64-bit view does not fit a 32-bit field), so no registry is shared between
// processes: a shared one would let one process close another's descriptor
// number. A registration beyond the last slot is refused and its object is
// removed again. Views that open_shared_mem mapped are remembered in a second
// per-process table of the same size, since unmapping needs the length and
// letting go needs the descriptor.
//
// One thread per process (as every program of the device tools).
#pragma once

#include <stddef.h>

// Result codes.
enum MemRc : int {
  MEM_OK = 0,
  MEM_EALLOC = 4100,     // creating or mapping an object failed (or the registry is full)
  MEM_ENOTFOUND = 4101,  // no such object, or no registry entry for the view
};

constexpr int MEMSHRS_SLOTS = 10;
constexpr size_t MEMSHRS_NAME_SIZE = 32;  // names of at most 31 characters

// Descriptor of a created object, as alloc_shared_mem_ex gives it.
typedef int MemHandle;

// Creates `name` with `size` bytes (zero-filled), maps it read/write and
// records it. MEM_OK with *view set; MEM_EALLOC otherwise. A name that a live
// process holds prints the EXISTS text (with EEXIST) and gives MEM_EALLOC.
int alloc_shared_mem(size_t size, const char* name, void** view);
// The same, also giving the object's descriptor.
int alloc_shared_mem_ex(size_t size, const char* name, void** view, MemHandle* handle);
// Opens an existing object and maps it whole; its size goes to *size when
// given. MEM_ENOTFOUND when it is absent (or could not be opened or mapped).
int open_shared_mem(const char* name, void** view, size_t* size = nullptr);
// Unmaps a view of this module. A view that open_shared_mem mapped is also
// let go of. Always 0; a failure is printed.
int release_shared_mem(void* view);
// Lets go of the registered object whose view this is and removes its entry.
int free_shared_mem(void* view);
// The same for the entry with this view and this descriptor.
int free_shared_mem_handle(void* view, MemHandle handle);

// Number of registry entries in use (for tests and checks).
int memshrs_registered(void);
