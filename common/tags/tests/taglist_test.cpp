// Tag lists: registration and removal, change reads in list order, the
// deferred pass in order-value order, callbacks that remove elements or try
// to destroy the list, message texts, waits woken by another process, and
// the same list code over the null kernel layer without a database.
#include "common/tags/taglist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tags/nullkx.h"
#include "common/tags/tests/taglist_plant.h"
#include "testing/kxtest.h"

using namespace tlt;

namespace {

// Callers compare with these numbers: the names keep them.
static_assert(TL_OK == 0 && TL_EREFUSED == -1 && TL_EARG == -2 && TL_EBADTAG == -3 && TL_ENOMEM == -4 &&
                  TL_ENOTFOUND == -5 && TL_EBUSY == -6 && TL_EKERNEL == -7 && TL_ETYPE == -8 &&
                  TL_ENOCHANGE == -9,
              "tag-list result codes");
// Tests pass these operations as bare numbers: clear_all applies 1, and the null-layer test runs
// 0, 1, 4 and 5 and expects 2 to be refused.
static_assert(TAGLIST_SET_CHANGED == 0 && TAGLIST_CLEAR_CHANGED == 1 && TAGLIST_SET_WAIT == 4 &&
                  TAGLIST_CLEAR_WAIT == 5,
              "taglist_apply operations");

// Environment of both helper processes in two_process_run; the values match the database, domain
// and user that create_plant and register_task use.
const std::vector<std::string> kEnv = {"KXNAME=TLPLANT", "KXDOMAIN=CONTROL", "KXUSER=op"};

// What the callbacks saw, in order.
struct Seen {
  uint32_t id;
  std::string value;
};
// Global because the callbacks are plain functions without access to the fixture. Both fixtures
// empty it in SetUp, and a test that runs several passes clears it between them.
std::vector<Seen> g_seen;

// Turns a value into text by the node's type. Mailbox values are read through msg.text as well, so
// that member has to give the mailbox text too. A type outside the list shows as its number, which
// is how the null-layer test recognises a node that was not filled.
std::string show(const TagNode* n, const TagValueDesc* v) {
  switch (n->type) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG:
      return std::to_string(v->i16);
    case KX_LT_LONG:
      return std::to_string(v->i32);
    case KX_LT_FLOAT:
      return std::to_string(v->f64);
    case KX_LT_MESSAGE:
    case KX_LT_MAILBOX:
      return v->msg.text ? std::string(v->msg.text) : "(null)";
    default:
      return "type " + std::to_string(n->type);
  }
}

// Converts the value to a string during the call, so what was recorded does not depend on how long
// the list keeps its buffers.
int record(TagNode* n, const TagValueDesc* v, int, const uintptr_t*) {
  g_seen.push_back({n->id, show(n, v)});
  return 0;
}

// Gives each test a new database, a registered task and an empty list. The order in SetUp matters:
// the task registers with the database that create_plant has just made, and a failed step ends the
// set-up before the next one runs.
struct TagLists : ::testing::Test {
  kxt::ShmScope shm;
  int tid = -1;
  // Null tells TearDown that there is no list to destroy; a test that destroys the list itself
  // must set this back to null.
  TagList* l = nullptr;
  void SetUp() override {
    g_seen.clear();
    ASSERT_EQ(create_plant(), 0);
    tid = register_task("overseer");
    // "overseer" is the first slot name in create_plant, hence task 0. By the same order "reader"
    // gets slot 1, which two_process_run relies on.
    ASSERT_EQ(tid, 0);
    ASSERT_EQ(taglist_create(&l), 0);
  }
  // The list goes first, while the task is still registered and the database mapped; then the task
  // leaves, the mapping is dropped, and only after that can the check for leftovers hold.
  void TearDown() override {
    if (l) {
      EXPECT_EQ(taglist_destroy(l), 0);
    }
    kx_exit_trap();
    kx_unmap_kgd();
    EXPECT_TRUE(shm.leftovers().empty());
  }
  // Serves analog and digital tags, both of which take a 16-bit value. A failed ASSERT in these
  // helpers ends only the helper; the calling test runs on.
  void write16(uint32_t id, int16_t v) { ASSERT_EQ(kx_write(tid, &id, 1, &v), 0); }
  // The descriptor's second field counts the terminator and the third does not: "short" gives 6
  // and 5. The text is copied into a vector because the descriptor wants a writable pointer.
  void write_text(uint32_t id, const std::string& text) {
    std::vector<char> t(text.begin(), text.end());
    t.push_back('\0');
    kx_msgdesc d = {t.data(), static_cast<uint16_t>(t.size()), static_cast<uint16_t>(text.size())};
    ASSERT_EQ(kx_write(tid, &id, 1, &d), 0);
  }
  // Operation 1 is TAGLIST_CLEAR_CHANGED. It works on the list's tags, so tests call it after
  // adding them and before the writes they want to see.
  void clear_all() { ASSERT_EQ(taglist_apply(l, tid, 1), 0); }
};

