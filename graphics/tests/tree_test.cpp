// The type table, object life cycle, linking, walks, broadcasts, clone and
// release, matrices and the identifier index.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/grgzstream.h"
#include "graphics/grhost.h"
#include "graphics/grtree.h"
#include "graphics/testsupport/grtest.h"

namespace {

// Exercises the object tree from the type table up to whole drawings: creation, linking, walks,
// messages, clone, release, geometry and the identifier index. The fixture holds a bare drawing on
// the recording display layer, and make creates an object with its identifier and name. Objects
// put into owned are freed in TearDown; a test frees or unlinks the others itself. Message order
// is read from a logging handler or from the recorded display calls. Globals such as the run-time
// mode must be put back by the test that changes them.
struct ObjTreeTest : ::testing::Test {
  DrwDrawing d{};
  std::vector<DrwObject*> owned;
  void SetUp() override {
    grt_install();
    d.version = 0x207;
  }
  void TearDown() override {
    // The objects go first, while the script host and the recording layer that their release may
    // call are still in place.
    for (DrwObject* o : owned) gobj_free(&d, o);
    drw_set_script_host(nullptr);
    gr_index_free(&d);
    grt_uninstall();
  }
  DrwObject* make(const char* type, const char* ident = "", const char* name = "") {
    DrwObject* o = gobj_create(&d, type);
    EXPECT_NE(o, nullptr) << type;
    // strncpy fills the rest with zeros, but a name of 16 characters gets no terminator, so such
    // fields are read with a bound.
    std::strncpy(o->ident, ident, GR_NAME_LEN);
    std::strncpy(o->name, name, GR_NAME_LEN);
    return o;
  }
  // Members of a composite, set through the attribute message.
  static void set_members(DrwObject* comp, std::vector<DrwObject*> members) {
    DrwObject* prev = nullptr;
    for (DrwObject* m : members) {
      // The members must be a finished list, with parent, prev and next set, because the message
      // carries just the first member and the count.
      m->parent = comp;
      m->prev = prev;
      if (prev) prev->next = m;
      prev = m;
    }
    ObjAttrRequest req{OBJ_ATTR_MEMBERS, static_cast<int16_t>(members.size()),
                       reinterpret_cast<intptr_t>(members.empty() ? nullptr : members[0])};
    ASSERT_EQ(gobj_send(nullptr, comp, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req)), 1);
  }
};

TEST(ObjTypeTable, NameLookups) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"BOX", "BOX"}, {"box", "DUMMY"}, {"CIRCLE", "DUMMY"}, {"DUMMY", "DUMMY"},
               {"LEGEND", "LEGEND"}, {"", "DUMMY"}, {"TEXTX", "DUMMY"}};
  // An unknown name gives the DUMMY row and never null; case and length must match exactly.
  for (const Case& c : cases) EXPECT_STREQ(obj_type_by_name(c.name)->type_name, c.want) << c.name;
  // Sixteen characters and no terminator: only the first 16 are read.
  static const ObjTypeEntry* row = obj_type_by_code(OBJ_BOX);
  ASSERT_NE(row, nullptr);
  char exact[GR_NAME_LEN];
  std::memcpy(exact, "ABCDEFGHIJKLMNOP", GR_NAME_LEN);
  EXPECT_STREQ(obj_type_by_name(exact)->type_name, "DUMMY");
  char sixteen[GR_NAME_LEN + 4];
  // COMPOSITE and seven zeros fill the 16 bytes; XYZ lies behind them and must not be read.
  std::memcpy(sixteen, "COMPOSITE\0\0\0\0\0\0\0XYZ", sizeof sixteen);
  EXPECT_EQ(obj_type_by_name(sixteen)->type_code, OBJ_COMPOSITE);
}

TEST(ObjTypeTable, SixteenCharacterNameMatchesWithoutTerminator) {
  // A row whose name fills all 16 characters does not exist in the table;
  // the bounded comparison is checked on the name field of objects instead.
  char field[GR_NAME_LEN];
  std::memcpy(field, "ABCDEFGHIJKLMNOP", GR_NAME_LEN);
  EXPECT_TRUE(gr_name_eq(field, "ABCDEFGHIJKLMNOP"));
  // A full field equals a text of exactly 16 characters; one more or one less makes them differ.
  EXPECT_FALSE(gr_name_eq(field, "ABCDEFGHIJKLMNOPQ"));
  EXPECT_FALSE(gr_name_eq(field, "ABCDEFGHIJKLMNO"));
  // And a type name given as exactly 16 bytes without a terminator.
  char name[GR_NAME_LEN];
  std::memset(name, 0, sizeof name);
  std::memcpy(name, "PARABOLA", 8);
  EXPECT_EQ(obj_type_by_name(name)->type_code, OBJ_PARABOLA);
}

