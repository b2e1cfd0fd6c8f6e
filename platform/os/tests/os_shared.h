// Layout of the small shared object that the platform tests and their helper
// program share.
#pragma once
#include <pthread.h>
#include <stdint.h>

struct OsTestArea {
  uint32_t event;
  uint32_t pad;
  pthread_mutex_t mutex;
};