// Elements on the same tag share one node, and taglist_count counts nodes: two elements on one tag
// give 1, and the node disappears with its second element.
TEST_F(TagLists, RegistrationMakesOneNodePerTag) {
  // A tag id holds the type in its low half and the index in its high half. The first has type
  // 0xFFFF, the second a type the database lacks, the third an index past the last analog tag.
  uint32_t bad_type = 0xFFFFu | (3u << 16), unknown = tag(42, 0), past = tag(ANA, 20), a = tag(ANA, 1);
  // Starts as a non-null dummy, so the check for null after the refused call proves that
  // taglist_add wrote to it.
  TagListElem* e = reinterpret_cast<TagListElem*>(1);
  EXPECT_EQ(taglist_add(l, &bad_type, record, &e), -3);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(taglist_add(l, &unknown, record, nullptr), -3);
  EXPECT_EQ(taglist_add(l, &past, record, nullptr), -3);
  EXPECT_EQ(taglist_add(l, &a, nullptr, nullptr), -2);
  // Four refusals in a row must not leave a node behind.
  EXPECT_EQ(taglist_count(l), 0);

  TagListElem *e1 = nullptr, *e2 = nullptr;
  ASSERT_EQ(taglist_add(l, &a, record, &e1), 0);
  ASSERT_EQ(taglist_add(l, &a, record, &e2), 0);
  EXPECT_EQ(taglist_count(l), 1);
  TagNode* n = nullptr;
  ASSERT_EQ(taglist_find(l, &a, &n), 0);
  EXPECT_EQ(n->type, KX_LT_ANALOG);
  EXPECT_EQ(taglist_remove_elem(l, e1), 0);
  EXPECT_EQ(taglist_count(l), 1);
  // The same node pointer is still found after the first removal, so callers may keep it as long
  // as one element remains on the tag.
  EXPECT_EQ(taglist_find_node(l, &a), n);
  EXPECT_EQ(taglist_remove_elem(l, e2), 0);
  EXPECT_EQ(taglist_count(l), 0);
  EXPECT_EQ(taglist_find(l, &a, &n), -5);
  EXPECT_EQ(taglist_remove(l, &a, nullptr, 0), -5);

  // An element of another list is refused.
  TagList* other = taglist_new(10);
  ASSERT_NE(other, nullptr);
  // A requested size of 10 gives 80, the same size the message test meets in a list from
  // taglist_create.
  EXPECT_EQ(taglist_msg_size(other), 80);
  TagListElem* foreign = nullptr;
  ASSERT_EQ(taglist_add(other, &a, record, &foreign), 0);
  // The refusal must leave the element in its own list, which is then destroyed normally.
  EXPECT_EQ(taglist_remove_elem(l, foreign), -2);
  EXPECT_EQ(taglist_destroy(other), 0);
}