TEST(ObjTypeTable, CodeLookupsAndDynamicTypes) {
  for (int code : {19, 28, -1, 65536 + 19}) EXPECT_EQ(obj_type_by_code(code), nullptr) << code;
  ASSERT_NE(obj_type_by_code(20), nullptr);
  EXPECT_STREQ(obj_type_by_code(20)->type_name, "LEGEND");
  // The code is not the position in the table: LEGEND has code 20 but stands in row 6.
  EXPECT_STREQ(obj_type_table[6].type_name, "LEGEND");
  int rows = 0;
  // An empty name ends the table; that closing row has the code -1.
  for (const ObjTypeEntry* r = obj_type_table; r->type_name[0]; ++r) ++rows;
  EXPECT_EQ(rows, 27);
  EXPECT_EQ(obj_type_table[27].type_code, -1);
  std::string dynamic;
  for (int c = 0; c <= 28; ++c)
    if (obj_type_is_dynamic(c)) dynamic += std::to_string(c) + " ";
  // Code 19 counts as dynamic although it has no row, so a yes here does not promise that
  // obj_type_by_code finds something.
  EXPECT_EQ(dynamic, "6 7 8 9 10 11 12 13 14 15 16 19 21 22 23 24 25 ");
}

TEST_F(ObjTreeTest, CreationRefusals) {
  EXPECT_EQ(gobj_create(&d, "SECURE"), nullptr);
  EXPECT_EQ(gobj_create(&d, "PLO"), nullptr);  // no script host
  struct Level {
    uint16_t version;
    bool created;
  } levels[] = {{0x207, true}, {0x203, true}, {0x202, false}, {0x100, false}};
  // From version 0x203 on, an unknown type gives a DUMMY object in its place; below that, creation
  // fails.
  for (const Level& l : levels) {
    d.version = l.version;
    DrwObject* o = gobj_create(&d, "CIRCLE");
    EXPECT_EQ(o != nullptr, l.created) << l.version;
    if (o) {
      EXPECT_EQ(gobj_code(o), OBJ_DUMMY);
      gobj_free(&d, o);
    }
  }
}

// Stands in for the script side: it accepts INIT and RELEASE, which creating and freeing need, and
// answers 0 to the rest.
intptr_t fake_plo(DrwDrawing*, DrwObject*, int16_t msg, intptr_t) { return msg == OBJ_MSG_INIT || msg == OBJ_MSG_RELEASE; }

TEST_F(ObjTreeTest, ScriptHostEnablesScriptObjects) {
  // The host is static so that its address outlasts the test body; it is taken out only in
  // TearDown.
  static const DrwScriptHost host{fake_plo};
  drw_set_script_host(&host);
  DrwObject* o = gobj_create(&d, "PLO");
  ASSERT_NE(o, nullptr);
  gobj_free(&d, o);
}

TEST_F(ObjTreeTest, DefaultsOfCreation) {
  DrwObject* box = make("BOX");
  owned.push_back(box);
  EXPECT_EQ(box->fill[3], 1u);
  DrwObject* text = make("TEXT");
  owned.push_back(text);
  EXPECT_STREQ(gobj_rec<DrwTextRecord>(text)->font, "System");
  EXPECT_EQ(gobj_rec<DrwTextRecord>(text)->text_flags, 0x410);
  struct Dyn {
    const char* type;
    size_t block;
  } dyn[] = {{"PAINT", 1326}, {"BAR", 1496}, {"MESSAGE", 1644}, {"SYMBOL", 862}, {"TINPUT", 858},
             {"SINPUT", 858}, {"CHART", 1018}, {"PEN", 1324}, {"ANTLEG", 372}};
  for (const Dyn& x : dyn) {
    DrwObject* o = make(x.type);
    owned.push_back(o);
    EXPECT_NE(gobj_rec<DrwDefRecord>(o)->block, nullptr) << x.type;
    EXPECT_EQ(obj_type_block_size(gobj_code(o)), x.block) << x.type;
  }
  // In run-time mode the definition block is not allocated at creation. The mode is global and is
  // therefore reset before anything is checked.
  gr_runtime_mode = 1;
  DrwObject* rt = make("PAINT");
  gr_runtime_mode = 0;
  EXPECT_EQ(gobj_rec<DrwDefRecord>(rt)->block, nullptr);
  owned.push_back(rt);
  DrwObject* t1 = make("TVO");
  DrwObject* t2 = make("TVO");
  owned.push_back(t1);
  owned.push_back(t2);
  DrwTvoRecord* r1 = gobj_rec<DrwTvoRecord>(t1);
  DrwTvoRecord* r2 = gobj_rec<DrwTvoRecord>(t2);
  // Identifiers of TVO objects are handed out in sequence.
  EXPECT_EQ(r2->id, r1->id + 1);
  ASSERT_NE(r1->list, nullptr);
  // A new list has one node that points to itself, so a walk must stop at its start and not at
  // null.
  EXPECT_EQ(r1->list->next, r1->list);
  EXPECT_EQ(r1->list->flags, 0x10);
  owned.push_back(gobj_create(&d, "RTGSCREEN"));
  EXPECT_EQ(gobj_send(&d, owned.back(), OBJ_MSG_DRAW, 0), 0);
}

