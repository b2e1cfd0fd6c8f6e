// Environment utilities (see rtmenv.h).
//
// The two variable blocks are the only state: each is allocated on first use,
// zeroed, and then stays in the environment for the life of the process
// (putenv keeps the pointer, so it is never freed).
#include "runtime/rtmenv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/base/kxcodes.h"
#include "common/base/strcopy.h"
#include "common/files/path.h"
#include "kernel/kx.h"

namespace {

char* g_kxhome_block = nullptr;
char* g_kxapp_block = nullptr;

// Puts NAME=value into *block (allocated on first use) and returns the copy
// of the previous value kept at ENV_BLOCK_PREV_OFFSET.
const char* set_block_env(char** block, const char* name, const char* value) {
  if (!value) return nullptr;
  size_t name_len = strlen(name);
  size_t value_len = strlen(value);
  if (name_len + 1 + value_len + 1 > ENV_BLOCK_PREV_OFFSET) return nullptr;
  const char* current = getenv(name);
  if (current && strlen(current) + 1 > ENV_BLOCK_PREV_SIZE) return nullptr;
  if (!*block) {
    *block = static_cast<char*>(calloc(1, ENV_BLOCK_SIZE));
    if (!*block) return nullptr;
  }
  char* b = *block;
  // Kept so that a failed update leaves the block (possibly already in the
  // environment) as it was.
  char saved[ENV_BLOCK_SIZE];
  memcpy(saved, b, ENV_BLOCK_SIZE);
  char* prev = b + ENV_BLOCK_PREV_OFFSET;
  // `current` may point into the entry part of this very block; the two
  // areas never overlap, and the copy is taken before the entry is rewritten.
  if (current) memcpy(prev, current, strlen(current) + 1);
  if (putenv_pair(name, value, b, ENV_BLOCK_PREV_OFFSET, nullptr, 0) != 0) {
    memcpy(b, saved, ENV_BLOCK_SIZE);
    return nullptr;
  }
  return prev;
}

}  // namespace

const char* set_kxhome_env(const char* value) {
  return set_block_env(&g_kxhome_block, "KXHOME", value);
}

const char* set_kxapp_env(const char* value) {
  return set_block_env(&g_kxapp_block, "KXAPP", value);
}

int putenv_pair(const char* name, const char* value, char* buf, size_t size,
                char* buf2, size_t size2) {
  if (!name || !value || !buf || !name[0] || strchr(name, '=')) return -1;
  size_t name_len = strlen(name);
  size_t value_len = strlen(value);
  size_t len = name_len + 1 + value_len;
  if (len + 1 > size) return -1;
  // The second text: "$" + text, cut after the last ']' which becomes ".]".
  size_t len2 = 0;
  const char* bracket = nullptr;
  if (buf2) {
    bracket = strrchr(value, ']');
    len2 = 1 + (bracket ? name_len + 1 + static_cast<size_t>(bracket - value) + 2 : len);
    if (len2 + 1 > size2) return -1;
  }
  memcpy(buf, name, name_len);
  buf[name_len] = '=';
  memcpy(buf + name_len + 1, value, value_len + 1);
  if (putenv(buf) != 0) return -1;
  if (buf2) {
    buf2[0] = '$';
    if (bracket) {
      size_t keep = name_len + 1 + static_cast<size_t>(bracket - value);
      memcpy(buf2 + 1, buf, keep);
      memcpy(buf2 + 1 + keep, ".]", 3);
    } else {
      memcpy(buf2 + 1, buf, len + 1);
    }
    if (putenv(buf2) != 0) return -1;
  }
  return 0;
}

int rtm_setenv(const char* name, const char* value) {
  if (!name || !*name || strchr(name, '=') || !value) return -1;
  if (strlen(name) + strlen(value) + 2 > PATH_TEXT_SIZE * 2) return -1;
  return setenv(name, value, 1) == 0 ? 0 : -1;
}

int rtm_getenv(const char* name, char* buf, size_t size) {
  if (!name || !buf || size == 0) return -1;
  const char* v = getenv(name);
  // Unset, or too long: the whole-copy refuses and leaves the buffer alone.
  return v && str_copy_whole(buf, size, v) == STR_OK ? 0 : -1;
}

// The kernel's words for the cause of a refusal. This library is also
// linked into programs without the kernel (they never register), so the
// reference is weak: null there.
extern "C" const char* kx_refusal(void) __attribute__((weak));

namespace {
const char* env_text(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}
}  // namespace

void rtm_register_failure(int rc, char* out, size_t size) {
  if (!out || size == 0) return;
  const char* rtdb = env_text("KXNAME");
  const char* vars[3] = {"KXNAME", "KXDOMAIN", "KXUSER"};
  if (rc == -KX_ENULL) {
    for (const char* v : vars) {
      const char* value = getenv(v);
      if (!value || !*value) {
        snprintf(out, size, "%s is not set (kernel code %d)", v, rc);
        return;
      }
      if (strlen(value) > 16 || strpbrk(value, " \t")) {
        snprintf(out, size, "%s='%s' is longer than 16 characters or holds a blank (kernel code %d)", v, value, rc);
        return;
      }
    }
  }
  if (rc == -KX_ENOTREADY || rc == -KX_ENORTDB) {
    // The kernel finds no database by that name, or one being removed.
    snprintf(out, size, "no such database %s (code %d): is the domain started? is KXNAME right?",
             rtdb, -KX_ENORTDB);
    return;
  }
  if (rc == -KX_ENOTASK) {
    snprintf(out, size, "no free instance for domain %s, user %s (kernel code %d)", env_text("KXDOMAIN"),
             env_text("KXUSER"), rc);
    return;
  }
  if (rc == -KX_ENOSLOT) {
    snprintf(out, size,
             "every task slot of domain %s, user %s is taken (%d slots); a task must leave first, or stop the "
             "domain with SIGTERM to its run-time manager (overseer) to free them all",
             env_text("KXDOMAIN"), env_text("KXUSER"), KX_NSLOTS);
    return;
  }
  if (rc == -KX_EOBJECTS) {
    // The kernel names the cause where it knows it (its own start time that
    // cannot be read, a database of another version or namespace).
    const char* why = kx_refusal ? kx_refusal() : nullptr;
    if (why && *why)
      snprintf(out, size, "%s (kernel code %d)", why, rc);
    else
      snprintf(out, size, "the shared objects of database %s cannot be opened (kernel code %d)", rtdb, rc);
    return;
  }
  if (rc == -KX_EACTIVE) {
    snprintf(out, size,
             "a task of this name is already registered in domain %s, user %s (kernel code %d, KX_EACTIVE): "
             "a second instance cannot register; stop the first, or give this one another name",
             env_text("KXDOMAIN"), env_text("KXUSER"), rc);
    return;
  }
  kx_code_words(rc, out, size);
}
