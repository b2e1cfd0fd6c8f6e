// Builder of drawing files (see drwbuild.h).
#include "graphics/drwbuild/drwbuild.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "graphics/drwfile.h"
#include "graphics/drwio.h"
#include "graphics/gobjtvo.h"
#include "graphics/grlists.h"

namespace {

// Zeroes the whole field, then copies at most GR_NAME_LEN bytes. A text that long or longer fills
// the field with no closing zero, so code that reads a name must stop at GR_NAME_LEN. Null text
// leaves the field all zero.
void set_name(char field[GR_NAME_LEN], const char* text) {
  std::memset(field, 0, GR_NAME_LEN);
  if (text) std::memcpy(field, text, strnlen(text, GR_NAME_LEN));
}

}  // namespace

// ---- Through the API.

DrwDrawing* dbuild_new(int width, int height, uint32_t file_id, const char* title) {
  // The zero fill matters on the failure path below: dbuild_free then finds an empty object list.
  DrwDrawing* d = static_cast<DrwDrawing*>(gr_alloc_zero(sizeof(DrwDrawing)));
  if (!d) return nullptr;
  d->mode = 1;
  d->version = 0x207;
  d->last_number = 1000;
  d->view_word = 16;
  d->width = width;
  d->height = height;
  d->file_id = file_id;
  if (title && title[0]) {
    // At most 16 bytes are copied into 42 zeroed ones, so the stored title is always terminated.
    // If this allocation fails the drawing is still built, with a null title.
    d->title = static_cast<char*>(gr_alloc_zero(42));
    if (d->title) std::memcpy(d->title, title, strnlen(title, 16));
  }
  DrwObject* root = dbuild_object(d, "ROOT", "", GrRect{0, 0, width, height});
  if (!root || gobj_set_palette(root, drw_default_palette, DRW_DEFAULT_COLOURS) != 0) {
    // The root is not linked into the drawing yet, so dbuild_free would not reach it. It goes
    // first because gobj_free still needs the drawing.
    if (root) gobj_free(d, root);
    dbuild_free(d);
    return nullptr;
  }
  DrwRootRecord* r = gobj_rec<DrwRootRecord>(root);
  r->width = width;
  r->height = height;
  dbuild_top(d, root);
  return d;
}

// Empties the drawing from the head of its list, then zeroes the record. The mode, version and
// size set by dbuild_new are lost too, so they must be set again before the record is reused. The
// zeroed pointers make a second call find nothing to release.
void dbuild_clear(DrwDrawing* d) {
  if (!d) return;
  while (DrwObject* o = d->first) {
    // Unlinking moves d->first on to the next object before this one is released; the loop relies
    // on that to end.
    gobj_unlink(&d->first, o);
    gobj_free(d, o);
  }
  gr_free(d->title);
  gr_index_free(d);
  std::memset(d, 0, sizeof *d);
}

void dbuild_free(DrwDrawing* d) {
  if (!d) return;
  dbuild_clear(d);
  gr_free(d);
}

// The new object is in no list. It belongs to the caller until it goes to dbuild_top, dbuild_child
// or gobj_add_member, and on an error before that the caller frees it with gobj_free. The
// identifier is stored in both ident and name.
DrwObject* dbuild_object(DrwDrawing* d, const char* type, const char* ident, GrRect rect) {
  DrwObject* o = gobj_create(d, type);
  if (!o) return nullptr;
  set_name(o->ident, ident);
  set_name(o->name, ident);
  o->rect = rect;
  return o;
}

// Follows the links by address, so an empty list needs no special case: tail then still points at
// d->first and last stays null. The object must not be null or linked elsewhere, since its three
// links are overwritten. Each call walks the whole list, so adding n objects takes time in the
// order of n squared.
void dbuild_top(DrwDrawing* d, DrwObject* o) {
  DrwObject** tail = &d->first;
  DrwObject* last = nullptr;
  while (*tail) {
    last = *tail;
    tail = &last->next;
  }
  o->prev = last;
  o->next = nullptr;
  o->parent = nullptr;
  *tail = o;
  // Adds one for the object itself, however many members or children it carries.
  d->object_count++;
}

// A null child is ignored, so the result of a builder can be passed in unchecked. The parent has
// to exist.
void dbuild_child(DrwObject* parent, DrwObject* child) {
  if (!child) return;
  gobj_append_child(parent, child);
  parent->flags |= 0x10;
  // As a reader derives it: these types mark the object they animate.
  const int code = gobj_code(child);
  if (code == OBJ_MESSAGE || code == OBJ_TINPUT || code == OBJ_CHART) parent->flags |= 4;
}