std::vector<int> layers(DrwObject* head) {
  std::vector<int> out;
  // Layer and tag share one number: 59 is layer 5 with tag 9. This needs tags below 10.
  for (DrwObject* o = head; o; o = o->next) out.push_back(o->layer * 10 + o->spare_word);
  return out;
}

TEST_F(ObjTreeTest, InsertByLayer) {
  struct Case {
    int layer, before;
    std::vector<int> want;  // layer * 10 + tag (tag 9 = the new object)
  } cases[] = {
      {5, 0, {51, 52, 59, 73}},
      {5, 1, {51, 59, 52, 73}},
      {3, 1, {39, 51, 52, 73}},
      {9, 1, {51, 52, 73, 99}},
      {7, 0, {51, 52, 73, 79}},
  };
  for (const Case& c : cases) {
    DrwObject* head = nullptr;
    std::vector<DrwObject*> objs;
    int tags[] = {1, 2, 3};
    int ls[] = {5, 5, 7};
    for (int i = 0; i < 3; ++i) {
      DrwObject* o = make("BOX");
      o->layer = static_cast<int16_t>(ls[i]);
      o->spare_word = static_cast<int16_t>(tags[i]);
      // The order 51, 52 comes out although 1 is passed, because an equal layer does not displace
      // the head.
      gobj_insert_by_layer(&head, o, 1);
      objs.push_back(o);
    }
    ASSERT_EQ(layers(head), (std::vector<int>{51, 52, 73}));
    DrwObject* n = make("BOX");
    n->layer = static_cast<int16_t>(c.layer);
    n->spare_word = 9;
    gobj_insert_by_layer(&head, n, c.before);
    EXPECT_EQ(layers(head), c.want) << c.layer << "/" << c.before;
    // Backward links agree with forward ones.
    DrwObject* last = head;
    while (last->next) last = last->next;
    std::vector<int> back;
    // Each object is put at the front while going backward, so the result reads forward and must
    // equal the wanted order.
    for (DrwObject* o = last; o; o = o->prev) back.insert(back.begin(), o->layer * 10 + o->spare_word);
    EXPECT_EQ(back, c.want);
    // Taking the object out must mend the links on both sides, which the comparison below confirms
    // for the first, middle and last place.
    gobj_unlink(&head, n);
    EXPECT_EQ(layers(head), (std::vector<int>{51, 52, 73}));
    gobj_free(&d, n);
    // The loop runs over the vector, not over next, so no freed object is read; the list head is
    // local and simply dropped.
    for (DrwObject* o : objs) gobj_free(&d, o);
  }
}

// Tree: top BOX "T" with generic children PAINT "p1" (itself with child
// BAR "p1a") and BAR "p2"; a top-level COMPOSITE "C" with members BOX "m1"
// (child PAINT "c1") and COMPOSITE "C2" (members BOX "m2" with child BAR
// "c2", BOX "m3").
struct ObjWalkTest : ObjTreeTest {
  DrwObject *comp, *c2, *m1, *m2, *m3;
  // The composite itself carries the generic children: PAINT k1 with BAR k1a below it, then BAR
  // k2. Its members are m1, with PAINT c1, and C2, whose members are m2, with BAR c2, and m3.
  void build() {
    comp = make("COMPOSITE", "C");
    m1 = make("BOX", "m1");
    c2 = make("COMPOSITE", "C2");
    m2 = make("BOX", "m2");
    m3 = make("BOX", "m3");
    set_members(c2, {m2, m3});
    set_members(comp, {m1, c2});
    gobj_append_child(comp, make("PAINT", "k1"));
    gobj_append_child(m1, make("PAINT", "c1"));
    gobj_append_child(m2, make("BAR", "c2"));
    // At this point k1 is the only generic child; the members are kept apart and do not show up in
    // first_child.
    DrwObject* p = comp->first_child;
    gobj_append_child(p, make("BAR", "k1a"));
    gobj_append_child(comp, make("BAR", "k2"));
    // Freeing the composite releases its children and members too, so they must not be put into
    // owned as well.
    owned.push_back(comp);
  }
};

TEST_F(ObjWalkTest, WalkVisitsChildrenThenMembersInOrder) {
  build();
  std::string seen;
  // Both cursors belong to the caller, start as null and carry the walk from call to call.
  DrwObject *m = nullptr, *c = nullptr;
  int guard = 0;
  while (DrwObject* o = gobj_walk_next(comp, &m, &c)) {
    seen += std::string(o->ident, strnlen(o->ident, GR_NAME_LEN)) + " ";
    // A walk that goes round in circles fails here and does not hang.
    ASSERT_LT(++guard, 50);
  }
  // The starting object is not returned. Below each object the generic children come first, in
  // depth, then the members.
  EXPECT_EQ(seen, "k1 k1a k2 m1 c1 C2 m2 c2 m3 ");
}

