// FNV-1a, 64 bits: a quick hash of bytes for identities and layout digests
// (not a defence against a chosen collision). Start from KX_FNV_BASIS, or
// carry a hash on over further bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint64_t KX_FNV_BASIS = 14695981039346656037ull;

inline uint64_t kx_fnv1a(uint64_t h, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}
