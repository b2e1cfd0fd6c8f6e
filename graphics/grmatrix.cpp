// Transformation matrices, rectangle routines, the identifier index and the
// small routines of the type workers.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "graphics/grtree.h"

// A matrix is one block: three row pointers, then the nine doubles.
static double** matrix_new() {
  // One allocation means a single gr_free releases rows and cells together. The zero fill supplies
  // the off-diagonal cells, and the loop adds the ones that make it an identity.
  void* block = gr_alloc_zero(3 * sizeof(double*) + 9 * sizeof(double));
  if (!block) return nullptr;
  double** rows = static_cast<double**>(block);
  double* cells = reinterpret_cast<double*>(rows + 3);
  for (int i = 0; i < 3; ++i) {
    rows[i] = cells + 3 * i;
    rows[i][i] = 1.0;
  }
  return rows;
}

// Multiplies the new step on the right. Points are row vectors, so it acts after the steps already
// stored: moving by 10 and then doubling about the origin takes x = 1 to 22, not 12.
static int matrix_apply(DrwObject* object, const double t[3][3]) {
  if (!object->transform) {
    object->transform = matrix_new();
    if (!object->transform) return -1;
  }
  double** m = object->transform;
  // The product needs the old cells until the end, so it is built aside and then copied back.
  double r[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = m[i][0] * t[0][j] + m[i][1] * t[1][j] + m[i][2] * t[2][j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = r[i][j];
  return 0;
}

int gobj_rotate_matrix(DrwObject* object, GrPoint c, int angle) {
  // The angle is in whole degrees and negated: 90 about the origin takes (1,0) to (0,-1), which is
  // counterclockwise where y grows downwards.
  double t = -(angle * 3.141592653589793 / 180);
  double co = std::cos(t), s = std::sin(t);
  double x = c.x, y = c.y;
  // The third row shifts the result so that the centre c maps onto itself.
  const double m[3][3] = {{co, s, 0}, {-s, co, 0}, {(1 - co) * x + s * y, (1 - co) * y - s * x, 1}};
  return matrix_apply(object, m);
}

int gobj_translate_matrix(DrwObject* object, GrPoint d) {
  const double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {double(d.x), double(d.y), 1}};
  return matrix_apply(object, m);
}

int gobj_scale_matrix(DrwObject* object, const GrScaleBlock* b) {
  // Factors are 16.16 fixed point, so 131072 means 2.0. With x = 100 the third row holds -100: 100
  // stays at 100 and 110 goes to 120.
  double fx = b->fx / 65536.0, fy = b->fy / 65536.0;
  const double m[3][3] = {{fx, 0, 0}, {0, fy, 0}, {(1 - fx) * b->x, (1 - fy) * b->y, 1}};
  return matrix_apply(object, m);
}

int gobj_copy_transform(DrwObject* target, const DrwObject* source) {
  // A source without a matrix leaves the target's own matrix in place instead of resetting it.
  if (!source->transform) return 0;
  // A target that shares the source's pointer, as after a plain struct copy, gets its own block;
  // otherwise freeing one object's matrix would leave the other dangling.
  if (!target->transform || target->transform == source->transform) {
    target->transform = matrix_new();
    if (!target->transform) return -1;
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) target->transform[i][j] = source->transform[i][j];
  return 0;
}

void gobj_free_transform(DrwObject* object) {
  gr_free(object->transform);
  object->transform = nullptr;
}

void gobj_transform_point(const DrwObject* object, double x, double y, double* ox, double* oy) {
  // No matrix means identity. The third column is not used, since the steps built here keep it at
  // 0, 0, 1.
  double** m = object->transform;
  if (!m) {
    *ox = x;
    *oy = y;
    return;
  }
  *ox = x * m[0][0] + y * m[1][0] + m[2][0];
  *oy = x * m[0][1] + y * m[1][1] + m[2][1];
}

// Takes tenths of a degree and gives 16.16 fixed point, cut towards zero: 300 is 30 degrees and
// gives 32768, or 0.5.
int32_t gr_sin_fixed(int tenths) { return static_cast<int32_t>(std::sin(tenths * 3.141592654 / 1800) * 65536); }
int32_t gr_cos_fixed(int tenths) { return static_cast<int32_t>(std::cos(tenths * 3.141592654 / 1800) * 65536); }

int32_t gr_angle_fixed(int32_t dx, int32_t dy) {
  // A zero vector has no direction and is given angle 0.
  if (dx == 0 && dy == 0) return 0;
  // atan2 answers -180 to 180, so negatives are lifted by a full turn: (0,-1) gives -90, then 270,
  // returned as 270 * 65536.
  double a = std::atan2(double(dy), double(dx)) * 180 / 3.141592654;
  while (a < 0) a += 360;
  return static_cast<int32_t>(a * 65536);
}

bool rect_contains_rect(const GrRect* o, const GrRect* i) {
  // Edges are inclusive, so a rectangle contains itself. Both are expected in normalized order.
  return i->x1 >= o->x1 && i->x2 <= o->x2 && i->y1 >= o->y1 && i->y2 <= o->y2;
}
bool rect_contains_point(const GrRect* r, GrPoint p) { return p.x >= r->x1 && p.x <= r->x2 && p.y >= r->y1 && p.y <= r->y2; }
void rect_union(GrRect* a, const GrRect* b) {
  a->x1 = gr_min(a->x1, b->x1);
  a->y1 = gr_min(a->y1, b->y1);
  a->x2 = gr_max(a->x2, b->x2);
  a->y2 = gr_max(a->y2, b->y2);
}
// Overwrites a even when the answer is false, leaving its corners inverted. Rectangles that merely
// share an edge count as intersecting.
bool rect_intersect(GrRect* a, const GrRect* b) {
  a->x1 = gr_max(a->x1, b->x1);
  a->y1 = gr_max(a->y1, b->y1);
  a->x2 = gr_min(a->x2, b->x2);
  a->y2 = gr_min(a->y2, b->y2);
  return a->x2 >= a->x1 && a->y1 <= a->y2;
}
bool rect_intersects(const GrRect* a, const GrRect* b) {
  return gr_max(a->x1, b->x1) <= gr_min(a->x2, b->x2) && gr_max(a->y1, b->y1) <= gr_min(a->y2, b->y2);
}
void rect_normalize(GrRect* r) {
  if (r->x2 < r->x1) std::swap(r->x1, r->x2);
  if (r->y1 > r->y2) std::swap(r->y1, r->y2);
}
int32_t gr_scale_coord(int32_t value, int32_t base, int32_t factor) {
  // The 64-bit product avoids overflow, and 32768 adds a half before the shift. With base 100 and
  // factor 98304 (1.5), 101 gives 101.5 and rounds to 102, while 99 gives 98.5 and rounds to 99.
  int64_t v = (int64_t(value) - base) * factor + 32768;
  return static_cast<int32_t>((v >> 16) + base);
}
int32_t gr_ratio_fixed(int32_t old_value, int32_t new_value) {
  int64_t n = int64_t(new_value) * 65536;
  // Gives new/old in 16.16: 50 to 75 yields 98304, or 1.5. A zero old value is treated as 1 to
  // avoid the division.
  return static_cast<int32_t>(old_value == 0 ? n : n / old_value);
}
int32_t gr_min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t gr_max(int32_t a, int32_t b) { return a > b ? a : b; }

int gr_vec8_reserve(GrVec8* vec, int n) {
  // The strict test keeps a slot spare: with capacity 8 and 7 items, asking for one more already
  // grows to 16.
  if (vec->count + n < vec->capacity) return 0;
  int grow = n < 8 ? 8 : n;
  int cap = vec->capacity + grow;
  // Capacity is stored in 16 bits. This failure and the allocation one answer 1 and leave the old
  // items untouched.
  if (cap > INT16_MAX) return 1;
  void* items = gr_alloc_zero(size_t(cap) * 8);
  if (!items) return 1;
  if (vec->items && vec->count > 0) std::memcpy(items, vec->items, size_t(vec->count) * 8);
  gr_free(vec->items);
  vec->items = items;
  vec->capacity = static_cast<int16_t>(cap);
  return 0;
}

// Identifier index: sorted by the identifiers' first 16 bytes.
static int ident_cmp(const char* a, const char* b) { return std::strncmp(a, b, GR_NAME_LEN); }

int gr_index_insert(DrwDrawing* d, DrwObject* object) {
  // Grows by eight slots, and the old array is released only after the copy, so a failed
  // allocation leaves the index usable.
  if (d->index_count >= d->index_capacity) {
    int cap = d->index_capacity + 8;
    if (cap > INT16_MAX) return -1;
    DrwObject** grown = static_cast<DrwObject**>(gr_alloc_zero(size_t(cap) * sizeof(DrwObject*)));
    if (!grown) return -1;
    if (d->index_count > 0) std::memcpy(grown, d->index, size_t(d->index_count) * sizeof(DrwObject*));
    gr_free(d->index);
    d->index = grown;
    d->index_capacity = static_cast<int16_t>(cap);
  }
  int lo = 0, hi = d->index_count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    // Equal identifiers send the search right, so a duplicate goes in after the existing ones.
    if (ident_cmp(d->index[mid]->ident, object->ident) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  std::memmove(d->index + lo + 1, d->index + lo, size_t(d->index_count - lo) * sizeof(DrwObject*));
  d->index[lo] = object;
  d->index_count++;
  return 0;
}

// Depends on the order kept by gr_index_insert, so an identifier must not change while its object
// is indexed. Among duplicates, whichever the halving meets first is returned.
DrwObject* gr_index_find(DrwDrawing* d, const char* ident) {
  int lo = 0, hi = d->index_count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = ident_cmp(d->index[mid]->ident, ident);
    if (c == 0) return d->index[mid];
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

void gr_index_free(DrwDrawing* d) {
  gr_free(d->index);
  d->index = nullptr;
  d->index_count = 0;
  d->index_capacity = 0;
}

// Meant for values in descending order: in 9, 5, 2 the value 6 gives index 1. If every element is
// larger, the last index is returned, and an empty array gives -1.
int gr_find_double_le(const void* array, int count, int stride, double value) {
  const char* p = static_cast<const char*>(array);
  for (int i = 0; i < count; ++i) {
    double v;
    // Copied bytewise, so the field may sit at any alignment inside its record.
    std::memcpy(&v, p + size_t(i) * stride, sizeof v);
    if (v <= value) return i;
  }
  return count - 1;
}

int gr_find_short(const void* array, int count, int stride, int16_t value) {
  const char* p = static_cast<const char*>(array);
  for (int i = 0; i < count; ++i) {
    int16_t v;
    std::memcpy(&v, p + size_t(i) * stride, sizeof v);
    if (v == value) return i;
  }
  return -1;
}

void gr_scatter_short(void* dest, int count, int stride, const int16_t* source) {
  char* p = static_cast<char*>(dest);
  for (int i = 0; i < count; ++i) std::memcpy(p + size_t(i) * stride, &source[i], sizeof(int16_t));
}

int gr_compare_double(const void* a, const void* b) {
  double x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  // Reversed on purpose, so a qsort with this function puts the largest value first, the order
  // gr_find_double_le needs.
  if (y < x) return -1;
  if (y > x) return 1;
  return 0;
}

const char* gr_int_text(int value) {
  // Shared by all calls: the next one overwrites the text, so copy it to keep it. Sixteen bytes
  // hold the longest 32-bit value, -2147483648.
  static char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return text;
}
