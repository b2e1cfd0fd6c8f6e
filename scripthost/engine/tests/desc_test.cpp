// Descriptions: every kind of definition built, finished, added, listed and
// removed; the refused finishes; the block checks of an addition.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scripthost/engine/engine_int.h"

namespace {

// Each test takes a description handle from bas_desc_new through the bas_def_ calls to
// bas_desc_finish, which consumes the handle and hands out a block; the block is then offered to
// an instance and the result read back as a listing. Call order matters: a member joins the class
// opened last, and an object type must name a class already defined. define_all and kAllListing
// are two sides of one expectation and have to be edited together. Block and Instance release what
// they hold at scope end, also when an ASSERT leaves a test early.
struct Block {
  void* data = nullptr;
  uint32_t size = 0;
  // Runs with a null pointer too, after a refused finish. A copied Block would free the same
  // pointer twice, so pass it by address as finish does.
  ~Block() { bas_block_free(data); }
};

// Finishes d into b; the answer of the finish.
int32_t finish(BasHandle d, Block* b) { return bas_desc_finish(d, &b->data, &b->size); }

// Asks twice: the first call, with no buffer, answers the length without the terminator, the
// second fills n + 1 bytes, and the resize drops the terminator again. inst must be a live
// instance, since the -1 answered for a wrong handle would make the last resize throw.
std::string dump(BasHandle inst) {
  const int32_t n = bas_extension_dump(inst, nullptr, 0);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  bas_extension_dump(inst, s.data(), n + 1);
  s.resize(static_cast<size_t>(n));
  return s;
}

struct Instance {
  BasHandle h;
  explicit Instance(int32_t kind = BAS_KIND_MAIN) {
    int32_t err = -1;
    h = bas_instance_create(kind, 0, &err, 0, 10000);
  }
  // A refused creation leaves h at 0, and destroying 0 only answers -1, as WrongHandlesAreRefused
  // checks.
  ~Instance() { bas_instance_destroy(h); }
};

// The zeros at the end let a call give more entries than its maximum: a 0 past the maximum is
// filler, a 0 within it is a bad type. Some callers start inside the array, so the order of the
// types matters to them.
const int32_t kTypes[] = {BAS_T_INTEGER, BAS_T_LONG, BAS_T_DOUBLE, BAS_T_STRING,
                          BAS_T_BOOLEAN, BAS_T_VARIANT, 0, 0, 0};

// One definition of every kind and every value type.
void define_all(BasHandle d) {
  // The lowest value a 16-bit Integer holds; RefusedFinishes tries the first one past the upper
  // end.
  bas_def_constant(d, "LIMIT", BAS_T_INTEGER, nullptr, -32768);
  bas_def_constant(d, "Big", BAS_T_LONG, nullptr, 100000);
  // Same name apart from case, same type and same value, so it is dropped without a fault and the
  // listing keeps the first spelling, LIMIT. Another type or value would be
  // BAS_DESC_CONSTANT_CLASH.
  bas_def_constant(d, "Limit", BAS_T_INTEGER, nullptr, -32768);  // kept once
  bas_def_class(d, "Shape", 2, 0);
  // BAS_NO_ID in the put place makes the property read-only, listed as "put -". The get id may not
  // be left out in the same way.
  bas_def_property(d, 0, "name", BAS_NO_ID, 3, BAS_T_STRING, nullptr);
  bas_def_property(d, BAS_FLAG_DEFAULT, "value", 4, 5, BAS_T_VARIANT, nullptr);
  // Refers to the class that is still open, and in another case; the listing shows the spelling of
  // the class definition, "Shape".
  bas_def_property(d, 0, "parent", BAS_NO_ID, 6, BAS_T_OBJECT, "shape");
  // The numbers after the id are minimum, maximum and count of types: with 2, 3, 3 the first two
  // arguments are required and the third is listed as Optional.
  bas_def_method(d, 0, "move", 7, 2, 3, 3, kTypes);
  bas_def_method_result(d, 0, "ratio", 8, BAS_T_DOUBLE, nullptr, 0, 0, 0, nullptr);
  // Passes the two entries Variant and 0 for a maximum of 1, so the second has to be taken as
  // filler.
  bas_def_method_result(d, 0, "shown", 9, BAS_T_BOOLEAN, nullptr, 1, 1, 2, kTypes + 5);
  bas_def_class(d, "Shapes", BAS_NO_ID, 0);
  // kTypes + 3 starts at the String entry, hence item(String).
  bas_def_method_result(d, BAS_FLAG_DEFAULT, "item", 10, BAS_T_OBJECT, "Shape", 1, 1, 1,
                        kTypes + 3);
  // An object constant may carry the name of a class, although a function and a constant may not
  // share one.
  bas_def_constant(d, "Shapes", BAS_T_OBJECT, "Shapes", 1);
  bas_def_function(d, 0, "AllShapes", 11, BAS_T_OBJECT, "Shapes", 0, 0, 0, nullptr);
  // Every argument type, the last ones optional, followed by terminators.
  bas_def_procedure(d, 0, "Trace", 12, 1, 6, 9, kTypes);
  bas_def_procedure(d, 0, "Beep", 13, 0, 0, 0, nullptr);
}

// Compared to the byte. Definitions stand in the order they were made, members are indented under
// their class, and "-" stands for an id that was not given.
const char kAllListing[] =
    "extension \"Shapes ext\"\n"
    "constant LIMIT As Integer = -32768\n"
    "constant Big As Long = 100000\n"
    "class Shape id 2\n"
    "  property name As String put - get 3\n"
    "  property value As Variant put 4 get 5 default\n"
    "  property parent As Shape put - get 6\n"
    "  method move(Integer, Long, Optional Double) id 7\n"
    "  method ratio() As Double id 8\n"
    "  method shown(Variant) As Boolean id 9\n"
    "class Shapes id -\n"
    "  method item(String) As Shape id 10 default\n"
    "constant Shapes As Shapes = 1\n"
    "function AllShapes() As Shapes id 11\n"
    "procedure Trace(Integer, Optional Long, Optional Double, Optional String, "
    "Optional Boolean, Optional Variant) id 12\n"
    "procedure Beep() id 13\n";

// Both kinds of instance take extensions, although a scratch instance refuses runs.
TEST(BasDesc, EveryKindBuiltAddedDumpedRemoved) {
  for (int32_t kind : {BAS_KIND_MAIN, BAS_KIND_SCRATCH}) {
    Instance inst(kind);
    ASSERT_NE(inst.h, 0u);
    const BasHandle d = bas_desc_new();
    define_all(d);
    // The check leaves the description usable; it is the finish below that uses it up.
    EXPECT_EQ(bas_desc_check(d), BAS_DESC_OK);
    Block b;
    ASSERT_NE(finish(d, &b), 0);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(memcmp(b.data, "KXBD", 4), 0);
    ASSERT_EQ(bas_extension_add(inst.h, "Shapes ext", b.data, nullptr), BAS_EXT_OK);
    EXPECT_EQ(dump(inst.h), kAllListing);

    // The compiler's lookups see the same definitions, names without case.
    const BasExt* ext = nullptr;
    const BasDef* cls = bas_find_class(bas_instance_of(inst.h), "SHAPE", &ext);
    ASSERT_NE(cls, nullptr);
    // A member is looked up by the position of its class among the extension's definitions, so cls
    // and ext must come from the same bas_find_class call.
    const BasDef* m = bas_find_member(ext, static_cast<uint16_t>(cls - ext->defs.items), "Move");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, 7);
    // The name "item" exists, but in Shapes: the search must not run on into the next class.
    EXPECT_EQ(bas_find_member(ext, static_cast<uint16_t>(cls - ext->defs.items), "item"), nullptr);
    EXPECT_NE(bas_find_global(bas_instance_of(inst.h), "allshapes", nullptr), nullptr);

    EXPECT_EQ(bas_extension_remove(inst.h, "Shapes ext"), BAS_EXT_OK);
    EXPECT_EQ(dump(inst.h), "");
    EXPECT_EQ(bas_extension_remove(inst.h, "Shapes ext"), BAS_EXT_NOT_FOUND);
  }
}

