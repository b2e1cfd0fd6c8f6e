// Lists, maps, string sets and identity maps (see grlist.h).
//
// Invariants: a list's count is the number of its nodes, and head/tail are
// null exactly when it is 0; a map's count is the sum of its bucket lists'
// counts; every bucket list has the map's owning flag; buckets never used
// are null.
#include "graphics/grlist.h"

#include <cstdlib>
#include <cstring>

#include "graphics/grutil.h"

// Implements the containers on one base: GrList links nodes, GrMap spreads items over an array of
// lazily made GrLists, and GrDict and GrPtrMap change only what is hashed and compared. Lookups
// pick a bucket through the virtual hash and then search its list with the virtual equal, so the
// two must agree: equal items need equal hashes. Destruction of map items is left to the bucket
// lists, which carry their own copy of the owning flag. Walks keep their state in the caller's
// cursor, not in the container.
void OwnedPtr::reset() {
  if (owns && ptr) delete ptr;
  ptr = nullptr;
  owns = 0;
}

// Bits are taken lowest first. The single byte 0x01 gives 0x1189, or 4489, which falls in bucket
// 39 of 50. An empty input gives 0.
uint16_t gr_hash_bytes(const void* p, int n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  uint16_t crc = 0;
  for (int k = 0; k < n; ++k) {
    int8_t c = static_cast<int8_t>(b[k]);
    for (int bit = 0; bit < 8; ++bit) {
      if ((static_cast<uint16_t>(c) ^ crc) & 1)
        crc = static_cast<uint16_t>((crc >> 1) ^ 0x8408);
      else
        crc = static_cast<uint16_t>(crc >> 1);
      c = static_cast<int8_t>(c >> 1);  // arithmetic: a set top bit shifts in ones
    }
  }
  return crc;
}

uint16_t gr_hash_address(const void* p) {
  // Only the low 32 bits count, so objects exactly 4 GiB apart collide. That costs a longer search
  // but no wrong match, since the identity comparison uses the full pointer.
  const uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  const unsigned char b[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(a >> 8),
                              static_cast<unsigned char>(a >> 16), static_cast<unsigned char>(a >> 24)};
  return gr_hash_bytes(b, 4);
}

// ---- GrList -----------------------------------------------------------------

GrList::~GrList() { clear(); }

GrObject* GrList::clone() const {
  GrList* copy = new GrList;
  copy->assign(*this);
  return copy;
}

// The node must be fresh: the link on its outer side is not written here and has to be null
// already.
void GrList::link(GrListNode* node, bool at_tail) {
  if (at_tail) {
    node->prev = tail;
    if (tail) tail->next = node; else head = node;
    tail = node;
  } else {
    node->next = head;
    if (head) head->prev = node; else tail = node;
    head = node;
  }
  count_++;
}

void GrList::append(GrObject* item) {
  GrListNode* node = new GrListNode;
  node->item = item;
  link(node, true);
}

void GrList::prepend(GrObject* item) {
  GrListNode* node = new GrListNode;
  node->item = item;
  link(node, false);
}

// Unlinks and destroys a node (never its item).
void GrList::drop(GrListNode* node) {
  // A missing neighbour means the node was an end of the list, so head or tail moves instead.
  if (node->prev) node->prev->next = node->next; else head = node->next;
  if (node->next) node->next->prev = node->prev; else tail = node->prev;
  count_--;
  delete node;
}

GrListNode* GrList::find_node(const GrObject* item) const {
  for (GrListNode* n = head; n; n = n->next)
    if (n->item == item) return n;
  return nullptr;
}

GrObject* GrList::pop_head() {
  if (!head) return nullptr;
  GrObject* item = head->item;
  drop(head);
  return item;
}

// Takes out the first node holding this pointer and leaves the item alone, whatever the owning
// flag says. Returns 0 if it is not in the list.
int GrList::unlink(GrObject* item) {
  GrListNode* n = find_node(item);
  if (!n) return 0;
  drop(n);
  return 1;
}