TEST_F(ObjWalkTest, LookupsDescendIntoMembers) {
  build();
  EXPECT_EQ(gobj_find_by_id(comp, "m3", 1), m3);
  // Without descending, members are not found, but the object asked is itself compared, as the
  // next line shows.
  EXPECT_EQ(gobj_find_by_id(comp, "m3", 0), nullptr);
  EXPECT_EQ(gobj_find_by_id(comp, "C", 0), comp);
  int count = 0;
  // For a composite this means the members, not the generic child k1; a BOX answers null even
  // though it has a PAINT child.
  EXPECT_EQ(gobj_first_child(comp, &count), m1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(gobj_first_child(m1, &count), nullptr);
  // These lookups go by name and not by identifier, so m3 needs a name of its own.
  std::strncpy(m3->name, "third", GR_NAME_LEN);
  EXPECT_EQ(gobj_find_child(c2, "third"), m3);
  EXPECT_EQ(gobj_find_sibling(&d, m2, "third"), m3);
  EXPECT_EQ(gobj_find_child(m1, "third"), nullptr);
}


TEST_F(ObjWalkTest, RotationIsAllowedForShapesWithPassiveChildren) {
  build();  // the composite has a BAR child: not rotatable
  grt_clear_calls();
  EXPECT_EQ(gobj_can_rotate(comp, nullptr), 0);
  // A refusal is also reported to the display layer, exactly once.
  EXPECT_EQ(grt_call_names(), (std::vector<std::string>{"dsp_report_not_rotatable"}));
  EXPECT_EQ(gobj_can_rotate(c2, nullptr), 0);  // m2 carries a BAR
  EXPECT_EQ(gobj_can_rotate(m3, nullptr), 1);
  DrwObject* text = make("TEXT", "t");
  EXPECT_EQ(gobj_can_rotate(text, nullptr), 0);
  gobj_free(&d, text);
  DrwObject* box = make("ELLIPSE", "e");
  gobj_append_child(box, make("PAINT", "p"));
  gobj_append_child(box, make("TVO", "v"));
  // PAINT and TVO children do not hinder rotation, unlike the BAR children above.
  EXPECT_EQ(gobj_can_rotate(box, nullptr), 1);
  gobj_free(&d, box);
}

TEST_F(ObjTreeTest, FindChildOnRootSkipsTheRoot) {
  DrwObject* root = make("ROOT", "", "same");
  DrwObject* a = make("BOX", "", "other");
  DrwObject* b = make("BOX", "", "same");
  for (DrwObject* o : {root, a, b}) gobj_insert_by_layer(&d.first, o, 1);
  // The ROOT has the same name as b and comes first in the list, but for the ROOT the children are
  // the objects that follow it.
  EXPECT_EQ(gobj_find_child(root, "same"), b);
  EXPECT_EQ(gobj_find_child(root, "root"), nullptr);
  EXPECT_EQ(gobj_find_sibling(&d, a, "same"), b);
  EXPECT_EQ(root->rect.x2, 1024);
  while (d.first) {
    DrwObject* o = d.first;
    // Each object leaves the list before it is freed, so d.first never points to released memory.
    gobj_unlink(&d.first, o);
    gobj_free(&d, o);
  }
}

struct Counter {
  // Handlers are plain functions without an object of their own, so the log is static. It survives
  // from test to test and is cleared before each use.
  static std::vector<std::string> log;
  static intptr_t handler(DrwDrawing* dr, DrwObject* o, int16_t msg, intptr_t arg) {
    if (msg != OBJ_MSG_INIT)
      log.push_back(std::string(o->ident, strnlen(o->ident, GR_NAME_LEN)) + ":" + std::to_string(msg));
    // The call goes to the handler of the type, so the object still behaves normally; going
    // through o->handler would call this function again without end.
    return o->type->handler(dr, o, msg, arg);
  }
};
std::vector<std::string> Counter::log;

TEST_F(ObjTreeTest, BroadcastSkipsDrawingToPassiveChildren) {
  static const DrwScriptHost host{fake_plo};
  drw_set_script_host(&host);
  DrwObject* top = make("BOX", "top");
  owned.push_back(top);
  gobj_append_child(top, make("PLO", "plo"));
  gobj_append_child(top, make("SINPUT", "in"));
  // Only the children log; the top object keeps its own handler.
  for (DrwObject* c = top->first_child; c; c = c->next) c->handler = Counter::handler;
  Counter::log.clear();
  // PLO and SINPUT are both passive, so neither draw message is sent and the answer is 0. PREPARE,
  // message 3, is not a draw message and reaches both.
  EXPECT_EQ(gobj_broadcast(&d, top, OBJ_MSG_DRAW_CHILDREN, 0), 0);
  EXPECT_EQ(gobj_broadcast(&d, top, OBJ_MSG_DRAW, 0), 0);
  EXPECT_TRUE(Counter::log.empty());
  EXPECT_EQ(gobj_broadcast(&d, top, OBJ_MSG_PREPARE, 0), 1);
  EXPECT_EQ(Counter::log, (std::vector<std::string>{"plo:3", "in:3"}));
  gobj_append_child(top, make("PAINT", "paint"));
  top->first_child->next->next->handler = Counter::handler;
  Counter::log.clear();
  EXPECT_EQ(gobj_broadcast(&d, top, OBJ_MSG_DRAW_CHILDREN, 0), 1);
  // One child that draws is enough: the message then goes to all three, the passive ones included.
  EXPECT_EQ(Counter::log.size(), 3u);
  EXPECT_EQ(gobj_broadcast(&d, top->first_child, OBJ_MSG_PREPARE, 0), 0);  // no children
  // Forwarding reaches the script object only in run-time mode.
  Counter::log.clear();
  EXPECT_EQ(gobj_forward_to_script(&d, top, 1034, 0), 0);
  gr_runtime_mode = 1;
  gobj_forward_to_script(&d, top, 1034, 0);
  gr_runtime_mode = 0;
  // Of the three children only the script object gets the forwarded message, and the call made
  // outside run-time mode has left nothing in the log.
  EXPECT_EQ(Counter::log, (std::vector<std::string>{"plo:1034"}));
}

TEST_F(ObjTreeTest, CloneKeepsChildrenAndFreeReleasesChildrenFirst) {
  DrwObject* top = make("BOX", "top");
  DrwObject* a = make("PAINT", "a");
  DrwObject* b = make("BAR", "b");
  DrwObject* a1 = make("PAINT", "a1");
  gobj_append_child(top, a);
  gobj_append_child(top, b);
  gobj_append_child(a, a1);
  gobj_translate_matrix(top, GrPoint{3, 4});
  DrwObject* c = gobj_clone(&d, top);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->parent, nullptr);
  ASSERT_EQ(c->child_count, 2);
  DrwObject* ca = c->first_child;
  EXPECT_STREQ(ca->ident, "a");
  EXPECT_STREQ(ca->next->ident, "b");
  EXPECT_EQ(ca->next->prev, ca);
  EXPECT_EQ(ca->parent, c);
  EXPECT_EQ(ca->next->parent, c);
  ASSERT_NE(ca->first_child, nullptr);
  EXPECT_STREQ(ca->first_child->ident, "a1");
  EXPECT_EQ(ca->first_child->parent, ca);
  EXPECT_NE(ca, a);
  // The definition blocks must be separate, because each object frees its own; the same holds for
  // the matrix below.
  EXPECT_NE(gobj_rec<DrwDefRecord>(ca)->block, gobj_rec<DrwDefRecord>(a)->block);
  ASSERT_NE(c->transform, nullptr);
  EXPECT_NE(c->transform, top->transform);
  // The x shift is kept in the third row of the matrix, here 3 from the point (3, 4).
  EXPECT_EQ(c->transform[2][0], 3.0);
  // The original goes first, so whatever the clone still shared with it would be read after being
  // freed.
  gobj_free(&d, top);
  // Release order: seen by a handler that records every message.
  for (DrwObject* o : {c, ca, ca->first_child, ca->next}) o->handler = Counter::handler;
  Counter::log.clear();
  gobj_free(&d, c);
  // Message 2 is the release. Children come before their parent and in list order, so a1 goes
  // before a, and top is last.
  EXPECT_EQ(Counter::log, (std::vector<std::string>{"a1:2", "a:2", "b:2", "top:2"}));
}