// In taglist_remove a null tag id stands for every tag and a null callback for every callback; the
// cases below combine these with the argument.
TEST_F(TagLists, RemoveSelectsByCallbackAndArgument) {
  auto other_cb = [](TagNode*, const TagValueDesc*, int, const uintptr_t*) { return 0; };
  uint32_t a = tag(ANA, 1), b = tag(DIG, 2);
  TagListElem* e = nullptr;
  for (uintptr_t arg : {10u, 11u, 12u}) {
    ASSERT_EQ(taglist_add(l, &a, record, &e), 0);
    taglist_elem_set_arg(e, arg);
  }
  // Same tag and same argument 11 as an element above but another callback, so the removal by
  // record and 11 has to leave it.
  ASSERT_EQ(taglist_add(l, &a, other_cb, &e), 0);
  taglist_elem_set_arg(e, 11);
  ASSERT_EQ(taglist_add(l, &b, record, &e), 0);
  taglist_elem_set_arg(e, 11);
  EXPECT_EQ(taglist_remove(l, nullptr, record, 11), 0);  // one on each tag
  TagNode* na = taglist_find_node(l, &a);
  ASSERT_NE(na, nullptr);
  std::vector<uintptr_t> left;
  // The tnext chain runs in registration order: 10 and 12 from record, then the 11 that belongs to
  // other_cb.
  for (TagListElem* x = na->first; x; x = x->tnext) left.push_back(x->arg);
  EXPECT_EQ(left, (std::vector<uintptr_t>{10, 12, 11}));
  EXPECT_EQ(taglist_find_node(l, &b), nullptr);
  // With a user value the arguments are matched by it: here, same parity.
  taglist_set_user(l, reinterpret_cast<uintptr_t>(+[](uintptr_t x, uintptr_t y) { return (x - y) % 2 == 0 ? 0 : 1; }));
  // The installed function answers 0 for a match. Against 2 the arguments 10 and 12 match and go,
  // while 11 differs by an odd number and stays. Unsigned wrap-around keeps the parity, so it does
  // not matter which argument is passed first.
  EXPECT_EQ(taglist_remove(l, &a, nullptr, 2), 0);
  EXPECT_EQ(na->first->arg, 11u);
  // Argument 0 takes what is left without asking the parity function, for which 11 and 0 would not
  // match.
  EXPECT_EQ(taglist_remove(l, &a, nullptr, 0), 0);
  EXPECT_EQ(taglist_count(l), 0);
}

TEST_F(TagLists, ChangesAreTakenInListOrder) {
  uint32_t a = tag(ANA, 1), b = tag(ANA, 2), c = tag(DIG, 3);
  for (uint32_t id : {a, b, c}) ASSERT_EQ(taglist_add(l, &id, record, nullptr), 0);
  clear_all();
  // Written b first, then a; the reads below must still return a first, because the list order
  // decides and not the time of the write.
  write16(b, 22);
  write16(a, 11);
  TagNode* n = nullptr;
  TagValueDesc v;
  // The third argument 0 starts at the head of the list, 1 goes on behind the tag found last.
  ASSERT_EQ(taglist_next_change(l, tid, 0, &n, &v), 0);
  EXPECT_EQ(n->id, a);
  EXPECT_EQ(v.i16, 11);
  ASSERT_EQ(taglist_next_change(l, tid, 1, &n, &v), 0);
  EXPECT_EQ(n->id, b);
  EXPECT_EQ(v.i16, 22);
  EXPECT_EQ(taglist_next_change(l, tid, 1, &n, &v), -9);
  // Starting again from the head finds nothing either: taking a change also clears it.
  EXPECT_EQ(taglist_next_change(l, tid, 0, &n, &v), -9);
  TagList* empty = nullptr;
  ASSERT_EQ(taglist_create(&empty), 0);
  // An empty list answers "no change" (-9), not an argument error.
  EXPECT_EQ(taglist_next_change(empty, tid, 0, &n, &v), -9);
  EXPECT_EQ(taglist_poll_changes(empty, tid), -9);
  taglist_destroy(empty);
}

TEST_F(TagLists, DeferredPassRunsInOrderValueOrder) {
  uint32_t a = tag(ANA, 1), b = tag(ANA, 2), d = tag(DIG, 0);
  ASSERT_EQ(taglist_set_deferred(l, 1), 0);
  // Only 0 and 1 are modes. The refused call must leave the list deferred, as the order checked
  // below shows.
  EXPECT_EQ(taglist_set_deferred(l, 2), -2);
  ASSERT_EQ(taglist_add_ex(l, &a, record, 0, nullptr, 5, nullptr), 0);
  ASSERT_EQ(taglist_add_ex(l, &b, record, 0, nullptr, 1, nullptr), 0);
  ASSERT_EQ(taglist_add_ex(l, &d, record, 0, nullptr, 40, nullptr), 0);  // beyond the indexed values
  // A second element on a with a negative order value, which runs ahead of all others although it
  // is registered fourth.
  ASSERT_EQ(taglist_add_ex(l, &a, record, 0, nullptr, -3, nullptr), 0);
  TagListElem* moved = nullptr;
  // Shares order value 1 with the element on b; equal values run in registration order, so this
  // one follows b.
  ASSERT_EQ(taglist_add_ex(l, &d, record, 0, nullptr, 1, &moved), 0);
  clear_all();
  write16(a, 1);
  write16(b, 2);
  write16(d, 1);
  // One poll collects all three changes before the first callback. That is why the two elements of
  // a can run first and fourth, with b and d between them.
  EXPECT_EQ(taglist_poll_changes(l, tid), 0);
  std::vector<std::pair<uint32_t, std::string>> got;
  for (const Seen& s : g_seen) got.push_back({s.id, s.value});
  // -3 (a), 1 (b), 1 (d, registered after b), 5 (a), 40 (d)
  const std::vector<std::pair<uint32_t, std::string>> want = {{a, "1"}, {b, "2"}, {d, "1"}, {a, "1"}, {d, "1"}};
  EXPECT_EQ(got, want);
  // A new order value re-links the element at its new place.
  g_seen.clear();
  // The element on d moves from 1 to 6, between a's 5 and d's 40, so both calls for a now come
  // first. At its old place the sequence would be a, d, a, d. Nothing was written to b, so it is
  // not called.
  ASSERT_EQ(taglist_elem_set_order(moved, 6), 0);
  write16(a, 3);
  write16(d, 0);
  EXPECT_EQ(taglist_poll_changes(l, tid), 0);
  got.clear();
  for (const Seen& s : g_seen) got.push_back({s.id, s.value});
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{{a, "3"}, {a, "3"}, {d, "0"}, {d, "0"}}));
  EXPECT_EQ(taglist_poll_changes(l, tid), -9);
}

