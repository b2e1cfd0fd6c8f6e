// Whole drawings: the write that replaces a drawing only when everything
// succeeded, and the plain load of a drawing file (see drwfile.h). Apart
// from the record code because the write closes the script streams.
#include <cstdio>
#include <cstring>

#include "graphics/drwfile.h"
#include "graphics/drwio.h"
#include "graphics/grcheckfile.h"
#include "graphics/grerror.h"

namespace {

DrwLibrarySave g_library_save = nullptr;

void build_header(const DrwDrawing* d, DrwHeader* h) {
  std::memset(h, 0, sizeof *h);
  h->major = DRW_FORMAT_MAJOR;
  h->minor = DRW_FORMAT_LEVEL;
  h->object_header_size = DRW_OBJ_HEADER;
  h->flags = d->flags & DRW_FILE_DRAWING_FLAG;
  if (d->first) h->flags |= d->first->flags & (DRW_FILE_MODIFIED | DRW_FILE_NO_RUNTIME | DRW_FILE_SCRIPT_FAILED);
  h->header_size = DRW_HEADER_SIZE;
  h->width = static_cast<int16_t>(d->width);
  h->height = static_cast<int16_t>(d->height);
  h->mode = d->mode;
  h->layout = DRW_LAYOUT;
  h->file_id = d->file_id;
  if (d->title) std::memcpy(h->title, d->title, strnlen(d->title, sizeof h->title));
}

}  // namespace

int drw_write_file(DrwDrawing* d, const char* file_name) {
  if (!d || !file_name) return DRW_FAILED;
  if (d->state & DRW_STATE_LIBRARY) return g_library_save ? g_library_save(d) : DRW_FAILED;
  GzStream* out = GzStream::open(file_name, "wb");
  if (!out) return DRW_FAILED;
  DrwHeader h;
  build_header(d, &h);
  uint8_t buf[DRW_HEADER_SIZE];
  drw_header_encode(&h, buf);
  bool ok = drw_write_exact(out, buf, DRW_HEADER_SIZE);
  if (ok) {
    // A raise inside a type's writer is a failed write, never an exception
    // for the caller.
    int n = gr_guarded_value([&] { return gobj_write_list(d, out, d->first); }, static_cast<int>(DRW_FAILED));
    ok = n >= 0;
    h.count = ok ? static_cast<uint32_t>(n) : 0;
  }
  const bool closed = gr_guarded_value([] {
    drw_close_script_streams();
    return true;
  }, false);
  if (ok && closed) {
    std::memcpy(h.magic, "GOBJ", 4);
    drw_header_encode(&h, buf);
    ok = out->seek(0, SEEK_SET) == 0 && drw_write_exact(out, buf, DRW_HEADER_SIZE);
  }
  if (!ok || !closed) {
    out->abandon();  // the drawing on disk stays as it was
    return DRW_FAILED;
  }
  return out->close() == 0 ? DRW_OK : DRW_FAILED;
}

int drw_load_file(DrwDrawing* d, const char* file_name, uint32_t file_id, DrwHeader* header) {
  if (!d) return DRW_FAILED;
  GzStream* in = GzStream::open(file_name, "rb");
  if (!in) return DRW_FAILED;
  DrwHeader own;
  DrwHeader& h = header ? *header : own;
  int rc = drw_read_header(in, file_id, &h);
  if (rc == DRW_OK) rc = drw_apply_header(d, &h);
  if (rc == DRW_OK) {
    int n = gr_guarded_value([&] { return drw_read_objects(d, in, nullptr, &d->first, h.count); },
                             static_cast<int>(DRW_FAILED));
    if (n < 0) rc = DRW_FAILED;
  }
  in->close();
  return rc;
}

void drw_set_library_save(DrwLibrarySave save) { g_library_save = save; }