TEST_F(ObjTreeTest, CompositeReleaseFreesMembers) {
  DrwObject* comp = make("COMPOSITE", "c");
  DrwObject* m = make("BOX", "m");
  gobj_append_child(m, make("PAINT", "mc"));
  m->parent = comp;
  ObjAttrRequest req{OBJ_ATTR_MEMBERS, 1, reinterpret_cast<intptr_t>(m)};
  gobj_send(&d, comp, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req));
  comp->handler = m->handler = m->first_child->handler = Counter::handler;
  Counter::log.clear();
  gobj_free(&d, comp);  // the sanitiser build checks that nothing leaks
  // Members differ from generic children: the composite gets its own release first and the member
  // follows, while mc, a generic child, still goes before m.
  EXPECT_EQ(Counter::log, (std::vector<std::string>{"c:2", "mc:2", "m:2"}));
}


TEST_F(ObjTreeTest, ReleaseOrderSeenByTheDisplayLayer) {
  // Composites that keep a display image give it back at release, so the
  // recording layer sees a child's release before its parent's.
  DrwObject* outer = make("COMPOSITE", "outer");
  DrwObject* inner = make("COMPOSITE", "inner");
  gobj_append_child(outer, inner);
  // The flag and the image number are set by hand, so that release has a handle to give back; the
  // numbers show whose it was.
  gobj_rec<DrwCompositeRecord>(outer)->flags = 4;
  gobj_rec<DrwCompositeRecord>(outer)->image = 11;
  gobj_rec<DrwCompositeRecord>(inner)->flags = 4;
  gobj_rec<DrwCompositeRecord>(inner)->image = 22;
  grt_clear_calls();
  gobj_free(&d, outer);
  std::vector<intptr_t> handles;
  for (const GrtCall& c : grt_calls())
    if (c.name == "dsp_release_handle") handles.push_back(c.args[1]);
  EXPECT_EQ(handles, (std::vector<intptr_t>{22, 11}));
}

