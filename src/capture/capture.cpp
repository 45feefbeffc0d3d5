#include "capture/capture.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "base/ui.h"
#include "services/x11.h"

using targets::Monitor;

namespace capture {

namespace {

using x11::reply;

// A frame buffer: shared with the server when MIT-SHM works, plain memory
// otherwise. Buffers are kept for the life of the process and reused.
struct Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  int shmid = -1;
  uint32_t seg = 0;     // the server's name for the segment, 0 without one
  uint32_t pixmap = 0;  // the server's pixmap over the segment, of the last frame's size
  uint32_t pixmap_width = 0, pixmap_height = 0;
  bool in_use = false;
};

struct Screen {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  uint16_t root_width = 0, root_height = 0;
  uint8_t root_depth = 0;
  bool shm = false;
  // The root's pixel layout: checked once, refused when it is not B,G,R,X at 32 bits.
  std::string layout_problem;
};

// Made once and never destroyed: a frame goes back to the pool from the
// thread that lets go of it last, which may be a delivery still running
// after main has returned.
std::mutex& mutex = *new std::mutex;  // guards everything below
Screen& screen = *new Screen;
std::vector<std::unique_ptr<Buffer>>& pool = *new std::vector<std::unique_ptr<Buffer>>;

base::Status connect_locked() {
  if (screen.conn) return base::ok();
  int number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return base::fail("could not open the X display");
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return base::fail("the X display has no screen");
  }
  const xcb_screen_t* s = it.data;
  screen.conn = c;
  screen.root = s->root;
  screen.root_width = s->width_in_pixels;
  screen.root_height = s->height_in_pixels;
  screen.root_depth = s->root_depth;

  // Layout: a 24- or 32-bit TrueColor root visual with blue in the low byte,
  // stored at 32 bits per pixel, least significant byte first.
  int bpp = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == s->root_depth) bpp = f.data->bits_per_pixel;
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem && !visual; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == s->root_visual) visual = v.data;
  if ((s->root_depth != 24 && s->root_depth != 32) || bpp != 32 || !visual ||
      visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
      visual->blue_mask != 0xff || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    screen.layout_problem =
        fmt::format("the screen's pixel layout is not supported (depth {}, {} bits per pixel)", s->root_depth, bpp);

  auto version = reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  screen.shm = version != nullptr && std::getenv("QUARLOX_NO_SHM") == nullptr;
  return base::ok();
}

void release_buffer(void* cookie) {
  std::lock_guard lock(mutex);
  static_cast<Buffer*>(cookie)->in_use = false;
}

// A free buffer of at least `size` bytes, made (and its pages touched) when
// there is none. Buffers too small for any monitor now are dropped.
base::Result<Buffer*> acquire_locked(size_t size) {
  Buffer* best = nullptr;
  for (auto& b : pool)
    if (!b->in_use && b->size >= size && (!best || b->size < best->size)) best = b.get();
  if (best) {
    best->in_use = true;
    return best;
  }
  auto b = std::make_unique<Buffer>();
  b->size = size;
  if (screen.shm) {
    b->shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (b->shmid >= 0) {
      void* at = shmat(b->shmid, nullptr, 0);
      if (at != reinterpret_cast<void*>(-1)) {
        b->data = static_cast<uint8_t*>(at);
        b->seg = xcb_generate_id(screen.conn);
        auto err = reply(xcb_request_check(screen.conn, xcb_shm_attach_checked(screen.conn, b->seg, b->shmid, 0)));
        if (err) {
          shmdt(at);
          b->data = nullptr;
          b->seg = 0;
        }
      }
      // Marked for removal now: the segment goes away with the last detach, even after a crash.
      shmctl(b->shmid, IPC_RMID, nullptr);
    }
    if (!b->data) screen.shm = false;  // no shared memory here: read through the socket from now on
  }
  if (!b->data) {
    b->data = static_cast<uint8_t*>(std::malloc(size));
    if (!b->data) return base::fail("no memory for a screen picture");
  }
  // The first touch of fresh pages is the slow part: do it now, in one call
  // that faults them all in without a trap per page (several times faster
  // than writing them, where page faults are dear, as in virtual machines).
  if (madvise(b->data, size, MADV_POPULATE_WRITE) != 0) std::memset(b->data, 0, size);
  b->in_use = true;
  pool.push_back(std::move(b));
  return pool.back().get();
}