int GrList::remove(GrObject* item) {
  if (!unlink(item)) return 0;
  if (owning && item) delete item;
  return 1;
}

void GrList::clear() {
  GrListNode* n = head;
  // The list is emptied before the items are destroyed, so an item destructor that looks at it
  // sees an empty list, not half-freed nodes.
  head = tail = nullptr;
  count_ = 0;
  while (n) {
    GrListNode* next_node = n->next;
    if (owning && n->item) delete n->item;
    delete n;
    n = next_node;
  }
}

GrObject* GrList::at(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  GrListNode* n = head;
  while (index-- > 0) n = n->next;
  return n->item;
}

void GrList::assign(const GrList& other) {
  // Without this test clear would destroy the source's own nodes.
  if (&other == this) return;
  clear();
  // The flag can only drop from 1 to 0 here. Items are cloned when both lists own; otherwise the
  // target shares the source's pointers. It changes after clear, so the old items are still
  // treated under the old flag.
  if (!other.owning) owning = 0;
  for (GrListNode* n = other.head; n; n = n->next) {
    if (owning && n->item) {
      GrObject* copy = n->item->clone();
      if (!copy) gr_raise_nomem();
      append(copy);
    } else {
      append(n->item);
    }
  }
}

int GrList::contains_string(const GrString& s) const {
  for (GrListNode* n = head; n; n = n->next) {
    const GrString* item = dynamic_cast<const GrString*>(n->item);
    if (item && *item == s) return 1;
  }
  return 0;
}

int GrList::remove_string(const GrString& s) {
  for (GrListNode* n = head; n; n = n->next) {
    GrString* item = dynamic_cast<GrString*>(n->item);
    // Returning at once matters: remove frees a node, and the loop could not step on from it.
    if (item && *item == s) return remove(item);
  }
  return 0;
}

char** GrList::to_strv() const {
  char** v = static_cast<char**>(gr_malloc((static_cast<size_t>(count_) + 1) * sizeof(char*)));
  int k = 0;
  v[0] = nullptr;
  for (GrListNode* n = head; n; n = n->next) {
    const GrString* item = dynamic_cast<const GrString*>(n->item);
    try {
      v[k] = gr_strdup(item ? item->c_str() : "");
    } catch (...) {
      gr_free_strv(v);
      throw;
    }
    // The terminator is rewritten after each text, so gr_free_strv can free a partly filled array
    // if a later copy throws.
    v[++k] = nullptr;
  }
  return v;
}

GrObject* GrList::first(OwnedPtr& cur) const {
  cur.set(head, 0);
  return current(cur);
}

GrObject* GrList::last(OwnedPtr& cur) const {
  cur.set(tail, 0);
  return current(cur);
}

GrObject* GrList::next(OwnedPtr& cur) const {
  // The cast is unchecked, so the cursor must come from a list walk; a map cursor holds a
  // GrMapIter instead. An ended cursor is null and stays so.
  GrListNode* n = static_cast<GrListNode*>(cur.ptr);
  cur.ptr = n ? n->next : nullptr;
  return current(cur);
}

GrObject* GrList::prev(OwnedPtr& cur) const {
  GrListNode* n = static_cast<GrListNode*>(cur.ptr);
  cur.ptr = n ? n->prev : nullptr;
  return current(cur);
}

GrObject* GrList::current(OwnedPtr& cur) const {
  GrListNode* n = static_cast<GrListNode*>(cur.ptr);
  if (!n) {
    cur.reset();
    return nullptr;
  }
  return n->item;
}

// ---- GrMap ------------------------------------------------------------------

namespace {

GrList** new_buckets(int n) {
  size_t bytes = static_cast<size_t>(n) * sizeof(GrList*);
  GrList** b = static_cast<GrList**>(gr_malloc(bytes));
  // Null marks a bucket never used; find, scan and clear rely on it.
  memset(b, 0, bytes);
  return b;
}

}  // namespace