DrwObject* dbuild_box(DrwDrawing* d, const char* ident, GrRect r) {
  DrwObject* o = dbuild_object(d, "BOX", ident, r);
  if (!o) return nullptr;
  DrwBoxRecord* b = gobj_rec<DrwBoxRecord>(o);
  // Corners 0 and 1 are the ends of one diagonal, 2 and 3 those of the other. For the rectangle
  // 10, 20, 110, 70 they are (10,20), (110,70), (110,20) and (10,70).
  b->corner[0] = GrPoint{r.x1, r.y1};
  b->corner[1] = GrPoint{r.x2, r.y2};
  b->corner[2] = GrPoint{r.x2, r.y1};
  b->corner[3] = GrPoint{r.x1, r.y2};
  return o;
}

DrwObject* dbuild_ellipse(DrwDrawing* d, const char* ident, GrPoint c, int rx, int ry) {
  // The rectangle is the bounding box: centre (100,40) with both radii 20 gives 80, 20, 120, 60.
  DrwObject* o = dbuild_object(d, "ELLIPSE", ident, GrRect{c.x - rx, c.y - ry, c.x + rx, c.y + ry});
  if (!o) return nullptr;
  DrwEllipseRecord* e = gobj_rec<DrwEllipseRecord>(o);
  e->centre = c;
  e->rx = rx;
  e->ry = ry;
  // The angle is held times 65536, so a full turn is 360 * 65536 = 23592960. DrwEncoder::ellipse
  // writes the same value.
  e->end = 360 << 16;
  // The reset values repeat the centre and radii, so a change to one set here needs the same
  // change in the other.
  e->reset[0] = c.x;
  e->reset[1] = c.y;
  e->reset[2] = rx;
  e->reset[3] = ry;
  return o;
}

DrwObject* dbuild_polygon(DrwDrawing* d, const char* ident, const GrPoint* points, int count) {
  GrRect r{0, 0, 0, 0};
  for (int i = 0; i < count; ++i) {
    // The first point sets all four sides, so the zeros r starts with never count as a point. The
    // five points of the star in dbuild_every_shape give 100, 10, 170, 140; a count of 0 leaves
    // the rectangle at zero.
    if (i == 0 || points[i].x < r.x1) r.x1 = points[i].x;
    if (i == 0 || points[i].y < r.y1) r.y1 = points[i].y;
    if (i == 0 || points[i].x > r.x2) r.x2 = points[i].x;
    if (i == 0 || points[i].y > r.y2) r.y2 = points[i].y;
  }
  DrwObject* o = dbuild_object(d, "POLYGON", ident, r);
  if (o && gobj_set_polygon_points(o, points, count) != 0) {
    // Nothing links the object yet, so it has to be released here.
    gobj_free(d, o);
    return nullptr;
  }
  return o;
}

DrwObject* dbuild_line(DrwDrawing* d, const char* ident, GrPoint from, GrPoint to) {
  // The end points go into the rectangle in the order given, without sorting, so x1 is greater
  // than x2 for a line drawn from right to left.
  DrwObject* o = dbuild_object(d, "LINE", ident, GrRect{from.x, from.y, to.x, to.y});
  if (o) *gobj_rec<DrwLineRecord>(o) = DrwLineRecord{from, to};
  return o;
}

DrwObject* dbuild_parabola(DrwDrawing* d, const char* ident, GrPoint a, GrPoint control, GrPoint b) {
  // Only the end points form the rectangle; the control point is left out. The "Arc" of
  // dbuild_every_shape, with its control point at y = -30, gets 0, 0, 50, 0.
  DrwObject* o = dbuild_object(d, "PARABOLA", ident, GrRect{a.x, a.y, b.x, b.y});
  if (o) *gobj_rec<DrwParabolaRecord>(o) = DrwParabolaRecord{{a, control, b}};
  return o;
}