// Frees the buffers no frame holds: one buffer per monitor is all a session needs.
void drop_spare_locked() {
  std::erase_if(pool, [](const std::unique_ptr<Buffer>& b) {
    if (b->in_use) return false;
    if (b->seg) {
      if (b->pixmap) xcb_free_pixmap(screen.conn, b->pixmap);
      xcb_shm_detach(screen.conn, b->seg);
      xcb_flush(screen.conn);
      shmdt(b->data);
    } else {
      std::free(b->data);
    }
    return true;
  });
}

// Reads a rectangle of the root into `out` (width * height * 4 bytes), which
// lies `offset` bytes into `shared` when that is given.
base::Status read_root_locked(int32_t x, int32_t y, uint32_t w, uint32_t h, Buffer* shared, uint8_t* out,
                              size_t offset = 0) {
  if (!screen.layout_problem.empty()) return base::fail(screen.layout_problem);
  const size_t row = size_t{w} * 4;
  if (shared && shared->seg) {
    xcb_generic_error_t* error = nullptr;
    auto r = reply(xcb_shm_get_image_reply(
        screen.conn,
        xcb_shm_get_image(screen.conn, screen.root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          shared->seg, static_cast<uint32_t>(offset)),
        &error));
    if (error) {
      const int code = error->error_code;
      std::free(error);
      return base::fail(fmt::format("the X server refused the shared-memory read (error {})", code));
    }
    if (!r || (r->depth != 24 && r->depth != 32) || r->size != row * h)
      return base::fail(
          fmt::format("the X server sent a picture of an unexpected layout (depth {}, {} bytes for {}x{})",
                      r ? r->depth : 0, r ? r->size : 0, w, h));
    return base::ok();
  }
  // Through the socket, in bands of rows so that no reply grows too large.
  const uint32_t band = std::max<uint32_t>(1, static_cast<uint32_t>((4u << 20) / std::max<size_t>(row, 1)));
  for (uint32_t top = 0; top < h; top += band) {
    const uint32_t rows = std::min(band, h - top);
    xcb_generic_error_t* error = nullptr;
    auto r = reply(
        xcb_get_image_reply(screen.conn,
                            xcb_get_image(screen.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen.root, static_cast<int16_t>(x),
                                          static_cast<int16_t>(y + static_cast<int32_t>(top)), static_cast<uint16_t>(w),
                                          static_cast<uint16_t>(rows), ~0u),
                            &error));
    if (error) {
      const int code = error->error_code;
      std::free(error);
      return base::fail(fmt::format("the X server refused the screen read (error {})", code));
    }
    if (!r || (r->depth != 24 && r->depth != 32) ||
        static_cast<size_t>(xcb_get_image_data_length(r.get())) != row * rows)
      return base::fail("the X server sent a picture of an unexpected layout");
    std::memcpy(out + row * top, xcb_get_image_data(r.get()), row * rows);
  }
  return base::ok();
}

// The server's pixmap over a shared buffer holding a w x h frame, made when
// the buffer has none of that size. Other connections (Qt's) draw from it, so
// the server has made it before this returns.
uint32_t pixmap_locked(Buffer* b, uint32_t w, uint32_t h) {
  if (!b->seg) return 0;
  if (b->pixmap && b->pixmap_width == w && b->pixmap_height == h) return b->pixmap;
  if (b->pixmap) xcb_free_pixmap(screen.conn, b->pixmap);
  b->pixmap = xcb_generate_id(screen.conn);
  auto err = reply(xcb_request_check(
      screen.conn, xcb_shm_create_pixmap_checked(screen.conn, b->pixmap, screen.root, static_cast<uint16_t>(w),
                                                 static_cast<uint16_t>(h), screen.root_depth, b->seg, 0)));
  if (err) b->pixmap = 0;
  b->pixmap_width = w;
  b->pixmap_height = h;
  return b->pixmap;
}