// One table row: define makes the faulty calls on a fresh description, fault is the code the check
// must give, and what names the row in a failure message.
struct Refused {
  const char* what;
  std::function<void(BasHandle)> define;
  int32_t fault;
};

// Every row must be refused with its own code and yield no block; the end of the test takes the
// limits from the accepted side.
TEST(BasDesc, RefusedFinishes) {
  // The two lengths on either side of the name limit: 80 characters pass, 81 do not.
  const std::string n80(80, 'a'), n81(81, 'a');
  // The first entry is valid, so the bad type is found only if the check goes past it.
  const int32_t bad_arg[] = {BAS_T_INTEGER, 4};
  const int32_t obj_arg[] = {BAS_T_OBJECT};
  const int32_t trailing[] = {BAS_T_INTEGER, BAS_T_INTEGER};
  // Opens a class first, so that a faulty member is refused for its own fault and not with
  // BAS_DESC_NO_OPEN_CLASS.
  auto cls = [](BasHandle d) { bas_def_class(d, "C", 1, 0); };
  const std::vector<Refused> cases = {
      {"digit first", [](BasHandle d) { bas_def_constant(d, "1A", BAS_T_INTEGER, nullptr, 0); },
       BAS_DESC_BAD_NAME},
      {"blank inside", [](BasHandle d) { bas_def_class(d, "A B", 1, 0); }, BAS_DESC_BAD_NAME},
      {"empty", [](BasHandle d) { bas_def_procedure(d, 0, "", 1, 0, 0, 0, nullptr); },
       BAS_DESC_BAD_NAME},
      {"null", [](BasHandle d) { bas_def_class(d, nullptr, 1, 0); }, BAS_DESC_BAD_NAME},
      {"81 characters",
       [&](BasHandle d) { bas_def_constant(d, n81.c_str(), BAS_T_INTEGER, nullptr, 0); },
       BAS_DESC_BAD_NAME},
      {"type 4", [](BasHandle d) { bas_def_constant(d, "A", 4, nullptr, 0); }, BAS_DESC_BAD_TYPE},
      {"type 0 property",
       [&](BasHandle d) { cls(d); bas_def_property(d, 0, "p", 1, 2, 0, nullptr); },
       BAS_DESC_BAD_TYPE},
      {"text constant", [](BasHandle d) { bas_def_constant(d, "A", BAS_T_STRING, nullptr, 0); },
       BAS_DESC_BAD_TYPE},
      {"argument type 4",
       [&](BasHandle d) { bas_def_procedure(d, 0, "P", 1, 2, 2, 2, bad_arg); },
       BAS_DESC_BAD_TYPE},
      {"object argument",
       [&](BasHandle d) { bas_def_procedure(d, 0, "P", 1, 1, 1, 1, obj_arg); },
       BAS_DESC_BAD_TYPE},
      {"unknown class",
       [](BasHandle d) { bas_def_function(d, 0, "F", 1, BAS_T_OBJECT, "C", 0, 0, 0, nullptr); },
       BAS_DESC_NO_CLASS},
      {"class defined later",
       [&](BasHandle d) {
         // The class is looked up when the constant is defined, so adding it afterwards does not
         // clear the fault.
         bas_def_constant(d, "K", BAS_T_OBJECT, "C", 1);
         cls(d);
       },
       BAS_DESC_NO_CLASS},
      {"object without class",
       [&](BasHandle d) { cls(d); bas_def_property(d, 0, "p", 1, 2, BAS_T_OBJECT, nullptr); },
       BAS_DESC_NO_CLASS},
      {"min above max",
       [&](BasHandle d) { bas_def_procedure(d, 0, "P", 1, 2, 1, 2, trailing); },
       BAS_DESC_BAD_COUNT},
      {"max 9", [](BasHandle d) { bas_def_procedure(d, 0, "P", 1, 0, 9, 9, kTypes); },
       BAS_DESC_BAD_COUNT},
      {"fewer types than max",
       [&](BasHandle d) { bas_def_procedure(d, 0, "P", 1, 0, 2, 1, trailing); },
       BAS_DESC_BAD_COUNT},
      {"type past max",
       [&](BasHandle d) { bas_def_procedure(d, 0, "P", 1, 1, 1, 2, trailing); },
       BAS_DESC_BAD_COUNT},
      {"property before any class",
       [](BasHandle d) { bas_def_property(d, 0, "p", 1, 2, BAS_T_LONG, nullptr); },
       BAS_DESC_NO_OPEN_CLASS},
      {"method before any class",
       [](BasHandle d) { bas_def_method(d, 0, "m", 1, 0, 0, 0, nullptr); },
       BAS_DESC_NO_OPEN_CLASS},
      {"duplicate member",
       [&](BasHandle d) {
         cls(d);
         bas_def_property(d, 0, "p", 1, 2, BAS_T_LONG, nullptr);
         // "P" meets "p": member names are compared without case, and properties and methods share
         // one set of names.
         bas_def_method(d, 0, "P", 3, 0, 0, 0, nullptr);
       },
       BAS_DESC_DUPLICATE},
      {"second default member",
       [&](BasHandle d) {
         cls(d);
         bas_def_property(d, BAS_FLAG_DEFAULT, "p", 1, 2, BAS_T_LONG, nullptr);
         // The names differ; the clash is the second BAS_FLAG_DEFAULT within one class.
         bas_def_property(d, BAS_FLAG_DEFAULT, "q", 3, 4, BAS_T_LONG, nullptr);
       },
       BAS_DESC_DUPLICATE},
      {"duplicate class",
       [&](BasHandle d) { cls(d); bas_def_class(d, "c", 2, 0); }, BAS_DESC_DUPLICATE},
      {"function named as a constant",
       [](BasHandle d) {
         bas_def_constant(d, "A", BAS_T_INTEGER, nullptr, 1);
         // The duplicate rule reaches across kinds of global definitions, again without case.
         bas_def_function(d, 0, "a", 1, BAS_T_LONG, nullptr, 0, 0, 0, nullptr);
       },
       BAS_DESC_DUPLICATE},
      {"constant with another value",
       [](BasHandle d) {
         bas_def_constant(d, "A", BAS_T_INTEGER, nullptr, 1);
         bas_def_constant(d, "A", BAS_T_INTEGER, nullptr, 2);
       },
       BAS_DESC_CONSTANT_CLASH},
      {"constant with another type",
       [](BasHandle d) {
         bas_def_constant(d, "A", BAS_T_INTEGER, nullptr, 1);
         // The value is the same, 1, so the type alone makes the clash.
         bas_def_constant(d, "A", BAS_T_LONG, nullptr, 1);
       },
       BAS_DESC_CONSTANT_CLASH},
      {"Integer past 16 bits",
       [](BasHandle d) { bas_def_constant(d, "A", BAS_T_INTEGER, nullptr, 32768); },
       BAS_DESC_BAD_VALUE},
      {"default function",
       [](BasHandle d) {
         // The default flag belongs to class members; on a global function it counts as a bad
         // value.
         bas_def_function(d, BAS_FLAG_DEFAULT, "F", 1, BAS_T_LONG, nullptr, 0, 0, 0, nullptr);
       },
       BAS_DESC_BAD_VALUE},
      {"unknown flag",
       [&](BasHandle d) { cls(d); bas_def_method(d, 0x10, "m", 1, 0, 0, 0, nullptr); },
       BAS_DESC_BAD_VALUE},
      {"id past 16 bits",
       [&](BasHandle d) { cls(d); bas_def_method(d, 0, "m", 0x10000, 0, 0, 0, nullptr); },
       BAS_DESC_BAD_VALUE},
      {"property without get id",
       [&](BasHandle d) { cls(d); bas_def_property(d, 0, "p", 1, BAS_NO_ID, BAS_T_LONG, nullptr); },
       BAS_DESC_BAD_VALUE},
  };
  for (const Refused& c : cases) {
    // Each row needs its own description, because the first fault sticks and the finish consumes
    // the handle.
    const BasHandle d = bas_desc_new();
    c.define(d);
    // Later definitions are refused too: the first fault stays.
    EXPECT_EQ(bas_def_class(d, "Later", 99, 0), 0) << c.what;
    EXPECT_EQ(bas_desc_check(d), c.fault) << c.what;
    Block b;
    // A marker that is not null, so the null seen below must have been written by the finish.
    // Without that write the destructor of b would hand address 1 to bas_block_free.
    b.data = reinterpret_cast<void*>(1);
    EXPECT_EQ(finish(d, &b), 0) << c.what;
    EXPECT_EQ(b.data, nullptr) << c.what;
  }

  // The edges on the accepted side.
  const BasHandle d = bas_desc_new();
  EXPECT_EQ(bas_def_constant(d, n80.c_str(), BAS_T_INTEGER, nullptr, 32767), 1);
  EXPECT_EQ(bas_def_class(d, "A", 1, 0), 1);
  EXPECT_EQ(bas_def_constant(d, "A", BAS_T_OBJECT, "A", 1), 1);  // a class's name
  // With a maximum of 8 the closing zeros of kTypes fall inside the range and are judged as types.
  EXPECT_EQ(bas_def_method(d, 0, "m", 0, 0, 8, 8, kTypes), 0);   // 8 types, not all valid
  EXPECT_EQ(bas_desc_check(d), BAS_DESC_BAD_TYPE);
  Block b;
  EXPECT_EQ(finish(d, &b), 0);
  const int32_t eight[] = {2, 2, 2, 2, 2, 2, 2, 2};
  const BasHandle e = bas_desc_new();
  EXPECT_EQ(bas_def_class(e, "A", 1, 0), 1);
  EXPECT_EQ(bas_def_method(e, 0, "m", 0, 0, 8, 8, eight), 1);
  EXPECT_EQ(bas_def_class(e, "B", 2, 0), 1);
  // All eight arguments are required here and all eight optional in class A, so both ends of the
  // minimum are tried.
  EXPECT_EQ(bas_def_method(e, 0, "m", 1, 8, 8, 8, eight), 1);  // same name, other class
  // b can be used again because the refused finish above left it null.
  EXPECT_NE(finish(e, &b), 0);
}