DrwObject* dbuild_text(DrwDrawing* d, const char* ident, GrPoint anchor, const char* text) {
  // Unlike the identifier, the text must not be null, because its length is taken at once.
  const int n = static_cast<int>(std::strlen(text));
  // The rectangle assumes cells of 8 by 16, the same width and height the record gets below. "Tank
  // farm" has 9 characters, so at (10,560) it spans 10, 560, 82, 576.
  DrwObject* o = dbuild_object(d, "TEXT", ident, GrRect{anchor.x, anchor.y, anchor.x + 8 * n, anchor.y + 16});
  if (!o) return nullptr;
  DrwTextRecord* t = gobj_rec<DrwTextRecord>(o);
  t->anchor[0] = anchor.x;
  t->anchor[1] = anchor.y;
  t->height = 16;
  t->width = 8;
  if (o->line[0] == 0) t->text_flags |= TEXT_NO_FRAME;  // as a reader derives it
  if (gobj_set_text(o, text, n) != 0) {
    gobj_free(d, o);
    return nullptr;
  }
  return o;
}

DrwObject* dbuild_composite(DrwDrawing* d, const char* ident) {
  // The rectangle starts at zero; dbuild_template and dbuild_sample store one themselves after
  // adding the members.
  return dbuild_object(d, "COMPOSITE", ident, GrRect{0, 0, 0, 0});
}

DrwObject* dbuild_legend(DrwDrawing* d, const char* ident, GrRect r) {
  DrwObject* o = dbuild_object(d, "LEGEND", ident, r);
  if (o) gobj_rec<DrwLegendRecord>(o)->rect = r;
  return o;
}

DrwObject* dbuild_tvo(DrwDrawing* d, const char* template_name, const char* const* triples, int count) {
  DrwObject* o = dbuild_object(d, "TVO", nullptr, GrRect{0, 0, 0, 0});
  if (!o) return nullptr;
  // The value lives on the stack, so it is valid only during the call. The cast is needed because
  // AttrValue holds a non-const pointer.
  AttrValue v{TVO_ATTR_TEMPLATE_NAME, 0, const_cast<char*>(template_name)};
  gobj_send(d, o, OBJ_MSG_SET_BY_ID, reinterpret_cast<intptr_t>(&v));
  // The triples lie flat in one array, so it must hold 3 * count strings. With kPump and a count
  // of 2, SPEED starts at index 0 and UNIT at index 3.
  for (int i = 0; i < count; ++i) tvo_add_full(o, triples[3 * i], triples[3 * i + 1], triples[3 * i + 2], 0);
  return o;
}

DrwDrawing* dbuild_template() {
  DrwDrawing* d = dbuild_new(640, 480, 9, "template");
  if (!d) return nullptr;
  static const char* const kPump[] = {"SPEED", "pump speed", "1450", "UNIT", "speed unit", "rpm"};
  static const char* const kMotor[] = {"POWER", "motor power", "7.5"};
  DrwObject* pump = dbuild_composite(d, "Pump");
  DrwObject* motor = dbuild_composite(d, "Motor");
  gobj_add_member(motor, dbuild_box(d, "Casing", GrRect{20, 20, 60, 60}));
  dbuild_child(motor, dbuild_tvo(d, "MOTOR", kMotor, 1));
  // Motor joins Pump with its own TVO already attached, and Pump gets its TVO below, so both lists
  // are in place when the merge runs on Pump.
  gobj_add_member(pump, motor);
  gobj_add_member(pump, dbuild_ellipse(d, "Rotor", GrPoint{100, 40}, 20, 20));
  dbuild_child(pump, dbuild_tvo(d, "PUMP", kPump, 2));
  // Covers both members: the casing 20, 20, 60, 60 of Motor and the rotor 80, 20, 120, 60.
  pump->rect = GrRect{20, 20, 120, 60};
  // As an editor holds a template: every variable in the root's list.
  tvo_merge_templates(pump);
  dbuild_top(d, pump);
  dbuild_top(d, dbuild_box(d, "Plain", GrRect{200, 200, 240, 240}));
  return d;
}

DrwDrawing* dbuild_sample(int objects) {
  DrwDrawing* d = dbuild_new(1024, 768, 7, "sample");
  if (!d) return nullptr;
  char id[GR_NAME_LEN + 1];
  // The division rounds down: 12 objects give 2 composites, or 10 objects besides the ROOT, and
  // fewer than 5 give the ROOT alone.
  for (int i = 0; i < objects / 5; ++i) {
    // Lays the composites out in rows of 50 at a pitch of 20, which fills 1000 of the 1024 units
    // of width. Number 73 lands at x = 460, y = 20.
    const int x = (i % 50) * 20, y = (i / 50) * 20;
    // Numbering goes on from the last_number of 1000 that dbuild_new stores, so the first
    // composite is "#1001".
    std::snprintf(id, sizeof id, "#%d", 1001 + i);
    DrwObject* c = dbuild_composite(d, id);
    // When memory runs out the loop stops and the drawing is returned with the composites made so
    // far, so a caller that needs an exact number must count them.
    if (!c) break;
    const GrPoint tri[3] = {{x, y}, {x + 9, y}, {x + 4, y + 9}};
    DrwObject* members[4] = {dbuild_box(d, "box", GrRect{x, y, x + 10, y + 10}),
                             dbuild_text(d, "label", GrPoint{x, y + 12}, "value"),
                             dbuild_polygon(d, "mark", tri, 3),
                             dbuild_ellipse(d, "lamp", GrPoint{x + 5, y + 5}, 4, 3)};
    for (DrwObject* m : members)
      if (m) gobj_add_member(c, m);
    // The height reaches from the top of the box to the bottom of the label, 12 + 16 = 28; the
    // width is that of the box.
    c->rect = GrRect{x, y, x + 10, y + 28};
    dbuild_top(d, c);
  }
  return d;
}