TEST_F(ObjTreeTest, RunTimeBroadcastMarksOverlaps) {
  DrwObject* root = make("ROOT", "root");
  DrwObject* a = make("BOX", "a");
  DrwObject* b = make("BOX", "b");
  a->layer = 1;
  b->layer = 2;
  for (DrwObject* o : {root, a, b}) gobj_insert_by_layer(&d.first, o, 1);
  a->rect = GrRect{0, 0, 50, 50};
  b->rect = GrRect{40, 40, 60, 60};
  gobj_append_child(a, make("PAINT", "p"));
  EXPECT_EQ(gobj_broadcast_run(&d, a, OBJ_MSG_PREPARE, 0), 0);  // not in run-time mode
  gr_runtime_mode = 1;
  EXPECT_EQ(gobj_broadcast_run(&d, a, OBJ_MSG_PREPARE, 0), 1);
  // The message is delivered, but without a display context overlaps are not worked out.
  EXPECT_EQ(a->flags & GOBJ_OVERLAPS_ROOT, 0u);  // no display context
  int context = 0;
  // Only a pointer that is not null is needed here; the address of a local variable will do.
  gr_display_context = &context;
  gobj_broadcast_run(&d, a, OBJ_MSG_PREPARE, 0);
  // The rectangles share the area from 40 to 50, and b comes behind a in the list, so a is marked.
  EXPECT_NE(a->flags & GOBJ_OVERLAPS_ROOT, 0u);
  b->rect = GrRect{70, 70, 80, 80};
  gobj_broadcast_run(&d, b, OBJ_MSG_PREPARE, 0);
  EXPECT_EQ(b->flags & GOBJ_OVERLAPS_ROOT, 0u);  // nothing follows it
  // This must be undone before the test ends, since it points to a local variable.
  gr_display_context = nullptr;
  gr_runtime_mode = 0;
  // Sending to every top-level object, in list order.
  for (DrwObject* o = d.first; o; o = o->next) o->handler = Counter::handler;
  Counter::log.clear();
  gobj_send_all(&d, OBJ_MSG_PREPARE, 0);
  EXPECT_EQ(Counter::log, (std::vector<std::string>{"root:3", "a:3", "b:3"}));
  // Changing a layer relinks the object.
  gobj_set_layer(&d, a, 5);
  // The layers are now 0 for the ROOT, 2 for b and 5 for a, so a moves from the middle to the end.
  EXPECT_EQ(d.first->next, b);
  EXPECT_EQ(b->next, a);
  while (d.first) {
    DrwObject* o = d.first;
    gobj_unlink(&d.first, o);
    gobj_free(&d, o);
  }
}


TEST_F(ObjTreeTest, SoundingObjectStopsAtRelease) {
  struct Case {
    int32_t sounding;
    int count_before, count_after, stops;
  } cases[] = {{5, 2, 1, 1}, {0, 2, 2, 0}, {5, 0, 0, 0}};
  // A sounding object lowers the count by one and stops the tone; a silent one changes nothing.
  // With the count already at 0, it neither goes below zero nor stops anything.
  for (const Case& c : cases) {
    DrwObject* o = make("RTGBEEP", "beep");
    gobj_rec<DrwBeepRecord>(o)->sounding = c.sounding;
    gr_beep_sounding = c.count_before;
    grt_clear_calls();
    gobj_free(&d, o);
    EXPECT_EQ(gr_beep_sounding, c.count_after);
    int stops = 0;
    for (const GrtCall& call : grt_calls()) stops += call.name == "dsp_beep_stop";
    EXPECT_EQ(stops, c.stops);
  }
  gr_beep_sounding = 0;
}

TEST_F(ObjTreeTest, CloneCopiesTheWholeTemplateReferenceRecord) {
  DrwObject* t = make("TVR", "tvr");
  owned.push_back(t);
  // Every byte of the record is filled, so any part that the clone leaves out shows up in the
  // comparison.
  std::memset(gobj_record(t), 0x5a, 334);
  DrwObject* c = gobj_clone(&d, t);
  ASSERT_NE(c, nullptr);
  owned.push_back(c);
  EXPECT_EQ(std::memcmp(gobj_record(c), gobj_record(t), 334), 0);
  EXPECT_EQ(gobj_send(&d, t, OBJ_MSG_CAPABILITY, 0), -1);
}