// Callbacks that change the list under the pass.
TagList* g_list = nullptr;
// Element that remove_victim takes out. It is set to null afterwards, so a second pass over the
// same list does not remove it again.
TagListElem* g_victim = nullptr;
// Result of the destroy tried inside a callback. Tests reset it to 0 before each pass so that an
// earlier -6 cannot satisfy the check.
int g_destroy_rc = 0;

// Needs its own element pointer as first argument, which the test can set only after
// taglist_add_ex has returned it.
int remove_self(TagNode* n, const TagValueDesc* v, int argc, const uintptr_t* argv) {
  record(n, v, argc, argv);
  // The element's own arguments and the value stay readable after it is gone.
  TagListElem* self = reinterpret_cast<TagListElem*>(argv[0]);
  EXPECT_EQ(taglist_remove_elem(g_list, self), 0);
  // Reads node, value and argument once more after the removal. For value 2 the entry becomes
  // "2/2/1": recorded before, read after, argument still non-zero.
  g_seen.back().value += "/" + show(n, v) + "/" + std::to_string(argv[0] != 0);
  return 0;
}

int remove_victim(TagNode* n, const TagValueDesc* v, int argc, const uintptr_t* argv) {
  record(n, v, argc, argv);
  if (g_victim) {
    EXPECT_EQ(taglist_remove_elem(g_list, g_victim), 0);
  }
  g_victim = nullptr;
  return 0;
}

// Only stores the result; the test checks it once the pass has returned, together with the fact
// that the list goes on working.
int try_destroy(TagNode* n, const TagValueDesc* v, int argc, const uintptr_t* argv) {
  record(n, v, argc, argv);
  g_destroy_rc = taglist_destroy(g_list);
  return 0;
}

// Runs the same removals in both modes on a list of its own: one callback removes its own element,
// with it the whole node of b, and another removes an element of c that is still waiting for its
// turn.
TEST_F(TagLists, CallbacksMayRemoveElementsDuringThePass) {
  for (int deferred : {1, 0}) {
    SCOPED_TRACE(deferred ? "deferred" : "immediate");
    TagList* t = nullptr;
    ASSERT_EQ(taglist_create(&t), 0);
    g_list = t;
    g_seen.clear();
    ASSERT_EQ(taglist_set_deferred(t, deferred), 0);
    uint32_t a = tag(ANA, 5), b = tag(ANA, 6), c = tag(ANA, 7);
    TagListElem* self = nullptr;
    ASSERT_EQ(taglist_add_ex(t, &a, record, 0, nullptr, 1, nullptr), 0);
    ASSERT_EQ(taglist_add_ex(t, &b, remove_self, 0, nullptr, 2, &self), 0);  // b's only element
    uintptr_t me = reinterpret_cast<uintptr_t>(self);
    ASSERT_EQ(taglist_elem_set_args(self, 1, &me), 0);
    ASSERT_EQ(taglist_add_ex(t, &c, remove_victim, 0, nullptr, 3, nullptr), 0);
    ASSERT_EQ(taglist_add_ex(t, &c, record, 0, nullptr, 4, &g_victim), 0);  // removed before its turn
    ASSERT_EQ(taglist_add_ex(t, &a, record, 0, nullptr, 5, nullptr), 0);
    write16(a, 1);
    write16(b, 2);
    write16(c, 3);
    // Calls the callbacks with the current values of all tags, not only of the changed ones.
    EXPECT_EQ(taglist_read_notify(t, tid), 0);
    std::vector<std::string> got;
    for (const Seen& s : g_seen) got.push_back(std::to_string(s.id >> 16) + "=" + s.value);
    // Deferred, the order values 1, 2, 3 and 5 decide, so a runs first and last. Immediate, the
    // pass goes tag by tag and both elements of a run together. The victim, with order value 4,
    // shows up in neither.
    const std::vector<std::string> want_deferred = {"5=1", "6=2/2/1", "7=3", "5=1"};
    const std::vector<std::string> want_immediate = {"5=1", "5=1", "6=2/2/1", "7=3"};
    EXPECT_EQ(got, deferred ? want_deferred : want_immediate);
    EXPECT_EQ(taglist_count(t), 2);  // b went with its last element
    EXPECT_EQ(taglist_find_node(t, &b), nullptr);
    TagNode* nc = taglist_find_node(t, &c);
    ASSERT_NE(nc, nullptr);
    // On c only the remove_victim element is left.
    EXPECT_EQ(nc->first->tnext, nullptr);
    g_seen.clear();
    EXPECT_EQ(taglist_read_notify(t, tid), 0);  // the list still works
    // Three calls: two elements on a and one on c.
    EXPECT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(taglist_destroy(t), 0);
  }
}