// A count below 1 becomes 50. nbuckets_ is declared before buckets_, so it is already set when the
// array is sized from it.
GrMap::GrMap(int buckets) : nbuckets_(buckets < 1 ? 50 : buckets), buckets_(new_buckets(nbuckets_)) {}

GrMap::GrMap(const GrMap& other) : GrObject(), nbuckets_(other.nbuckets_), buckets_(new_buckets(nbuckets_)) {
  owning = other.owning;
  try {
    assign(other);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the lists and the
    // array are released by hand.
    clear();
    free(buckets_);
    throw;
  }
}

GrMap::~GrMap() {
  clear();
  free(buckets_);
}

GrObject* GrMap::clone() const { return new GrMap(*this); }

int GrMap::hash(const GrObject* item) const { return gr_hash_address(item) % nbuckets_; }

bool GrMap::equal(const GrObject* a, const GrObject* b) const { return a == b; }

GrObject* GrMap::find(const GrObject* item) const {
  GrList* l = buckets_[hash(item)];
  if (!l) return nullptr;
  for (GrListNode* n = l->head; n; n = n->next)
    if (equal(n->item, item)) return n->item;
  return nullptr;
}

void GrMap::insert(GrObject* item) {
  if (find(item)) {
    delete item;
    return;
  }
  int b = hash(item);
  if (!buckets_[b]) {
    GrList* l = new GrList;
    // The flag is copied when the bucket is made, so a map that only refers to its items must have
    // it cleared before the first insert.
    l->owning = owning;
    buckets_[b] = l;
  }
  buckets_[b]->prepend(item);
  count_++;
}

int GrMap::remove(const GrObject* item) {
  GrObject* stored = find(item);
  if (!stored) return 0;
  // The list searches by pointer, so it needs the stored item; the argument may be a mere equal,
  // such as a probe.
  buckets_[hash(item)]->remove(stored);
  count_--;
  return 1;
}

void GrMap::clear() {
  for (int b = 0; b < nbuckets_; ++b) {
    delete buckets_[b];
    buckets_[b] = nullptr;
  }
  count_ = 0;
}

void GrMap::assign(const GrMap& other) {
  if (other.buckets_ == buckets_) return;
  // Clearing the flag first does not leak the old items: the old bucket lists still hold their own
  // flags when clear deletes them.
  if (!other.owning) owning = 0;
  clear();
  // Allocated before the old array is freed, so the map keeps a valid, empty array if the
  // allocation raises.
  GrList** fresh = new_buckets(other.nbuckets_);
  free(buckets_);
  buckets_ = fresh;
  nbuckets_ = other.nbuckets_;
  // Lists are copied index by index without rehashing, which is why the source's bucket count is
  // taken over too.
  for (int b = 0; b < nbuckets_; ++b) {
    const GrList* src = other.buckets_[b];
    if (!src || !src->count()) continue;
    GrList* l = new GrList;
    l->owning = owning;
    buckets_[b] = l;
    l->assign(*src);
    count_ += l->count();
  }
}

GrObject** GrMap::to_array() const {
  GrObject** v = static_cast<GrObject**>(gr_malloc((static_cast<size_t>(count_) + 1) * sizeof(GrObject*)));
  int k = 0;
  v[0] = nullptr;
  OwnedPtr cur;
  try {
    for (GrObject* o = first(cur); o; o = next(cur)) {
      GrObject* item = o;
      if (owning && o) {
        item = o->clone();
        if (!item) gr_raise_nomem();
      }
      v[k++] = item;
      v[k] = nullptr;
    }
  } catch (...) {
    // Only clones are destroyed; without ownership the array holds the map's own pointers. k
    // counts just the entries already stored.
    if (owning)
      for (int i = 0; i < k; ++i) delete v[i];
    free(v);
    throw;
  }
  return v;
}