TEST_F(ObjTreeTest, UnknownTypeSkipsItsTwoBlocks) {
  std::string path = ::testing::TempDir() + "dummy_skip.bin";
  struct Case {
    std::string data;
    intptr_t answer;
  } cases[] = {
      {std::string("\x03\0\0\0abc\x00\0\0\0NEXT", 15), 1},
      {std::string("\x00\0\0\0\x02\0\0\0xyNEXT", 14), 1},
      {std::string("\xff\xff\xff\x7f" "short", 9), 0},
      {std::string("\x01\0", 2), 0},
  };
  for (const Case& c : cases) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.data.data(), 1, c.data.size(), f);
    std::fclose(f);
    DrwObject* o = make("CIRCLE");
    GzStream* in = GzStream::open(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(gobj_send(&d, o, OBJ_MSG_READ, reinterpret_cast<intptr_t>(in)), c.answer);
    if (c.answer) {
      char next[4];
      ASSERT_EQ(in->read(next, 4), 4);
      // NEXT must follow at once, which proves that exactly the two blocks were passed over.
      EXPECT_EQ(std::string(next, 4), "NEXT");
    }
    EXPECT_EQ(gobj_send(&d, o, OBJ_MSG_WRITE, 0), 1);
    in->close();
    gobj_free(&d, o);
  }
  std::remove(path.c_str());
}

TEST_F(ObjTreeTest, CreateLikeCopiesTheModel) {
  DrwObject* model = make("BOX", "model-identifier");
  model->rect = GrRect{1, 2, 3, 4};
  model->line[2] = 7;
  owned.push_back(model);
  // Code 19 has no row in the type table, so nothing can be created.
  EXPECT_EQ(gobj_create_like(&d, model, 19), nullptr);
  DrwObject* o = gobj_create_like(&d, model, OBJ_PAINT);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->parent, model);
  EXPECT_EQ(o->rect.y2, 4);
  EXPECT_EQ(o->line[2], 7u);
  // The identifier has exactly 16 characters and hence no terminator, so the bytes are compared.
  EXPECT_EQ(std::memcmp(o->ident, "model-identifier", 16), 0);
  gobj_free(&d, o);
}

TEST_F(ObjTreeTest, TemplateRootIsFoundFromBelow) {
  DrwObject* top = make("BOX", "top");
  owned.push_back(top);
  DrwObject* p = make("PAINT");
  gobj_append_child(top, p);
  EXPECT_EQ(gobj_template_root(p), nullptr);
  DrwObject* t = make("TVO");
  gobj_append_child(top, t);
  // The search goes up from p and finds the TVO that hangs beside it under the same top object;
  // before that was added, the answer was null.
  EXPECT_EQ(gobj_template_root(p), t);
}

TEST(ObjMatrix, RotationTranslationAndScale) {
  DrwObject o{};
  double x, y;
  ASSERT_EQ(gobj_rotate_matrix(&o, GrPoint{10, 10}, 90), 0);
  gobj_transform_point(&o, 20, 10, &x, &y);
  // The point lies 10 to the right of the centre (10, 10); the turn by 90 degrees puts it 10
  // above, at (10, 0), as y grows downward.
  EXPECT_NEAR(x, 10, 1e-9);
  EXPECT_NEAR(y, 0, 1e-9);
  // A later step applies after the earlier ones.
  gobj_translate_matrix(&o, GrPoint{5, 7});
  gobj_transform_point(&o, 20, 10, &x, &y);
  EXPECT_NEAR(x, 15, 1e-9);
  EXPECT_NEAR(y, 7, 1e-9);
  gobj_free_transform(&o);
  EXPECT_EQ(o.transform, nullptr);
  // The factors are fixed-point numbers with 65536 for 1, here 2 and 0.5, about the centre (10,
  // 20). So 11 becomes 10 + 1 * 2 = 12, and 22 becomes 20 + 2 * 0.5 = 21.
  GrScaleBlock s{2 * 65536, 65536 / 2, 10, 20};
  gobj_scale_matrix(&o, &s);
  gobj_transform_point(&o, 11, 22, &x, &y);
  EXPECT_NEAR(x, 12, 1e-9);
  EXPECT_NEAR(y, 21, 1e-9);
  gobj_free_transform(&o);
}

TEST(ObjMatrix, FixedPointAngles) {
  struct Case {
    int32_t dx, dy, want;
  } cases[] = {{0, -1, 270 * 65536}, {1, 0, 0}, {0, 0, 0}, {0, 1, 90 * 65536}, {-1, 0, 180 * 65536}};
  // Angles are degrees times 65536, and one unit of rounding is allowed. No direction at all, (0,
  // 0), gives 0.
  for (const Case& c : cases) EXPECT_NEAR(gr_angle_fixed(c.dx, c.dy), c.want, 1) << c.dx << "," << c.dy;
  // The sine takes tenths of a degree, unlike the angles above: 900 is 90 degrees and gives 65536,
  // which is 1.
  EXPECT_EQ(gr_sin_fixed(900), 65536);
  EXPECT_EQ(gr_sin_fixed(-900), -65536);
  EXPECT_EQ(gr_cos_fixed(0), 65536);
}