TEST_F(TagLists, DestroyInsideACallbackIsRefused) {
  g_list = l;
  uint32_t a = tag(ANA, 1), b = tag(ANA, 2);
  ASSERT_EQ(taglist_add(l, &a, try_destroy, nullptr), 0);
  ASSERT_EQ(taglist_add(l, &b, record, nullptr), 0);
  g_destroy_rc = 0;
  EXPECT_EQ(taglist_read_notify(l, tid), 0);
  // The refusal (TL_EBUSY) holds only while a callback runs: TearDown destroys this same list and
  // expects 0.
  EXPECT_EQ(g_destroy_rc, -6);
  EXPECT_EQ(g_seen.size(), 2u);  // the pass went on
  ASSERT_EQ(taglist_set_deferred(l, 1), 0);
  // The same attempt again from the deferred pass.
  g_destroy_rc = 0;
  write16(a, 9);
  EXPECT_EQ(taglist_poll_changes(l, tid), 0);
  EXPECT_EQ(g_destroy_rc, -6);
}

TEST_F(TagLists, MessageTextsAreCutToTheBufferAndTerminated) {
  uint32_t m = tag(MSG, 0), s = tag(MSG, 1);
  ASSERT_EQ(taglist_add(l, &m, record, nullptr), 0);
  ASSERT_EQ(taglist_add(l, &s, record, nullptr), 0);
  const std::string long_text(120, 'x');
  write_text(m, long_text);
  write_text(s, "short");
  ASSERT_EQ(taglist_read_all(l, tid), 0);
  TagValueDesc v;
  ASSERT_EQ(taglist_node_value(taglist_find_node(l, &m), &v), 0);
  // All 80 places hold text and the terminator comes on top of them, so 80 is a text length and
  // not a buffer size with terminator.
  EXPECT_EQ(v.msg.len, 80);
  EXPECT_EQ(std::string(v.msg.text), long_text.substr(0, 80));
  ASSERT_EQ(taglist_node_value(taglist_find_node(l, &s), &v), 0);
  EXPECT_EQ(v.msg.len, 5);
  EXPECT_STREQ(v.msg.text, "short");
  // A larger buffer takes the whole text; one change taken at a time the
  // same holds.
  ASSERT_EQ(taglist_set_msg_size(l, 200), 0);
  // The values must be read again after the size change, since the earlier read kept just the
  // first 80 characters.
  ASSERT_EQ(taglist_read_all(l, tid), 0);
  ASSERT_EQ(taglist_node_value(taglist_find_node(l, &m), &v), 0);
  EXPECT_EQ(std::string(v.msg.text), long_text);
  ASSERT_EQ(taglist_set_msg_size(l, 100), 0);
  // Now 121 characters against a size of 100, this time taken through the single-change read.
  write_text(m, long_text + "y");
  TagNode* n = nullptr;
  ASSERT_EQ(taglist_next_change(l, tid, 0, &n, &v), 0);
  EXPECT_EQ(n->id, m);
  EXPECT_EQ(std::string(v.msg.text), long_text.substr(0, 100));
}