DrwDrawing* dbuild_every_shape() {
  DrwDrawing* d = dbuild_new(800, 600, 42, "every shape");
  if (!d) return nullptr;
  const GrPoint star[5] = {{100, 10}, {120, 60}, {170, 60}, {130, 90}, {150, 140}};
  DrwObject* box = dbuild_box(d, "Lamp", GrRect{10, 20, 110, 70});
  DrwObject* line = dbuild_line(d, "Wire", GrPoint{0, 0}, GrPoint{50, 80});
  dbuild_child(box, line);
  // The parabola hangs under the line, which already hangs under the box, so generic children are
  // nested two deep.
  dbuild_child(line, dbuild_parabola(d, "Arc", GrPoint{0, 0}, GrPoint{25, -30}, GrPoint{50, 0}));
  dbuild_top(d, box);
  DrwObject* outer = dbuild_composite(d, "Panel");
  gobj_add_member(outer, dbuild_box(d, "Frame", GrRect{200, 200, 400, 300}));
  DrwObject* inner = dbuild_composite(d, "Gauge");
  gobj_add_member(inner, dbuild_ellipse(d, "Dial", GrPoint{300, 250}, 40, 30));
  gobj_add_member(inner, dbuild_text(d, "Caption", GrPoint{270, 290}, "Pressure \"bar\""));
  // The inner composite joins the outer one complete with its members; only the outer one enters
  // the top-level list.
  gobj_add_member(outer, inner);
  dbuild_top(d, outer);
  dbuild_top(d, dbuild_polygon(d, "Star", star, 5));
  dbuild_top(d, dbuild_line(d, "Rule", GrPoint{0, 500}, GrPoint{800, 500}));
  dbuild_top(d, dbuild_parabola(d, "Curve", GrPoint{10, 400}, GrPoint{60, 350}, GrPoint{110, 400}));
  dbuild_top(d, dbuild_legend(d, "Scale", GrRect{600, 100, 650, 400}));
  dbuild_top(d, dbuild_text(d, "Title", GrPoint{10, 560}, "Tank farm"));
  return d;
}

// ---- Dynamic objects.

void dbuild_attr(DrwDrawing* d, DrwObject* o, int id, const char* text) {
  // The id is narrowed to 16 bits, so it has to fit in an int16_t.
  AttrValue v{static_cast<int16_t>(id), 0, const_cast<char*>(text)};
  gobj_set_entry_attr(d, o, &v);
}