// Handles of instances and descriptions share the type BasHandle, so each call has to tell them
// apart itself. Each loop tries 0 and a live handle of the other sort.
TEST(BasDesc, WrongHandlesAreRefused) {
  Instance inst;
  const BasHandle d = bas_desc_new();
  for (BasHandle h : {BasHandle{0}, inst.h}) {
    EXPECT_EQ(bas_def_class(h, "A", 1, 0), 0);
    EXPECT_EQ(bas_def_constant(h, "A", BAS_T_INTEGER, nullptr, 0), 0);
    EXPECT_EQ(bas_desc_check(h), -1);
    void* block = nullptr;
    EXPECT_EQ(bas_desc_finish(h, &block, nullptr), 0);
  }
  for (BasHandle h : {BasHandle{0}, d}) {
    EXPECT_EQ(bas_control(h, BAS_CTL_BUDGET, 100, nullptr), 0);
    // The block is null as well, but the handle is judged first: on a real instance a null block
    // gives BAS_EXT_BAD_BLOCK.
    EXPECT_EQ(bas_extension_add(h, "x", nullptr, nullptr), BAS_EXT_HANDLE);
    EXPECT_EQ(bas_extension_remove(h, "x"), BAS_EXT_HANDLE);
    EXPECT_EQ(bas_extension_dump(h, nullptr, 0), -1);
    // With d this must also leave the description intact, which the check after the loop shows.
    EXPECT_EQ(bas_instance_destroy(h), -1);
  }
  // A block free leaves what is not an engine block alone.
  char text[] = "not a block";
  bas_block_free(text);
  EXPECT_STREQ(text, "not a block");
  EXPECT_EQ(bas_desc_check(d), BAS_DESC_OK);
  EXPECT_EQ(bas_desc_finish(d, nullptr, nullptr), 0);  // released all the same
}