// A reader process builds a deferred list over one tag of each kind with
// order values and blocks in its wait; a writer process writes them all in
// one call; the reader's callbacks run once each, in order-value order, with
// the written values.
void two_process_run(bool mailbox) {
  // The helper gets its mode as first argument and "mailbox" as an optional second one; both
  // processes need the same choice, because each builds its tag list from it.
  std::vector<std::string> mode = {"listen"}, wmode = {"write"};
  if (mailbox) {
    mode.push_back("mailbox");
    wmode.push_back("mailbox");
  }
  std::vector<std::string> rargs = {KX_HELPER_TAGLIST_PROBE}, wargs = {KX_HELPER_TAGLIST_PROBE};
  rargs.insert(rargs.end(), mode.begin(), mode.end());
  wargs.insert(wargs.end(), wmode.begin(), wmode.end());
  kxt::Child reader(rargs, kEnv);
  // The reader prints this line after clearing its change bits, so the later write cannot be wiped
  // out. The number counts tags, not elements: the six elements without a mailbox lie on five
  // tags.
  ASSERT_TRUE(reader.wait_line(mailbox ? "ready 6" : "ready 5")) << reader.output();
  // "ready" comes before the reader blocks, so its wait bit is polled as well. Without this the
  // writer could finish first and no wake-up would be tested. The structure is zeroed so that a
  // call that fills nothing reads as "not waiting yet".
  ASSERT_TRUE(kxt::wait_until([] {
    kglobals g;
    memset(&g, 0, sizeof g);
    kx_get_app_globals(0, &g);
    return (g.qmask[1] >> 1) & 1u;  // slot 1 blocked in its wait
  }));
  kxt::Child writer(wargs, kEnv);
  EXPECT_TRUE(writer.wait_line("wrote 0 0")) << writer.output();
  ASSERT_TRUE(reader.wait_line("done")) << reader.output();
  EXPECT_EQ(reader.wait().code, 0);
  // Releases the writer only after the reader has finished; until then it stays attached and holds
  // the storage it may have added.
  writer.send_line("end");
  EXPECT_EQ(writer.wait().code, 0);
  // Sorted by the helper's order values 0, 1, 3, 4, 4, 5. Message and analog2 share 4 and follow
  // their registration.
  std::vector<std::string> want = {"cb float 2.5", "cb analog -1234", "cb long 70000", "cb message pump on",
                                   "cb analog2 -1234", "cb digital 1"};
  // The mailbox has order value 2, so its line belongs behind float and analog. It shows length 9,
  // the text, and the last header byte, which the writer set to 13 + 1.
  if (mailbox) want.insert(want.begin() + 2, "cb mailbox 9 hello box 14");
  // Counts callbacks, one more than the number of tags because the analog tag carries two
  // elements.
  want.push_back(mailbox ? "done 7" : "done 6");
  const std::string& out = reader.output();
  size_t at = 0;
  for (const std::string& w : want) {
    // Each search starts behind the previous match, which enforces the order; other lines may
    // stand between. The line break prevents a match on the beginning of a longer line.
    size_t p = out.find(w + "\n", at);
    ASSERT_NE(p, std::string::npos) << w << "\n" << out;
    at = p + w.size();
  }
  // The helper prints "poll" only when a wait round returned an error.
  EXPECT_EQ(out.find("poll"), std::string::npos) << out;
}

TEST_F(TagLists, WaitPollWakesOnAnotherProcessWrite) {
  // The helpers build lists of their own; this process only keeps the database and its task in
  // place for them.
  ASSERT_EQ(taglist_destroy(l), 0);
  l = nullptr;
  two_process_run(false);
}

TEST_F(TagLists, TwoProcessesOverOneTagOfEachKindWithAMailbox) {
  ASSERT_EQ(taglist_destroy(l), 0);
  l = nullptr;
  two_process_run(true);
}

// ---- mailbox tags ----

std::string g_hdr;

// Adds the first header byte and the length to mailbox entries, such as "second#8/6"; message and
// analog entries stay plain.
int record_mbx(TagNode* n, const TagValueDesc* v, int argc, const uintptr_t* argv) {
  record(n, v, argc, argv);
  if (n->type == KX_LT_MAILBOX) g_seen.back().value += "#" + std::to_string(v->mbx.hdr[0]) + "/" + std::to_string(v->mbx.len);
  return 0;
}

// As in write_text, cap counts the terminator and len does not. Only the first header byte is set,
// as a mark that tells messages apart.
void write_mbx(int tid, uint32_t id, const std::string& text, uint8_t h) {
  std::vector<char> t(text.begin(), text.end());
  t.push_back('\0');
  kx_mbxdesc d;
  memset(&d, 0, sizeof d);
  d.text = t.data();
  d.cap = static_cast<uint16_t>(t.size());
  d.len = static_cast<uint16_t>(text.size());
  d.hdr[0] = h;
  ASSERT_EQ(kx_write(tid, &id, 1, &d), 0);
}

