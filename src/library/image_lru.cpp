#include "library/image_lru.h"

#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QtConcurrent/QtConcurrent>
#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "base/fs.h"
#include "base/text.h"

namespace image_lru {

base::Result<std::unique_ptr<QFile>> open_picture(const std::filesystem::path& path) {
  auto fd = base::open_regular(path);
  if (!fd) return std::move(fd).error();
  auto file = std::make_unique<QFile>();
  if (!file->open(*fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(*fd);
    return base::fail(file->errorString().toStdString());
  }
  return file;
}

bool is_big(QSize size) { return size.isValid() && int64_t(size.width()) * size.height() * 4 > BIG_PICTURE_BYTES; }

namespace {

// Held while a big picture is decoded in full.
std::mutex& big_decodes = *new std::mutex;

// A blank picture in memory of its own, mapped in huge pages where the
// system allows (a null one when the mapping fails). Fresh memory otherwise
// takes a page fault per 4 KiB at its first write, which for a 4K frame costs
// more than decoding it.
QImage mapped_blank(QSize size, QImage::Format format) {
  constexpr size_t HUGE_PAGE = size_t(2) << 20;
  if (format == QImage::Format_Invalid || size.isEmpty()) return {};
  const int depth = QImage::toPixelFormat(format).bitsPerPixel();
  const qsizetype line = ((qsizetype(size.width()) * depth + 31) / 32) * 4;
  const size_t bytes = size_t(line) * size_t(size.height());
  // The reader's own allocations are held to the decode limit: so is this.
  if (bytes == 0 || bytes > size_t(DECODE_LIMIT_MB) << 20) return {};
  const size_t mapped = bytes + HUGE_PAGE;  // room to start on a huge page
  void* start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return {};
  auto* pixels = reinterpret_cast<uchar*>((reinterpret_cast<uintptr_t>(start) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
  madvise(pixels, bytes, MADV_HUGEPAGE);
  auto* mapping = new std::pair<void*, size_t>(start, mapped);
  return QImage(
      pixels, size.width(), size.height(), line, format,
      [](void* info) {
        auto* m = static_cast<std::pair<void*, size_t>*>(info);
        munmap(m->first, m->second);
        delete m;
      },
      mapping);
}

// A palette picture (a PNG of 1, 2, 4 or 8 bits a pixel) decodes to one of
// these. Qt's smooth scaling gives a 1-bit picture back in 1 bit, dithered to
// black and white, so the views are given such a picture in full colour.
bool indexed(QImage::Format f) {
  return f == QImage::Format_Mono || f == QImage::Format_MonoLSB || f == QImage::Format_Indexed8;
}

// Decodes `path`; `size_for` picks the size to decode at from the full one
// (an invalid answer: in full). With `mapped`, a full decode goes into a
// mapped blank of the decoder's own format.
base::Result<QImage> decode_at(const std::filesystem::path& path, const std::function<QSize(QSize)>& size_for,
                               std::optional<QImage::Format> convert_to, bool mapped = false) {
  static std::once_flag limit_once;
  std::call_once(limit_once, [] { QImageReader::setAllocationLimit(DECODE_LIMIT_MB); });
  auto file = open_picture(path);
  if (!file) return std::move(file).error();
  QImageReader reader(file->get(),
                      base::ascii_lower(path.extension().string().substr(path.has_extension() ? 1 : 0)).c_str());
  reader.setDecideFormatFromContent(false);
  const QSize full = reader.size();
  const QSize scaled = size_for && full.isValid() ? size_for(full) : QSize();
  // The reader scales a palette picture in its own format, which turns a
  // 1-bit one to dither: such a picture is scaled here, once in full colour.
  const bool palette = indexed(reader.imageFormat());
  const bool shrink = scaled.isValid() && scaled != full;
  if (shrink && !palette) reader.setScaledSize(scaled);
  std::unique_lock<std::mutex> gate;
  if (is_big(scaled.isValid() ? scaled : full)) gate = std::unique_lock(big_decodes);
  QImage image;
  // The reader writes into a blank of the size and format it decodes to.
  if (mapped && !scaled.isValid() && full.isValid() && !indexed(reader.imageFormat()))
    image = mapped_blank(full, reader.imageFormat());
  if (image.isNull() ? (image = reader.read()).isNull() : !reader.read(&image))
    return base::fail(reader.errorString().toStdString());
  // In place: the pixels are never held twice.
  if (convert_to) image.convertTo(*convert_to);
  else if (indexed(image.format()))
    image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (shrink && palette && !image.isNull())
    image = image.scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (image.isNull()) return base::fail("out of memory");
  return image;
}

}  // namespace

base::Result<QImage> decode(const std::filesystem::path& path) { return decode_within(path, {}); }

base::Result<QImage> decode_within(const std::filesystem::path& path, QSize bound) {
  if (!bound.isValid() || bound.isEmpty()) return decode_at(path, {}, std::nullopt);
  return decode_at(
      path,
      [bound](QSize full) {
        if (full.width() <= bound.width() && full.height() <= bound.height()) return QSize();
        return full.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
      },
      std::nullopt);
}

base::Result<QImage> decode_mapped(const std::filesystem::path& path) {
  return decode_at(path, {}, std::nullopt, true);
}

base::Result<QImage> decode_rgba(const std::filesystem::path& path, const std::function<QSize(QSize)>& shrink) {
  return decode_at(
      path, [&shrink](QSize full) { return shrink && is_big(full) ? shrink(full) : QSize(); }, QImage::Format_RGBA8888);
}

namespace {

// The full decodes handed out, by file: a copy lives while an image handed
// out of it does.
struct Shared {
  std::mutex mutex;  // held through a decode, so a second reader waits for the first one's copy
  std::unordered_map<std::string, std::weak_ptr<const QImage>> held;
};
Shared& shared = *new Shared;

// The file as it is now: a file written again under its name is decoded again.
std::string shared_key(const std::filesystem::path& path) {
  std::error_code e1, e2;
  const auto size = std::filesystem::file_size(path, e1);
  const auto time = std::filesystem::last_write_time(path, e2);
  return fmt::format("{}\n{}\n{}", path.string(), e1 ? 0 : size, e2 ? 0 : time.time_since_epoch().count());
}

// An image over `held`'s pixels that keeps them alive. Its pixels are read
// only: a write detaches it into a copy of its own.
QImage hand_out(const std::shared_ptr<const QImage>& held) {
  auto* keep = new std::shared_ptr<const QImage>(held);
  QImage out(
      held->constBits(), held->width(), held->height(), held->bytesPerLine(), held->format(),
      [](void* k) { delete static_cast<std::shared_ptr<const QImage>*>(k); }, keep);
  out.setColorSpace(held->colorSpace());
  return out;
}

}  // namespace

base::Result<QImage> decode_shared(const std::filesystem::path& path) {
  std::lock_guard lock(shared.mutex);
  const std::string k = shared_key(path);
  if (auto it = shared.held.find(k); it != shared.held.end())
    if (auto held = it->second.lock()) return hand_out(held);
  auto decoded = decode_mapped(path);
  if (!decoded) return std::move(decoded).error();
  std::erase_if(shared.held, [](const auto& entry) { return entry.second.expired(); });
  auto held = std::make_shared<const QImage>(std::move(*decoded));
  shared.held[k] = held;
  return hand_out(held);
}

uint64_t key(const QString& resource) { return qHash(resource, 0); }

LruImages::LruImages(size_t cap, QObject* parent) : QObject(parent), capacity(cap) { map.reserve(cap); }

LruImages::~LruImages() {
  // Dropping the slots frees their images; loads still running find their
  // slot gone and throw their result away.
  map.clear();
  order.clear();
}

Answer LruImages::answer(Slot& slot, QWidget* view) {
  if (slot.loading) {
    if (view && std::find(slot.views.begin(), slot.views.end(), view) == slot.views.end())
      slot.views.emplace_back(view);
    return {};
  }
  if (!slot.image.isNull()) return {Answer::Ready, slot.image, {}};
  return {Answer::Failed, {}, slot.error};
}

namespace {
bool is_sized(QSize bound) { return bound.isValid() && !bound.isEmpty(); }

uint64_t key_of(const QString& resource, QSize bound) {
  return is_sized(bound) ? key(resource + QStringLiteral("@%1x%2").arg(bound.width()).arg(bound.height()))
                         : key(resource);
}
}  // namespace

std::optional<Answer> LruImages::cached(const QString& resource, QWidget* view, QSize bound) {
  const uint64_t k = key_of(resource, bound);
  auto it = map.find(k);
  if (it == map.end()) return std::nullopt;
  if (auto o = std::find(order.begin(), order.end(), k); o != order.end()) order.erase(o);
  order.push_front(k);
  return answer(*it->second, view);
}

Answer LruImages::request(const QString& resource, QWidget* view, QSize bound) {
  if (auto hit = cached(resource, view, bound)) return *std::move(hit);
  const bool sized = is_sized(bound);
  const uint64_t k = key_of(resource, bound);
  if (!order.empty() && order.size() >= capacity) {
    map.erase(order.back());
    order.pop_back();
  }
  auto slot = std::make_shared<Slot>();
  ++loads;
  const std::filesystem::path path(QFile::encodeName(resource).toStdString());
  std::weak_ptr<Slot> weak = slot;
  auto run = sized ? std::function<base::Result<QImage>(const std::filesystem::path&)>(
                         [bound](const std::filesystem::path& p) { return decode_within(p, bound); })
                   : decoder;
  QtConcurrent::run([path, run = std::move(run), weak]() -> base::Result<QImage> {
    // Evicted while it waited for a thread: nobody wants the pixels.
    if (weak.expired()) return base::fail("dropped before it ran");
    return run(path);
  }).then(this, [weak](base::Result<QImage> decoded) {
    auto s = weak.lock();
    if (!s) return;  // evicted while loading
    s->loading = false;
    if (decoded) s->image = std::move(*decoded);
    else s->error = QString::fromStdString(decoded.error().full());
    for (auto& v : s->views)
      if (v) v->update();
    s->views.clear();
  });
  Answer a = answer(*slot, view);
  map.emplace(k, std::move(slot));
  order.push_front(k);
  return a;
}

}  // namespace image_lru
