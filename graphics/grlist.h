// The drawing library's containers: an owning doubly linked list, a hash
// map with a fixed bucket count, a set of strings and an identity map.
//
// Owning: a container whose owning flag is set destroys its items when they
// are removed, when it is cleared and when it is destroyed, and clones them
// when it is copied; with the flag clear it only refers to them. Items handed
// to GrMap::insert and GrPtrMap::set belong to the map from then on (a
// duplicate is destroyed at once).
//
// Iteration: every walk goes through a caller's OwnedPtr cursor. first and
// last reset it before they start; each call returns the item at the new
// place, or null at the end, having then reset the cursor. An abandoned walk
// is ended by resetting the cursor (its destructor does that too). A list
// cursor is the node itself (not owned); a map cursor owns a GrMapIter.
// Removing the node under a cursor and then moving that cursor is not
// supported; removing other nodes is.
//
// Maps never rehash: the bucket count (50 unless given) is fixed when the map
// is made. Within a bucket the newest item comes first, so iteration runs in
// bucket order, newest first inside each bucket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/grobject.h"

// A cursor: the position object and whether the cursor owns it.
struct OwnedPtr {
  GrObject* ptr = nullptr;
  int32_t owns = 0;

  OwnedPtr() = default;
  OwnedPtr(const OwnedPtr&) = delete;
  OwnedPtr& operator=(const OwnedPtr&) = delete;
  ~OwnedPtr() { reset(); }
  // Destroys an owned position; both words become 0.
  void reset();
  void set(GrObject* p, int32_t own) {
    reset();
    ptr = p;
    owns = own;
  }
};

// The 16-bit CRC (reflected polynomial 0x8408, initial 0) over n bytes; a
// byte with its top bit set shifts in ones (it is shifted as a signed byte).
// For bytes below 0x80 this is CRC-16/KERMIT.
uint16_t gr_hash_bytes(const void* p, int n);

// The identity hash key of an object: its address as 4 bytes, lowest first.
uint16_t gr_hash_address(const void* p);

class GrListNode : public GrObject {
 public:
  GrListNode* prev = nullptr;
  GrListNode* next = nullptr;
  GrObject* item = nullptr;  // never destroyed with the node
};

class GrList : public GrObject {
 public:
  GrList() = default;
  GrList(const GrList&) = delete;
  GrList& operator=(const GrList&) = delete;
  ~GrList() override;
  GrObject* clone() const override;

  void append(GrObject* item);
  void prepend(GrObject* item);
  GrObject* pop_head();  // the caller owns the item
  int unlink(GrObject* item);
  int remove(GrObject* item);
  void clear();
  GrObject* at(int index) const;
  void assign(const GrList& other);
  int count() const { return count_; }
  int contains_string(const GrString& s) const;
  int remove_string(const GrString& s);
  // count + 1 heap copies of the items' texts, null-terminated; freed with
  // gr_free_strv. An item that is not a GrString gives an empty text.
  char** to_strv() const;

  GrObject* first(OwnedPtr& cur) const;
  GrObject* last(OwnedPtr& cur) const;
  GrObject* next(OwnedPtr& cur) const;
  GrObject* prev(OwnedPtr& cur) const;
  GrObject* current(OwnedPtr& cur) const;

  GrListNode* head = nullptr;
  GrListNode* tail = nullptr;
  int32_t count_ = 0;
  int32_t owning = 1;  // a user that only refers to items clears it directly

 private:
  void link(GrListNode* node, bool at_tail);
  void drop(GrListNode* node);
  GrListNode* find_node(const GrObject* item) const;
};

// The position of a map walk: a bucket index (-1 before the start) and a
// cursor inside that bucket's list.
class GrMapIter : public GrObject {
 public:
  int32_t bucket = -1;
  OwnedPtr inner;
};

class GrMap : public GrObject {
 public:
  explicit GrMap(int buckets = 50);
  GrMap(const GrMap& other);
  GrMap& operator=(const GrMap&) = delete;
  ~GrMap() override;
  GrObject* clone() const override;

  // Bucket index of an item; equality of two items.
  virtual int hash(const GrObject* item) const;
  virtual bool equal(const GrObject* a, const GrObject* b) const;

  void insert(GrObject* item);
  GrObject* find(const GrObject* item) const;
  int remove(const GrObject* item);
  void clear();
  int count() const { return count_; }
  int bucket_count() const { return nbuckets_; }
  void assign(const GrMap& other);
  // count + 1 item pointers (clones when owning), iteration order,
  // null-terminated; the caller owns the array (free) and the clones.
  GrObject** to_array() const;

  GrObject* first(OwnedPtr& cur) const;
  GrObject* last(OwnedPtr& cur) const;
  GrObject* next(OwnedPtr& cur) const;
  GrObject* prev(OwnedPtr& cur) const;

  int32_t owning = 1;

 protected:
  // The CRC of n bytes modulo the bucket count.
  int bucket_of(const void* p, int n) const { return gr_hash_bytes(p, n) % nbuckets_; }
  GrList* bucket_list(int index) const { return buckets_[index]; }

 private:
  GrObject* scan(OwnedPtr& cur, GrMapIter* it, int from, int step) const;
  GrObject* start(OwnedPtr& cur, int step) const;
  GrObject* move(OwnedPtr& cur, int step) const;

  int32_t nbuckets_;
  GrList** buckets_;
  int32_t count_ = 0;
};

// A set of GrString items, unique by text (case-sensitive).
class GrDict : public GrMap {
 public:
  explicit GrDict(int buckets = 50) : GrMap(buckets) {}
  GrDict(const GrDict& other) : GrMap(other) {}
  GrObject* clone() const override;
  int hash(const GrObject* item) const override;
  bool equal(const GrObject* a, const GrObject* b) const override;

  GrString* lookup(const char* text) const;
  char** to_strv() const;
  // to_strv sorted byte-wise ascending (gr_qsort); freed with gr_free_strv.
  char** sorted_keys() const;
};

// One key/value pair of a GrPtrMap; destroying it touches neither.
class GrPtrMapEntry : public GrObject {
 public:
  GrObject* key = nullptr;
  GrObject* value = nullptr;
};

// A map of key/value entries keyed by object identity. It always owns its
// entries; its two flags say whether keys and values go with them.
class GrPtrMap : public GrMap {
 public:
  explicit GrPtrMap(int buckets = 50) : GrMap(buckets) {}
  GrPtrMap(const GrPtrMap& other);
  ~GrPtrMap() override;
  GrObject* clone() const override;
  int hash(const GrObject* item) const override;
  bool equal(const GrObject* a, const GrObject* b) const override;
  virtual int key_hash(const GrObject* key) const;
  virtual bool key_equal(const GrObject* a, const GrObject* b) const;

  void set_ownership(int keys, int values) {
    owns_keys_ = keys;
    owns_values_ = values;
  }
  int owns_keys() const { return owns_keys_; }
  int owns_values() const { return owns_values_; }

  // A duplicate key keeps the stored entry and value; the given value then
  // stays the caller's.
  void set(GrObject* key, GrObject* value);
  GrObject* find(const GrObject* key) const;
  void remove(const GrObject* key);
  int first(OwnedPtr& cur, GrObject** key, GrObject** value) const;
  int next(OwnedPtr& cur, GrObject** key, GrObject** value) const;

 private:
  int32_t owns_keys_ = 1;
  int32_t owns_values_ = 1;
};
