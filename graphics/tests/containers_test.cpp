// Lists, maps, string sets and identity maps: ownership, iteration order,
// the cursor protocol and the hash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "graphics/grlist.h"

namespace {

// An item that counts its destructions and can be cloned.
int g_destroyed = 0;
// g_destroyed counts clones too, so a test that reads it sets it to 0 first and can then tell from
// the total which container owned what.
struct Counted : GrObject {
  explicit Counted(int v) : value(v) {}
  ~Counted() override { g_destroyed++; }
  GrObject* clone() const override { return new Counted(value); }
  int value;
};

GrString* str(const char* t) { return new GrString(GrString::from_cstr(t)); }

// Collects the texts along the cursor protocol: first or last places the cursor, next or prev
// moves it, and null ends the walk. The map must then have left the cursor empty and owning
// nothing.
std::vector<std::string> walk(const GrMap& m, bool backwards) {
  std::vector<std::string> out;
  OwnedPtr cur;
  for (GrObject* o = backwards ? m.last(cur) : m.first(cur); o; o = backwards ? m.prev(cur) : m.next(cur))
    out.push_back(static_cast<GrString*>(o)->c_str());
  EXPECT_EQ(cur.ptr, nullptr);
  EXPECT_EQ(cur.owns, 0);
  return out;
}

// Texts "k<n>" that fall into the given bucket of a 50-bucket map.
std::vector<std::string> texts_in_bucket(int bucket, size_t n) {
  std::vector<std::string> out;
  for (int k = 0; out.size() < n; ++k) {
    std::string t = "k" + std::to_string(k);
    // Uses the map's default count of 50 buckets; the tries k0, k1 and so on give the same
    // distinct texts on every run.
    if (gr_hash_bytes(t.data(), static_cast<int>(t.size())) % 50 == bucket) out.push_back(t);
  }
  return out;
}

TEST(GrHashTest, CrcOfTheCheckText) {
  EXPECT_EQ(gr_hash_bytes("123456789", 9), 0x2189);
  EXPECT_EQ(gr_hash_bytes("", 0), 0);
  // A byte above 0x7F is negative as a signed char; it has to hash as 255.
  EXPECT_EQ(gr_hash_bytes("\xff", 1), 0x0f78);
}

TEST(GrMapTest, IterationRunsByBucketNewestFirst) {
  const std::vector<std::string> b3 = texts_in_bucket(3, 2);
  const std::vector<std::string> b40 = texts_in_bucket(40, 2);
  GrDict d;
  // The order of insertion mixes the buckets. Bucket 3 comes before 40 and the newer text before
  // the older within each, and the walk backwards is the exact reverse.
  for (const std::string& t : {b40[0], b3[0], b40[1], b3[1]}) d.insert(str(t.c_str()));
  EXPECT_EQ(walk(d, false), (std::vector<std::string>{b3[1], b3[0], b40[1], b40[0]}));
  EXPECT_EQ(walk(d, true), (std::vector<std::string>{b40[0], b40[1], b3[0], b3[1]}));
}

TEST(GrMapTest, BucketCountBelowOneGives50) {
  for (int n : {0, -5}) {
    EXPECT_EQ(GrMap(n).bucket_count(), 50);
    EXPECT_EQ(GrDict(n).bucket_count(), 50);
    EXPECT_EQ(GrPtrMap(n).bucket_count(), 50);
  }
  EXPECT_EQ(GrMap(7).bucket_count(), 7);
}

TEST(GrDictTest, DuplicatesSortingAndArrays) {
  GrDict d;
  GrString* first = str("b");
  d.insert(first);
  d.insert(str("a"));
  d.insert(str("B"));
  d.insert(str("b"));  // destroyed at once
  EXPECT_EQ(d.count(), 3);
  EXPECT_EQ(d.lookup("b"), first);
  EXPECT_EQ(d.lookup("c"), nullptr);

  // The keys come in byte order, where "B" (0x42) stands before "a" (0x61), in an array ended by a
  // null pointer. An empty map still gives an array, holding just that null.
  char** keys = d.sorted_keys();
  ASSERT_NE(keys, nullptr);
  EXPECT_STREQ(keys[0], "B");
  EXPECT_STREQ(keys[1], "a");
  EXPECT_STREQ(keys[2], "b");
  EXPECT_EQ(keys[3], nullptr);
  gr_free_strv(keys);

  // remove matches by text, so a separate string with the same letters finds the entry; the second
  // call has nothing left to remove and answers 0.
  GrString probe = GrString::from_cstr("a");
  EXPECT_EQ(d.remove(&probe), 1);
  EXPECT_EQ(d.remove(&probe), 0);
  EXPECT_EQ(d.count(), 2);
  GrObject** items = d.to_array();
  int n = 0;
  while (items[n]) delete items[n++];  // clones: the map owns its items
  free(items);
  EXPECT_EQ(n, 2);

  GrDict* copy = static_cast<GrDict*>(d.clone());
  EXPECT_EQ(copy->count(), 2);
  EXPECT_NE(copy->lookup("B"), d.lookup("B"));
  delete copy;

  GrDict empty;
  char** none = empty.sorted_keys();
  EXPECT_EQ(none[0], nullptr);
  gr_free_strv(none);
}

TEST(GrPtrMapTest, DuplicateKeyKeepsTheOldValue) {
  g_destroyed = 0;
  {
    // The running total of destructions: new_value deleted by hand makes 1, key2 with its value 3,
    // and the end of the block takes key and old_value to 5.
    GrPtrMap m;
    Counted* key = new Counted(1);
    Counted* old_value = new Counted(10);
    Counted* new_value = new Counted(20);
    m.set(key, old_value);
    m.set(key, new_value);
    EXPECT_EQ(m.count(), 1);
    EXPECT_EQ(m.find(key), old_value);
    EXPECT_EQ(g_destroyed, 0);
    delete new_value;  // still the caller's
    GrString other;
    EXPECT_EQ(m.find(&other), nullptr);

    Counted* key2 = new Counted(3);
    m.set(key2, new Counted(30));
    m.remove(key2);  // key and value go with the entry
    EXPECT_EQ(g_destroyed, 3);
    EXPECT_EQ(m.count(), 1);

    // Its entries keep the default clone, so an owning copy cannot be made.
    int code = 0;
    try {
      delete m.clone();
    } catch (uException* e) {
      code = e->code();
    }
    EXPECT_EQ(code, -2);

    OwnedPtr cur;
    GrObject* k = nullptr;
    GrObject* v = nullptr;
    ASSERT_EQ(m.first(cur, &k, &v), 1);
    EXPECT_EQ(k, key);
    EXPECT_EQ(v, old_value);
    k = v = nullptr;
    EXPECT_EQ(m.next(cur, &k, &v), 0);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(cur.ptr, nullptr);
  }
  EXPECT_EQ(g_destroyed, 5);  // the destructor took key and value
}

TEST(GrListTest, OwnershipAssignAndIndexes) {
  g_destroyed = 0;
  Counted a(1), b(2);
  GrList refs;
  // a and b live on the stack, so a list that owned them would delete memory it must not. assign
  // has to carry this flag over to target together with the pointers.
  refs.owning = 0;
  refs.append(&a);
  refs.append(&b);
  GrList target;
  target.append(new Counted(9));
  target.assign(refs);
  EXPECT_EQ(g_destroyed, 1);  // its own item went with the clear
  EXPECT_EQ(target.owning, 0);
  EXPECT_EQ(target.at(0), &a);  // shared, not cloned
  EXPECT_EQ(target.at(1), &b);
  EXPECT_EQ(target.at(-1), nullptr);
  EXPECT_EQ(target.at(target.count()), nullptr);

  GrList owner;
  owner.append(new Counted(5));
  owner.prepend(new Counted(4));
  // clone copies the items of an owning list: deleting the copy destroys its two and raises the
  // total from 1 to 3, and remove then takes the 5 for a total of 4.
  GrList* copy = static_cast<GrList*>(owner.clone());
  EXPECT_NE(copy->at(0), owner.at(0));
  EXPECT_EQ(static_cast<Counted*>(copy->at(0))->value, 4);
  delete copy;
  EXPECT_EQ(g_destroyed, 3);
  EXPECT_EQ(owner.remove(owner.at(1)), 1);
  EXPECT_EQ(g_destroyed, 4);
  // pop_head takes the item out without destroying it, and the caller has to delete it.
  GrObject* popped = owner.pop_head();
  EXPECT_EQ(owner.count(), 0);
  EXPECT_EQ(owner.head, nullptr);
  delete popped;
}

TEST(GrListTest, CursorAndStrings) {
  GrList l;
  for (const char* t : {"x", "y", "z"}) l.append(str(t));
  OwnedPtr cur;
  std::string seen;
  for (GrObject* o = l.last(cur); o; o = l.prev(cur)) seen += static_cast<GrString*>(o)->c_str();
  EXPECT_EQ(seen, "zyx");
  EXPECT_EQ(l.current(cur), nullptr);

  // Strings are compared by text, since each call passes a new temporary.
  EXPECT_EQ(l.contains_string(GrString::from_cstr("y")), 1);
  EXPECT_EQ(l.remove_string(GrString::from_cstr("y")), 1);
  EXPECT_EQ(l.contains_string(GrString::from_cstr("y")), 0);
  char** v = l.to_strv();
  EXPECT_STREQ(v[0], "x");
  EXPECT_STREQ(v[1], "z");
  EXPECT_EQ(v[2], nullptr);
  gr_free_strv(v);
}

}  // namespace