std::vector<imp::RawMonitor> raw_monitors_locked() {
  std::vector<imp::RawMonitor> out;
  auto r =
      reply(xcb_randr_get_monitors_reply(screen.conn, xcb_randr_get_monitors(screen.conn, screen.root, 1), nullptr));
  if (r) {
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      const auto* m = it.data;
      if (m->width == 0 || m->height == 0) continue;
      out.push_back({m->x, m->y, m->width, m->height});
    }
  }
  if (out.empty()) out.push_back({0, 0, screen.root_width, screen.root_height});
  return out;
}

}  // namespace

namespace imp {

void set_opaque(uint8_t* bytes, size_t length) {
  static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");
  const size_t pixels = length / 4;
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t v;
    std::memcpy(&v, bytes + i * 4, 4);
    v |= 0xFF000000u;
    std::memcpy(bytes + i * 4, &v, 4);
  }
}

base::Result<Monitor> describe(const RawMonitor& m) {
  if (m.width == 0 || m.height == 0) return base::fail("a monitor has no size");
  float scale = 1.0f;
  // Qt keeps each screen's native origin: the screen whose origin is this
  // monitor's gives the scale. Only the UI thread may ask Qt.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && base::on_ui_thread()) {
    for (QScreen* s : QGuiApplication::screens()) {
      if (s->geometry().topLeft() == QPoint(m.x, m.y)) {
        scale = static_cast<float>(s->devicePixelRatio());
        break;
      }
    }
  }
  return Monitor{m.x, m.y, m.width, m.height, scale};
}

}  // namespace imp

base::Result<std::vector<Monitor>> monitors() {
  std::vector<imp::RawMonitor> raw;
  {
    std::lock_guard lock(mutex);
    if (auto c = connect_locked(); !c) return std::move(c).error().context("listing monitors");
    raw = raw_monitors_locked();
  }
  std::vector<Monitor> out;
  for (const imp::RawMonitor& m : raw) {
    auto d = imp::describe(m);
    if (!d) return std::move(d).error();
    out.push_back(*d);
  }
  return out;
}

namespace imp {

base::Result<RawMonitor> region_on(const Monitor& rect, const std::vector<RawMonitor>& monitors) {
  const int64_t x = rect.x, y = rect.y;
  const auto on = std::find_if(monitors.begin(), monitors.end(), [&](const RawMonitor& m) {
    return x >= m.x && x < int64_t{m.x} + m.width && y >= m.y && y < int64_t{m.y} + m.height;
  });
  if (on == monitors.end()) return base::Error("no monitor at that point").context("finding the monitor");
  const int64_t right = std::min(x + rect.width, int64_t{on->x} + on->width);
  const int64_t bottom = std::min(y + rect.height, int64_t{on->y} + on->height);
  return RawMonitor{rect.x, rect.y, static_cast<uint32_t>(right - x), static_cast<uint32_t>(bottom - y)};
}

}  // namespace imp

void warm_buffers(const std::vector<Monitor>& list) {
  std::vector<std::pair<Monitor, Buffer*>> taken;
  {
    std::lock_guard lock(mutex);
    if (!connect_locked()) return;
    for (const Monitor& m : list)
      if (auto b = acquire_locked(size_t{m.width} * m.height * 4)) taken.emplace_back(m, *b);
  }
  // The server's first write into a segment is what costs (it maps each page
  // afresh): written a band of about 8 MB at a time, so that the server, and a
  // capture that wants the lock, wait at most one band's write.
  constexpr size_t BAND_BYTES = size_t{8} << 20;
  for (const auto& [m, b] : taken) {
    const size_t rows = std::max<size_t>(BAND_BYTES / std::max<size_t>(size_t{m.width} * 4, 1), 1);
    for (uint32_t top = 0; top < m.height; top += static_cast<uint32_t>(rows)) {
      const uint32_t h = static_cast<uint32_t>(std::min<size_t>(rows, m.height - top));
      const size_t offset = size_t{top} * m.width * 4;
      std::lock_guard lock(mutex);
      (void)read_root_locked(m.x, m.y + static_cast<int32_t>(top), m.width, h, b, b->data + offset, offset);
    }
  }
  std::lock_guard lock(mutex);
  for (const auto& [m, b] : taken) b->in_use = false;
}