TEST(BasDesc, AdditionChecksNamesAndBlocks) {
  Instance inst;
  const BasHandle d = bas_desc_new();
  define_all(d);
  Block b;
  ASSERT_NE(finish(d, &b), 0);
  // Points into the block b owns, so b must outlive every use of it.
  const auto* bytes = static_cast<const uint8_t*>(b.data);

  EXPECT_EQ(bas_extension_add(inst.h, "", b.data, nullptr), BAS_EXT_BAD_NAME);
  EXPECT_EQ(bas_extension_add(inst.h, nullptr, b.data, nullptr), BAS_EXT_BAD_NAME);
  EXPECT_EQ(bas_extension_add(inst.h, std::string(256, 'x').c_str(), b.data, nullptr),
            BAS_EXT_BAD_NAME);
  EXPECT_EQ(bas_extension_add(inst.h, "e", nullptr, nullptr), BAS_EXT_BAD_BLOCK);
  // Every cut block is refused.
  for (uint32_t n = 0; n < b.size; ++n)
    EXPECT_EQ(bas_extension_add_sized(inst.h, "e", bytes, n, nullptr), BAS_EXT_BAD_BLOCK) << n;
  // Every single-byte change is refused, or is another well-formed block.
  std::vector<uint8_t> copy(bytes, bytes + b.size);
  for (uint32_t i = 0; i < b.size; ++i) {
    // Flips two bits, and the same XOR at the end of the loop restores the byte. As an example,
    // 'K' (0x4B) becomes 'j' (0x6A): a letter changes into another letter, not just its case.
    copy[i] ^= 0x21;
    const int32_t rc = bas_extension_add_sized(inst.h, "e", copy.data(), copy.size(), nullptr);
    if (rc == BAS_EXT_OK) {
      // The first 16 bytes are the header, where no change may be accepted; a change in a later
      // byte, such as a letter of a name, can still give a valid block.
      EXPECT_GE(i, 16u) << "header byte " << i;
      // Frees the name "e" for the next round, which would otherwise be answered BAS_EXT_EXISTS.
      EXPECT_EQ(bas_extension_remove(inst.h, "e"), BAS_EXT_OK);
    } else {
      EXPECT_EQ(rc, BAS_EXT_BAD_BLOCK) << i;
    }
    copy[i] ^= 0x21;
  }
  EXPECT_EQ(dump(inst.h), "");

  // One name once per instance; names of classes and globals once.
  ASSERT_EQ(bas_extension_add(inst.h, "Shapes ext", b.data, nullptr), BAS_EXT_OK);
  // The definitions clash as well, but the extension name is judged first; under another name the
  // same block gives BAS_EXT_CLASH.
  EXPECT_EQ(bas_extension_add(inst.h, "Shapes ext", b.data, nullptr), BAS_EXT_EXISTS);
  EXPECT_EQ(bas_extension_add(inst.h, "Other", b.data, nullptr), BAS_EXT_CLASH);
  // Builds a small block with def and tries it under the name "Other" beside the extension already
  // there. An accepted one is removed again, so the calls do not influence each other.
  const auto add_one = [&](const std::function<void(BasHandle)>& def) {
    const BasHandle o = bas_desc_new();
    def(o);
    Block ob;
    EXPECT_NE(finish(o, &ob), 0);
    const int32_t rc = bas_extension_add(inst.h, "Other", ob.data, nullptr);
    if (rc == BAS_EXT_OK) bas_extension_remove(inst.h, "Other");
    return rc;
  };
  EXPECT_EQ(add_one([](BasHandle o) { bas_def_class(o, "SHAPE", 5, 0); }), BAS_EXT_CLASH);
  // A procedure meets the constant Big: the clash depends on the name alone, not on the kind.
  EXPECT_EQ(add_one([](BasHandle o) { bas_def_procedure(o, 0, "big", 5, 0, 0, 0, nullptr); }),
            BAS_EXT_CLASH);
  // The member name and its id 3 both occur in Shape already; members only have to differ within
  // their own class.
  EXPECT_EQ(add_one([](BasHandle o) {
              bas_def_class(o, "Circle", 5, 0);
              bas_def_property(o, 0, "name", BAS_NO_ID, 3, BAS_T_STRING, nullptr);
            }),
            BAS_EXT_OK);
  // Neither the refused additions nor the one taken back may leave a trace.
  EXPECT_EQ(dump(inst.h), kAllListing);
}

// The answer is the full length whatever the buffer size, so a caller can see that the text was
// cut. A buffer of 10 receives nine characters and the terminator, here "extension".
TEST(BasDesc, DumpIntoShortBuffers) {
  Instance inst;
  const BasHandle d = bas_desc_new();
  define_all(d);
  Block b;
  ASSERT_NE(finish(d, &b), 0);
  ASSERT_EQ(bas_extension_add(inst.h, "Shapes ext", b.data, nullptr), BAS_EXT_OK);
  const std::string all = kAllListing;
  // The last size is one short of what the text and its terminator need, so just the final newline
  // is lost.
  for (int32_t size : {1, 2, 10, static_cast<int32_t>(all.size())}) {
    // Filled with '#' so that a missing terminator makes the text read back too long.
    std::string buf(static_cast<size_t>(size), '#');
    EXPECT_EQ(bas_extension_dump(inst.h, buf.data(), size), static_cast<int32_t>(all.size()));
    EXPECT_EQ(std::string(buf.c_str()), all.substr(0, static_cast<size_t>(size - 1))) << size;
  }
}

}  // namespace