DrwDrawing* dbuild_every_type() {
  DrwDrawing* d = dbuild_every_shape();
  if (!d) return nullptr;
  DrwObject* tank = dbuild_box(d, "Tank", GrRect{300, 20, 360, 120});
  dbuild_top(d, tank);
  // Creates a child without identifier or rectangle and attaches it at once. The pointer returned
  // is for setting attributes only, as the parent's list now holds the object.
  auto add = [&](DrwObject* parent, const char* type) {
    DrwObject* o = dbuild_object(d, type, nullptr, GrRect{0, 0, 0, 0});
    if (o) dbuild_child(parent, o);
    return o;
  };
  DrwObject* paint = add(tank, "PAINT");
  dbuild_attr(d, paint, 0x548, "LEVEL");
  dbuild_attr(d, paint, 0x76B, "ALARM");
  dbuild_attr(d, paint, 0x70B, "4");
  dbuild_attr(d, paint, 0x72B, "48");
  dbuild_attr(d, paint, 0x74B, "1");
  DrwObject* bar = add(tank, "BAR");
  dbuild_attr(d, bar, 0x548, "TEMP[1]");
  dbuild_attr(d, bar, 0x5E8, "100");
  dbuild_attr(d, bar, 0x566, "3");
  dbuild_attr(d, add(tank, "MESSAGE"), 0x548, "GREETING");
  DrwObject* symbol = add(tank, "SYMBOL");
  dbuild_attr(d, symbol, 0x548, "STATE");
  dbuild_attr(d, symbol, 0x768, "1");
  dbuild_attr(d, symbol, 0x788, "valve_open");
  DrwObject* input = add(tank, "TINPUT");
  dbuild_attr(d, input, 0x548, "SETPOINT");
  dbuild_attr(d, input, 0x5E6, "0");
  dbuild_attr(d, input, 0x7E6, "Enter the set point");
  dbuild_attr(d, add(tank, "SINPUT"), 0x548, "BUTTON");
  DrwObject* chart = add(tank, "CHART");
  dbuild_attr(d, chart, 0x640, "TREND");
  dbuild_attr(d, chart, 0x65D, "2");
  dbuild_attr(d, chart, 0x647, "1");
  // The pen is attached to the chart and not to the tank, so the chart gets flag 0x10 as well.
  DrwObject* pen = add(chart, "PEN");
  dbuild_attr(d, pen, 0x548, "PV");
  dbuild_attr(d, pen, 0x661, "Pen");
  dbuild_attr(d, pen, 0x768, "50");
  dbuild_attr(d, pen, 0x708, "4");
  dbuild_attr(d, add(tank, "RTGBEEP"), 0x548, "HORN");
  dbuild_attr(d, add(tank, "RTGPRINT"), 0x548, "PRINT");
  DrwObject* tvr = add(tank, "TVR");
  dbuild_attr(d, tvr, 0x7C6, "0");
  dbuild_attr(d, tvr, 0x7CA, "PUMP.STATE");
  DrwObject* table = add(tank, "CTOBJ");
  dbuild_attr(d, table, 0x898, "5");
  // This id is sent straight to the object as a message, the way dbuild_tvo sets its template
  // name, and not through dbuild_attr.
  AttrValue data{0x899, 0, const_cast<char*>("hello")};
  gobj_send(d, table, OBJ_MSG_SET_BY_ID, reinterpret_cast<intptr_t>(&data));
  // The number after each name is its length without the closing zero: 5 for "alpha", 4 for
  // "beta".
  ctobj_add_item(table, "alpha", 5, 1, "first");
  ctobj_add_item(table, "beta", 4, 2, "second");
  // The identifier "Gauge" is also that of the inner composite from dbuild_every_shape, so it is
  // not unique in this drawing.
  DrwObject* legend = dbuild_legend(d, "Gauge", GrRect{400, 20, 440, 220});
  dbuild_top(d, legend);
  DrwObject* antleg = add(legend, "ANTLEG");
  dbuild_attr(d, antleg, 0x694, "%5.1f");
  dbuild_attr(d, antleg, 0x666, "MAXTAG");
  dbuild_attr(d, antleg, 0x5E8, "100");
  return d;
}

std::string dbuild_fixture_raw_blocks() {
  DrwEncoder e(0x202);
  DencHeader h;
  h.minor = 2;
  // Counts the ROOT and the BOX; the objects under the BOX are covered by its own child count.
  h.count = 2;
  e.header(h);
  e.object("ROOT", DencCommon());
  e.root(100, 100, 0, 0, nullptr, nullptr);
  DencCommon box;
  box.ident = "Tank";
  box.flags = 0x10;
  // The 5 must equal the number of objects written after the box record: CHART, PEN, ANTLEG,
  // RTGBEEP and TVR.
  e.object("BOX", box, 5);
  const GrPoint corners[4] = {{0, 0}, {10, 10}, {10, 0}, {0, 10}};
  e.box(corners, 0);
  e.object("CHART", DencCommon());
  e.u32(1);  // head
  e.bytes(std::string(856, '\xC5').data(), 856);
  e.object("PEN", DencCommon());
  // Two filler values mark the border at offset 96 within the 1300 bytes.
  std::string pen = std::string(96, '\xA1') + std::string(1300 - 96, '\xA2');
  e.bytes(pen.data(), pen.size());
  e.object("ANTLEG", DencCommon());
  std::string antleg(372, '\0');
  // Copies the 5 characters only; the zero filling of the block ends the string.
  std::memcpy(&antleg[312], "%4.0f", 5);
  e.bytes(antleg.data(), antleg.size());
  e.object("RTGBEEP", DencCommon());
  std::string horn(54, '\0');
  std::memcpy(&horn[4], "HORN", 4);
  e.bytes(horn.data(), horn.size());
  e.object("TVR", DencCommon());
  std::string tvr(332, '\0');
  // The ten letters take bytes 322 to 331, the very end of the block, so no zero follows them.
  std::memcpy(&tvr[322], "abcdefghij", 10);
  e.bytes(tvr.data(), tvr.size());
  return e.image();
}