TEST(ObjRect, Routines) {
  GrRect a{0, 0, 10, 10}, b{5, 5, 20, 20}, far{30, 30, 40, 40};
  EXPECT_TRUE(rect_intersects(&a, &b));
  EXPECT_FALSE(rect_intersects(&a, &far));
  GrRect u = a;
  rect_union(&u, &far);
  EXPECT_EQ(u.x2, 40);
  GrRect i = a;
  EXPECT_TRUE(rect_intersect(&i, &b));
  EXPECT_EQ(i.x1, 5);
  // The intersection is written into its first argument, so the rectangle is set afresh before the
  // next call.
  i = a;
  EXPECT_FALSE(rect_intersect(&i, &far));
  // The far edge belongs to the rectangle: x = 10 is inside and 11 is not.
  EXPECT_TRUE(rect_contains_point(&a, GrPoint{10, 0}));
  EXPECT_FALSE(rect_contains_point(&a, GrPoint{11, 0}));
  EXPECT_TRUE(rect_contains_rect(&u, &b));
  GrRect n{10, 9, 1, 2};
  rect_normalize(&n);
  EXPECT_EQ(n.x1, 1);
  EXPECT_EQ(n.y1, 2);
  // The distance from the centre is scaled: 10 + (30 - 10) * 2 = 50.
  EXPECT_EQ(gr_scale_coord(30, 10, 2 * 65536), 50);
  // The first argument is the divisor, and zero counts as 1: 3 / 1 gives 3 * 65536, while 1 / 2
  // below gives 32768.
  EXPECT_EQ(gr_ratio_fixed(0, 3), 3 * 65536);
  EXPECT_EQ(gr_ratio_fixed(2, 1), 32768);
}

TEST(ObjSmall, StridedArraysAndText) {
  double d[] = {9, 7, 5, 3};
  // The values fall, and the first one not above 6 is 5, at index 2. If none is small enough, as
  // for 1, the last index is the answer.
  EXPECT_EQ(gr_find_double_le(d, 4, sizeof(double), 6), 2);
  EXPECT_EQ(gr_find_double_le(d, 4, sizeof(double), 1), 3);
  int16_t s[6] = {};
  const int16_t src[3] = {4, -2, 8};
  // The step is in bytes: 4 puts the three values into s[0], s[2] and s[4]. The search gives the
  // number of the element, so 8 is found at 2.
  gr_scatter_short(s, 3, 4, src);
  EXPECT_EQ(gr_find_short(s, 3, 4, 8), 2);
  EXPECT_EQ(gr_find_short(s, 3, 4, 5), -1);
  double x = 1, y = 2;
  // A smaller first value gives 1, so sorting with this comparison puts the largest first.
  EXPECT_EQ(gr_compare_double(&x, &y), 1);
  EXPECT_EQ(gr_compare_double(&y, &x), -1);
  EXPECT_STREQ(gr_int_text(-42), "-42");
  GrVec8 v{};
  EXPECT_EQ(gr_vec8_reserve(&v, 1), 0);
  EXPECT_EQ(v.capacity, 8);
  v.count = 7;
  EXPECT_EQ(gr_vec8_reserve(&v, 20), 0);
  // The second argument is the number of further items: 7 + 20 = 27 need room.
  EXPECT_EQ(v.capacity, 28);
  gr_free(v.items);
}

TEST_F(ObjTreeTest, IdentifierIndexFindsByBisection) {
  const char* ids[] = {"#1005", "#1001", "pump", "#1003", "valve", "ABCDEFGHIJKLMNOP", "#1002", "alarm", "#1004", "zz"};
  for (const char* id : ids) {
    DrwObject* o = make("BOX", id);
    owned.push_back(o);
    // The identifiers arrive unsorted, so every insertion has to find its place; the bisection
    // relies on that order.
    ASSERT_EQ(gr_index_insert(&d, o), 0);
  }
  EXPECT_EQ(d.index_count, 10);
  EXPECT_EQ(d.index_capacity, 16);
  for (int i = 1; i < d.index_count; ++i) EXPECT_LE(std::strncmp(d.index[i - 1]->ident, d.index[i]->ident, 16), 0);
  for (const char* id : ids) {
    DrwObject* o = gr_index_find(&d, id);
    ASSERT_NE(o, nullptr) << id;
    EXPECT_EQ(std::strncmp(o->ident, id, 16), 0);
  }
  // The two misses lie beyond either end: #1000 sorts before #1001 and zzz after zz, so the
  // bisection must end cleanly on both sides.
  EXPECT_EQ(gr_index_find(&d, "#1000"), nullptr);
  EXPECT_EQ(gr_index_find(&d, "zzz"), nullptr);
}

}  // namespace