std::vector<std::string> seen_values() {
  std::vector<std::string> out;
  for (const Seen& s : g_seen) out.push_back(s.value);
  return out;
}

TEST_F(TagLists, MailboxMessagesAreTakenWholeOnePerPoll) {
  uint32_t box = tag(MBX, 0);
  ASSERT_EQ(taglist_add(l, &box, record_mbx, nullptr), 0);
  const std::string big(150, 'm');  // longer than the 80-byte message buffer
  write_mbx(tid, box, big, 7);
  write_mbx(tid, box, "second", 8);
  // Two messages wait in the same mailbox and each poll takes one, oldest first, so the third poll
  // finds nothing.
  EXPECT_EQ(taglist_poll_changes(l, tid), 0);
  EXPECT_EQ(taglist_poll_changes(l, tid), 0);
  EXPECT_EQ(taglist_poll_changes(l, tid), -9);  // both taken: the mailbox is empty
  // All 150 characters arrive: the list's message size does not cut mailbox texts.
  EXPECT_EQ(seen_values(), (std::vector<std::string>{big + "#7/150", "second#8/6"}));
}

TEST_F(TagLists, EachMailboxKeepsItsOwnTextUntilTheDeferredPass) {
  // Two mailboxes and a message tag drained before any callback runs: each
  // callback still sees its own text.
  uint32_t b0 = tag(MBX, 0), b1 = tag(MBX, 1), m = tag(MSG, 0);
  ASSERT_EQ(taglist_set_deferred(l, 1), 0);
  for (uint32_t id : {b0, b1, m}) ASSERT_EQ(taglist_add(l, &id, record_mbx, nullptr), 0);
  clear_all();
  write_mbx(tid, b0, "first box", 1);
  write_mbx(tid, b1, "second box", 2);
  write_text(m, "a message");
  EXPECT_EQ(taglist_poll_changes(l, tid), 0);
  EXPECT_EQ(seen_values(), (std::vector<std::string>{"first box#1/9", "second box#2/10", "a message"}));
  // The same through a read of all values, whose buffer is gone before the
  // callbacks run.
  g_seen.clear();
  write_mbx(tid, b0, "third", 3);
  write_mbx(tid, b1, "fourth", 4);
  EXPECT_EQ(taglist_read_notify(l, tid), 0);
  // The message tag was not written again but still appears with its current value, whereas each
  // mailbox delivers the new message.
  EXPECT_EQ(seen_values(), (std::vector<std::string>{"third#3/5", "fourth#4/6", "a message"}));
}

TEST_F(TagLists, AnEmptyMailboxDoesNotFailTheReadOfAllValues) {
  uint32_t full = tag(MBX, 0), empty = tag(MBX, 1), a = tag(ANA, 3);
  for (uint32_t id : {a, full, empty}) ASSERT_EQ(taglist_add(l, &id, record_mbx, nullptr), 0);
  write16(a, 5);
  write_mbx(tid, full, "hello", 9);
  // The empty mailbox neither turns the result into an error nor gets a callback.
  EXPECT_EQ(taglist_read_notify(l, tid), 0);
  EXPECT_EQ(seen_values(), (std::vector<std::string>{"5", "hello#9/5"}));  // no value for the empty one
}

TEST_F(TagLists, AMailboxThatCannotBeTakenIsPassedOverNotPolledForever) {
  // A second task in the same process, which becomes the owner of the mailbox; the list goes on
  // working as the first task, which then cannot take messages from it.
  int owner = register_task("reader");
  ASSERT_GT(owner, 0);
  uint32_t box = tag(MBX, 2), a = tag(ANA, 4);
  ASSERT_EQ(kx_set_owner_mbx(owner, box, 1), 0);
  for (uint32_t id : {box, a}) ASSERT_EQ(taglist_add(l, &id, record_mbx, nullptr), 0);
  clear_all();
  write_mbx(tid, box, "for the owner", 1);
  write16(a, 12);
  EXPECT_EQ(taglist_poll_changes(l, tid), 0);
  // The mailbox stands first in the list, yet the analog change behind it is still delivered and
  // the poll reports success.
  EXPECT_EQ(seen_values(), (std::vector<std::string>{"12"}));
  EXPECT_EQ(taglist_poll_changes(l, tid), -9);  // the untaken message is not found again
  // The owner still takes it.
  char text[32] = {};
  kx_mbxdesc d = {text, sizeof text, 0, {}};
  EXPECT_EQ(kx_read_mbx(owner, box, &d, 0), 0);
  EXPECT_STREQ(text, "for the owner");
}