// ---- The byte encoder.

void DrwEncoder::u16(uint16_t v) {
  uint8_t b[2];
  drw_put_u16(b, v);
  out_.append(reinterpret_cast<char*>(b), 2);
}
void DrwEncoder::u32(uint32_t v) {
  uint8_t b[4];
  drw_put_u32(b, v);
  out_.append(reinterpret_cast<char*>(b), 4);
}
void DrwEncoder::bytes(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
void DrwEncoder::size_word(uint32_t n) {
  // The size given by the record methods covers the fixed part only. Palette entries, polygon
  // points and text characters follow it uncounted, so a change to a fixed part must change its
  // size as well.
  if (level() >= 3) u32(n);
}

// The version written comes from the header fields, while the layout of all later records follows
// the version given to the constructor. The caller has to keep the two in step.
void DrwEncoder::header(const DencHeader& h) {
  DrwHeader fields{};
  std::memcpy(fields.magic, h.magic, 4);
  fields.major = h.major;
  fields.minor = h.minor;
  fields.object_header_size = 100;
  fields.flags = h.flags;
  fields.count = h.count;
  fields.header_size = h.header_size;
  fields.width = h.width;
  fields.height = h.height;
  fields.mode = h.mode;
  fields.layout = h.layout;
  fields.file_id = h.file_id;
  if (h.title) std::memcpy(fields.title, h.title, strnlen(h.title, 16));
  uint8_t b[DRW_HEADER_SIZE];
  drw_header_encode(&fields, b);
  // The size field keeps the value asked for, even where the bytes written differ. With the sizes
  // 24 and 52, a request for 10 writes 24 bytes, 30 writes 30, and 60 writes 52 plus 8 bytes of
  // filler.
  if (h.header_size < static_cast<uint32_t>(DRW_HEADER_SIZE)) {
    // At least the fields up to the header size itself.
    bytes(b, h.header_size < static_cast<uint32_t>(DRW_HEADER_FIRST) ? DRW_HEADER_FIRST : h.header_size);
  } else {
    bytes(b, DRW_HEADER_SIZE);
    out_.append(h.header_size - DRW_HEADER_SIZE, '\x5a');
  }
}

void DrwEncoder::object(const char* type, const DencCommon& c, int children) {
  char name[GR_NAME_LEN];
  set_name(name, type);
  bytes(name, GR_NAME_LEN);
  set_name(name, c.ident);
  bytes(name, GR_NAME_LEN);
  u32(static_cast<uint32_t>(c.rect.x1));
  u32(static_cast<uint32_t>(c.rect.y1));
  u32(static_cast<uint32_t>(c.rect.x2));
  u32(static_cast<uint32_t>(c.rect.y2));
  for (uint32_t w : c.line) u32(w);
  for (uint32_t w : c.fill) u32(w);
  out_.append(12, '\0');
  u16(static_cast<uint16_t>(c.layer));
  u16(0);
  // The two forms part here. After the type name come 16 bytes of identifier, 16 of rectangle, 32
  // of line and fill, 12 zeros and two 16-bit words; 16-bit flags then make 82 bytes, while 32-bit
  // flags and a 16-byte name make 100.
  if (level() < 5) {
    u16(static_cast<uint16_t>(c.flags));
  } else {
    u32(c.flags);
    set_name(name, c.name);
    bytes(name, GR_NAME_LEN);
  }
  // Zero and -1 differ: zero writes a count word of 0, and -1 writes no word.
  if (children >= 0) u32(static_cast<uint32_t>(children));
}

void DrwEncoder::root(int32_t width, int32_t height, uint16_t flags, int16_t palette_count,
                      const uint32_t* palette, const uint8_t* extension) {
  size_word(56);
  out_.append(16, '\x11');
  u32(static_cast<uint32_t>(width));
  u32(static_cast<uint32_t>(height));
  u16(flags);
  u16(static_cast<uint16_t>(palette_count));
  out_.append(16, '\x22');
  u32(3);
  u32(4);
  out_.append(4, '\x33');
  // With a null palette the count above is still written but no entries follow. A missing
  // extension likewise leaves its flag set with no bytes behind it.
  for (int i = 0; i < palette_count && palette; ++i) u32(palette[i]);
  if ((flags & ROOT_HAS_EXTENSION) && extension) bytes(extension, ROOT_EXTENSION);
}

void DrwEncoder::box(const GrPoint corners[4], int32_t style) {
  size_word(36);
  for (int i = 0; i < 4; ++i) {
    u32(static_cast<uint32_t>(corners[i].x));
    u32(static_cast<uint32_t>(corners[i].y));
  }
  u32(static_cast<uint32_t>(style));
}

void DrwEncoder::ellipse(GrPoint c, int32_t rx, int32_t ry, int32_t rotation) {
  size_word(56);
  u32(static_cast<uint32_t>(c.x));
  u32(static_cast<uint32_t>(c.y));
  u32(static_cast<uint32_t>(rx));
  u32(static_cast<uint32_t>(ry));
  u32(0);
  u32(360u << 16);
  u32(0);
  u16(0);
  u16(0);
  out_.append(20, '\0');  // reset copies, taken from the record on reading
  u32(static_cast<uint32_t>(rotation));
}

void DrwEncoder::polygon(const GrPoint* points, int16_t count, uint16_t style) {
  size_word(4);
  // The count is written as given even when points is null, and then no coordinates follow.
  u16(static_cast<uint16_t>(count));
  u16(style);
  for (int i = 0; i < count && points; ++i) {
    u32(static_cast<uint32_t>(points[i].x));
    u32(static_cast<uint32_t>(points[i].y));
  }
}

void DrwEncoder::line(GrPoint from, GrPoint to) {
  size_word(16);
  for (GrPoint p : {from, to}) {
    u32(static_cast<uint32_t>(p.x));
    u32(static_cast<uint32_t>(p.y));
  }
}

void DrwEncoder::parabola(GrPoint a, GrPoint control, GrPoint b) {
  size_word(24);
  for (GrPoint p : {a, control, b}) {
    u32(static_cast<uint32_t>(p.x));
    u32(static_cast<uint32_t>(p.y));
  }
}

void DrwEncoder::text(GrPoint anchor, const char* text, int16_t length, uint16_t flags, uint32_t colour) {
  size_word(60);
  u32(static_cast<uint32_t>(anchor.x));
  u32(static_cast<uint32_t>(anchor.y));
  char font[32] = "Arial";
  bytes(font, sizeof font);
  u16(0);
  u16(16);
  u16(8);
  // The length is stored twice, and both copies must match the characters that follow the record.
  // A negative length is stored as its 16-bit pattern with no characters after it.
  u16(static_cast<uint16_t>(length));
  u16(static_cast<uint16_t>(length));
  u16(0);
  u16(0);
  u16(flags);
  u32(colour);
  if (length > 0 && text) bytes(text, static_cast<size_t>(length));
}

// Writes the head only. The caller must follow it with exactly count objects, each with its type
// record.
void DrwEncoder::composite_head(int16_t count, uint16_t flags) {
  size_word(4);
  u16(static_cast<uint16_t>(count));
  u16(flags);
}

void DrwEncoder::legend(GrRect r, uint8_t label_fill) {
  // Compares the whole version word and not just the level: 0x202 has level 2 but still takes the
  // newer form. The older one adds 90 bytes between rectangle and label, 108 + 90 = 198.
  const bool old = version_ < LEGEND_OLD_VERSION;
  size_word(old ? LEGEND_OLD_STORED : LEGEND_STORED);
  for (int32_t v : {r.x1, r.y1, r.x2, r.y2}) u32(static_cast<uint32_t>(v));
  if (old) out_.append(90, '\x77');  // dropped by the reader
  out_.append(LEGEND_LABEL, static_cast<char>(label_fill));
}

void DrwEncoder::unknown(const char* type, const char* block1, const char* block2) {
  DencCommon c;
  c.ident = "odd";
  object(type, c);
  for (const char* b : {block1, block2}) {
    // Each block carries its own length word at every level, independent of size_word: "abc"
    // becomes a word of 3 and three bytes, without a closing zero.
    u32(static_cast<uint32_t>(std::strlen(b)));
    bytes(b, std::strlen(b));
  }
}

std::string dbuild_fixture(int level) {
  DrwEncoder e(static_cast<uint16_t>(0x200 + level));
  DencHeader h;
  h.minor = static_cast<uint16_t>(level);
  h.mode = 0;
  // Top-level objects only: ROOT, BOX, COMPOSITE, LINE, PARABOLA and LEGEND make 6, and CIRCLE is
  // the seventh. The three members of the composite are not counted.
  h.count = level >= 3 ? 7 : 6;
  h.file_id = 99;
  h.title = "fixture";
  e.header(h);
  DencCommon root;
  e.object("ROOT", root);
  e.root(640, 480, 0, 0, nullptr, nullptr);

  DencCommon box;
  box.ident = "#12";
  box.name = "h12";
  box.rect = GrRect{10, 20, 110, 70};
  box.line[2] = 0x85;  // the top bit of the low byte is dropped
  // Both values have the same low half. From level 5 on the upper half is stored too, so it is
  // filled with ones there.
  box.flags = level < 5 ? 0x8000 : 0xFFFF8000;
  e.object("BOX", box, 0);
  const GrPoint two[4] = {{10, 20}, {110, 70}, {0, 0}, {0, 0}};
  e.box(two, 5);

  DencCommon comp;
  comp.ident = "grp";
  comp.name = "grp";
  e.object("COMPOSITE", comp);
  // The 3 stands for the ELLIPSE, POLYGON and TEXT written next.
  e.composite_head(3, 1);
  DencCommon m;
  m.ident = "#7";
  m.name = "h7";
  e.object("ELLIPSE", m);
  e.ellipse(GrPoint{50, 50}, 20, 10, 30);
  m.ident = "tri";
  m.name = "tri";
  e.object("POLYGON", m);
  const GrPoint tri[3] = {{0, 0}, {10, 0}, {5, 9}};
  e.polygon(tri, 3, 2);
  m.ident = "label";
  m.name = "label";
  // The same DencCommon serves all three members, so this is set only now, after the ellipse and
  // polygon were written with the default of 1.
  m.line[0] = 0;
  e.object("TEXT", m);
  e.text(GrPoint{4, 4}, "Hi", 2, 0x1007, 0xAABBCC05);

  DencCommon plain;
  plain.ident = "wire";
  plain.name = "wire";
  e.object("LINE", plain);
  e.line(GrPoint{1, 2}, GrPoint{3, 4});
  plain.ident = "arc";
  plain.name = "arc";
  e.object("PARABOLA", plain);
  e.parabola(GrPoint{0, 0}, GrPoint{5, -5}, GrPoint{10, 0});
  if (level >= 3) e.unknown("CIRCLE", "abc", "defgh");
  plain.ident = "scale";
  plain.name = "scale";
  e.object("LEGEND", plain);
  e.legend(GrRect{600, 100, 650, 400}, 0x41);
  return e.image();
}

std::string dbuild_with_header(const DencHeader& h) {
  // Builds the encoder's version from the same fields the header stores, so the records match it:
  // major 1 and minor 1 give 0x101, level 1, hence no size words.
  DrwEncoder e(static_cast<uint16_t>(h.major * 256 + h.minor));
  e.header(h);
  DencCommon root;
  e.object("ROOT", root);
  e.root(h.width, h.height, 0, 0, nullptr, nullptr);
  return e.image();
}

int dbuild_store(const char* path, const std::string& bytes, bool gzip) {
  if (gzip) {
    gzFile gz = gzopen(path, "wb");
    if (!gz) return -1;
    // An empty string skips the write and counts as success. The size has to fit in an int,
    // because gzwrite reports the bytes written as one.
    int ok = bytes.empty() || gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                                  static_cast<int>(bytes.size());
    // Closing comes first in the condition, so the file is closed even after a failed write. It
    // also flushes what is still buffered, so an error can show up only here.
    return gzclose(gz) == Z_OK && ok ? 0 : -1;
  }
  FILE* f = std::fopen(path, "wb");
  if (!f) return -1;
  int ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok ? 0 : -1;
}

int dbuild_load_image(const char* path, std::string* bytes) {
  gzFile gz = gzopen(path, "rb");
  if (!gz) return -1;
  // Cleared only once the file is open: after a failed open the caller's old bytes remain, while
  // after a failed read the string holds the part read so far.
  bytes->clear();
  char block[8192];
  int n;
  while ((n = gzread(gz, block, sizeof block)) > 0) bytes->append(block, static_cast<size_t>(n));
  // n is 0 at the end of the data and negative on an error. gzclose also reports a compressed
  // stream that stops halfway, so a truncated gzip file gives -1.
  return gzclose(gz) == Z_OK && n == 0 ? 0 : -1;
}