base::Result<std::vector<MonitorFrame>> grab_all() {
  auto list = monitors();
  if (!list) return std::move(list).error();
  return grab(*list);
}

base::Result<std::vector<MonitorFrame>> grab(const std::vector<Monitor>& list) {
  std::vector<MonitorFrame> frames;
  std::lock_guard lock(mutex);
  if (auto c = connect_locked(); !c) return std::move(c).error().context("capturing monitor");
  for (const Monitor& m : list) {
    const size_t size = size_t{m.width} * m.height * 4;
    auto buffer = acquire_locked(size);
    if (!buffer) return std::move(buffer).error().context("capturing monitor");
    Buffer* b = *buffer;
    if (auto read = read_root_locked(m.x, m.y, m.width, m.height, b, b->data); !read) {
      b->in_use = false;
      return std::move(read).error().context("capturing monitor");
    }
    // The fourth byte is left as the server wrote it: the frame is shown as
    // RGB32, which Qt reads as opaque whatever that byte holds, and the
    // readers of a capture cut from it (the PNG encoder, the thumbnail) take
    // it as 255.
    // The picture borrows the buffer; dropping its last copy gives it back.
    QImage image(b->data, static_cast<int>(m.width), static_cast<int>(m.height), static_cast<qsizetype>(m.width) * 4,
                 QImage::Format_RGB32, release_buffer, b);
    frames.emplace_back(std::move(image), m);
    frames.back().pixmap = pixmap_locked(b, m.width, m.height);
    frames.back().depth = screen.root_depth;
  }
  drop_spare_locked();
  return frames;
}

base::Result<QImage> grab_rect(const targets::Area& rect) {
  if (rect.width == 0 || rect.height == 0) return base::fail("an empty rectangle");
  std::lock_guard lock(mutex);
  if (auto c = connect_locked(); !c) return std::move(c).error().context("finding the monitor");
  auto region = imp::region_on(rect, raw_monitors_locked());
  if (!region) return std::move(region).error();
  const uint32_t w = region->width, h = region->height;
  QImage image(static_cast<int>(w), static_cast<int>(h), QImage::Format_RGB32);
  if (image.isNull()) return base::Error("no memory for the picture").context("capturing the rectangle");
  if (auto read = read_root_locked(region->x, region->y, w, h, nullptr, image.bits()); !read)
    return std::move(read).error().context("capturing the rectangle");
  imp::set_opaque(image.bits(), image.sizeInBytes());
  return image;
}

}  // namespace capture

#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#include "services/log.h"

namespace capture {
// "grab-rect X Y W H FILE": grab_rect of that rectangle, written as a PNG.
void register_test_commands() {
  instance::register_test_command("grab-rect", [](const std::string& argument) {
    Monitor rect;
    char file[4096] = {};
    if (std::sscanf(argument.c_str(), "%d %d %u %u %4095s", &rect.x, &rect.y, &rect.width, &rect.height, file) != 5)
      return paths::log("grab-rect: bad argument");
    auto picture = grab_rect(rect);
    if (!picture) return paths::log(fmt::format("grab-rect failed: {:#}", picture.error()));
    if (!picture->save(QString::fromUtf8(file), "PNG")) return paths::log("grab-rect: could not write the picture");
    paths::log(fmt::format("grab-rect wrote {}x{}", picture->width(), picture->height()));
  });
}
}  // namespace capture
#endif