// Places the walk on the first non-empty bucket from `from` on in the
// direction `step` (+1 up, -1 down): at its head going up, at its tail going
// down. At the end the cursor is reset.
GrObject* GrMap::scan(OwnedPtr& cur, GrMapIter* it, int from, int step) const {
  for (int b = from; b >= 0 && b < nbuckets_; b += step) {
    GrList* l = buckets_[b];
    if (l && l->count()) {
      it->bucket = b;
      return step > 0 ? l->first(it->inner) : l->last(it->inner);
    }
  }
  // The cursor owns the iterator, so this frees it, and it must not be used afterwards.
  cur.reset();
  return nullptr;
}

GrObject* GrMap::start(OwnedPtr& cur, int step) const {
  cur.reset();
  GrMapIter* it = new GrMapIter;
  // The cursor takes the iterator before the scan, so ending the walk at any point frees it.
  cur.set(it, 1);
  return scan(cur, it, step > 0 ? 0 : nbuckets_ - 1, step);
}

// One step of a walk; a cursor that holds no map position (never started,
// or ended) answers null and stays reset.
GrObject* GrMap::move(OwnedPtr& cur, int step) const {
  GrMapIter* it = dynamic_cast<GrMapIter*>(cur.ptr);
  if (!it || it->bucket < 0) {
    cur.reset();
    return nullptr;
  }
  GrList* l = buckets_[it->bucket];
  // The neighbour is tested before stepping, because a list step past the end returns null, which
  // callers would take for the end of the whole walk. With items in buckets 3 and 7, the last item
  // of 3 leads to a scan from 4.
  if (GrListNode* n = static_cast<GrListNode*>(it->inner.ptr); l && n) {
    // Inside the bucket while its list goes on; then the next bucket.
    if (step > 0 && n->next) return l->next(it->inner);
    if (step < 0 && n->prev) return l->prev(it->inner);
  }
  return scan(cur, it, it->bucket + step, step);
}

GrObject* GrMap::first(OwnedPtr& cur) const { return start(cur, 1); }
GrObject* GrMap::last(OwnedPtr& cur) const { return start(cur, -1); }
GrObject* GrMap::next(OwnedPtr& cur) const { return move(cur, 1); }
GrObject* GrMap::prev(OwnedPtr& cur) const { return move(cur, -1); }

// ---- GrDict -----------------------------------------------------------------

GrObject* GrDict::clone() const { return new GrDict(*this); }

int GrDict::hash(const GrObject* item) const {
  // The cast is unchecked, so a GrDict may hold GrString items only.
  const GrString* s = static_cast<const GrString*>(item);
  return bucket_of(s->c_str(), s->length());
}

bool GrDict::equal(const GrObject* a, const GrObject* b) const {
  return *static_cast<const GrString*>(a) == *static_cast<const GrString*>(b);
}

GrString* GrDict::lookup(const char* text) const {
  if (!text) return nullptr;
  // Hashes the raw text without building a GrString. Bytes and length must match what hash uses,
  // or the search goes to another bucket.
  GrList* l = bucket_list(bucket_of(text, static_cast<int>(strlen(text))));
  if (!l) return nullptr;
  for (GrListNode* n = l->head; n; n = n->next) {
    GrString* s = static_cast<GrString*>(n->item);
    if (*s == text) return s;
  }
  return nullptr;
}

char** GrDict::to_strv() const {
  char** v = static_cast<char**>(gr_malloc((static_cast<size_t>(count()) + 1) * sizeof(char*)));
  int k = 0;
  v[0] = nullptr;
  OwnedPtr cur;
  try {
    for (GrObject* o = first(cur); o; o = next(cur)) {
      v[k] = gr_strdup(static_cast<GrString*>(o)->c_str());
      v[++k] = nullptr;
    }
  } catch (...) {
    gr_free_strv(v);
    throw;
  }
  return v;
}