// ---- the null kernel layer: no database at all ----

struct NullLayer : ::testing::Test {
  // The null table must be bound before a list is created, because the list holds a pointer to the
  // function table, as the first test checks.
  void SetUp() override {
    g_seen.clear();
    kxfuncs_bind(&kx_null_funcs);
  }
  // Removes the null table again, so that it does not stay bound for tests that run later in the
  // same process.
  void TearDown() override { kxfuncs_bind(nullptr); }
};

TEST_F(NullLayer, AddReadNotifyAndDestroyWithoutADatabase) {
  TagList* l = nullptr;
  ASSERT_EQ(taglist_create(&l), 0);
  ASSERT_EQ(l->kx, &kx_null_funcs);
  // Type 77 is accepted because this layer has no type table that could refuse it.
  uint32_t ids[3] = {tag(ANA, 1), tag(MSG, 2), tag(77, 3)};
  for (uint32_t& id : ids) ASSERT_EQ(taglist_add(l, &id, record, nullptr), 0);
  ASSERT_EQ(taglist_add(l, &ids[0], record, nullptr), 0);
  EXPECT_EQ(taglist_count(l), 3);
  EXPECT_EQ(taglist_set_no_clear(l), 0);
  EXPECT_EQ(taglist_read_notify(l, 0), 0);
  // Three nodes but four elements, so four callbacks.
  ASSERT_EQ(g_seen.size(), 4u);
  for (const Seen& s : g_seen) EXPECT_EQ(s.value, "type -1");  // nothing was filled
  TagValueDesc v;
  EXPECT_EQ(taglist_node_value(taglist_find_node(l, &ids[1]), &v), -8);
  EXPECT_EQ(taglist_destroy(l), 0);
  // Type 0xFFFF is refused even here, so that check does not depend on a database.
  uint32_t none = 0xFFFFu;
  ASSERT_EQ(taglist_create(&l), 0);
  EXPECT_EQ(taglist_add(l, &none, record, nullptr), -3);
  EXPECT_EQ(taglist_destroy(l), 0);
}

TEST_F(NullLayer, ConstantAnswersNeverMakeACallerLoop) {
  TagList* l = taglist_new(0);
  ASSERT_NE(l, nullptr);
  uint32_t ids[3] = {tag(ANA, 1), tag(DIG, 2), tag(FLT, 3)};
  for (uint32_t& id : ids) ASSERT_EQ(taglist_add(l, &id, record, nullptr), 0);
  // The change read answers "found" without moving the index: every tag is
  // met once, then the walk ends.
  TagNode* n = nullptr;
  TagValueDesc v;
  ASSERT_EQ(taglist_next_change(l, 0, 0, &n, &v), 0);
  EXPECT_EQ(n->id, ids[0]);
  ASSERT_EQ(taglist_next_change(l, 0, 1, &n, &v), 0);
  EXPECT_EQ(n->id, ids[1]);
  ASSERT_EQ(taglist_next_change(l, 0, 1, &n, &v), 0);
  EXPECT_EQ(n->id, ids[2]);
  EXPECT_EQ(taglist_next_change(l, 0, 1, &n, &v), -9);
  for (int deferred : {0, 1}) {
    g_seen.clear();
    taglist_set_deferred(l, deferred);
    // A layer that reports a change at every question must still give one callback per tag and
    // then return, in both modes.
    EXPECT_EQ(taglist_poll_changes(l, 0), 0);
    EXPECT_EQ(g_seen.size(), 3u);
    g_seen.clear();
    EXPECT_EQ(taglist_wait_poll(l, 0), 0);
    EXPECT_EQ(g_seen.size(), 3u);
  }
  EXPECT_EQ(taglist_wait_changes(l, 0), 0);
  EXPECT_EQ(taglist_wait_any(l, 0), 0);
  for (int op : {0, 1, 4, 5}) EXPECT_EQ(taglist_apply(l, 0, op), 0);
  // An unknown operation is refused by the list code itself, whatever the kernel layer would
  // answer.
  EXPECT_EQ(taglist_apply(l, 0, 2), -2);
  EXPECT_EQ(taglist_destroy(l), 0);
}

}  // namespace