namespace {

int compare_texts(const void* a, const void* b) {
  // The sort passes addresses of array slots, hence the extra dereference to reach the texts.
  return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

}  // namespace

char** GrDict::sorted_keys() const {
  char** v = to_strv();
  if (count() != 0) gr_qsort(v, count(), sizeof(char*), compare_texts);
  return v;
}

// ---- GrPtrMap ---------------------------------------------------------------

GrPtrMap::GrPtrMap(const GrPtrMap& other)
    : GrMap(other), owns_keys_(other.owns_keys_), owns_values_(other.owns_values_) {}

GrPtrMap::~GrPtrMap() {
  OwnedPtr cur;
  // Keys and values must go now: the base destructor runs next and destroys the entries, the only
  // record of them.
  for (GrObject* o = GrMap::first(cur); o; o = GrMap::next(cur)) {
    GrPtrMapEntry* e = static_cast<GrPtrMapEntry*>(o);
    if (owns_keys_ && e->key) delete e->key;
    if (owns_values_ && e->value) delete e->value;
    e->key = e->value = nullptr;
  }
}

GrObject* GrPtrMap::clone() const { return new GrPtrMap(*this); }

int GrPtrMap::hash(const GrObject* item) const {
  // Hashing goes through key_hash, so a derived map can key on content by overriding key_hash and
  // key_equal together.
  return key_hash(static_cast<const GrPtrMapEntry*>(item)->key);
}

bool GrPtrMap::equal(const GrObject* a, const GrObject* b) const {
  return key_equal(static_cast<const GrPtrMapEntry*>(a)->key, static_cast<const GrPtrMapEntry*>(b)->key);
}

int GrPtrMap::key_hash(const GrObject* key) const { return gr_hash_address(key) % bucket_count(); }

bool GrPtrMap::key_equal(const GrObject* a, const GrObject* b) const { return a == b; }

void GrPtrMap::set(GrObject* key, GrObject* value) {
  GrPtrMapEntry* e = new GrPtrMapEntry;
  e->key = key;
  e->value = value;
  insert(e);
}

GrObject* GrPtrMap::find(const GrObject* key) const {
  GrPtrMapEntry probe;
  probe.key = const_cast<GrObject*>(key);
  const GrPtrMapEntry* e = static_cast<const GrPtrMapEntry*>(GrMap::find(&probe));
  // Null means either a missing key or a key stored with a null value.
  return e ? e->value : nullptr;
}

void GrPtrMap::remove(const GrObject* key) {
  GrPtrMapEntry probe;
  probe.key = const_cast<GrObject*>(key);
  GrPtrMapEntry* e = static_cast<GrPtrMapEntry*>(GrMap::find(&probe));
  if (!e) return;
  // Both pointers are saved because the entry is about to be destroyed. The key goes last of all
  // lookups' needs: it may be the caller's own argument, which the probe still hashes.
  GrObject* stored_key = e->key;
  GrObject* stored_value = e->value;
  GrMap::remove(&probe);  // destroys the entry, which touches neither
  if (owns_keys_ && stored_key) delete stored_key;
  if (owns_values_ && stored_value) delete stored_value;
}

namespace {

// Writes an entry's key and value out; 0 (nothing written) at the end.
int entry_out(const GrObject* o, GrObject** key, GrObject** value) {
  const GrPtrMapEntry* e = static_cast<const GrPtrMapEntry*>(o);
  // The result, not the value, marks the end of a walk, so null keys and values can be told from
  // it.
  if (!e) return 0;
  *key = e->key;
  *value = e->value;
  return 1;
}

}  // namespace

int GrPtrMap::first(OwnedPtr& cur, GrObject** key, GrObject** value) const {
  return entry_out(GrMap::first(cur), key, value);
}

int GrPtrMap::next(OwnedPtr& cur, GrObject** key, GrObject** value) const {
  return entry_out(GrMap::next(cur), key, value);
}
