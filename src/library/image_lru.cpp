#include "library/image_lru.h"

#include <QFile>
#include <QImageReader>
#include <QtConcurrent/QtConcurrent>
#include <algorithm>
#include <mutex>
#include <unistd.h>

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

base::Result<QImage> decode(const std::filesystem::path& path) { return decode_within(path, {}); }

base::Result<QImage> decode_within(const std::filesystem::path& path, QSize bound) {
  static std::once_flag limit_once;
  std::call_once(limit_once, [] { QImageReader::setAllocationLimit(DECODE_LIMIT_MB); });
  auto file = open_picture(path);
  if (!file) return std::move(file).error();
  QImageReader reader(file->get(), base::ascii_lower(path.extension().string().substr(
                                       path.has_extension() ? 1 : 0)).c_str());
  reader.setDecideFormatFromContent(false);
  if (bound.isValid() && !bound.isEmpty()) {
    const QSize full = reader.size();
    if (full.isValid() && (full.width() > bound.width() || full.height() > bound.height()))
      reader.setScaledSize(full.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
  }
  QImage image = reader.read();
  if (image.isNull()) return base::fail(reader.errorString().toStdString());
  return image;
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
    if (view && std::find(slot.views.begin(), slot.views.end(), view) == slot.views.end()) slot.views.emplace_back(view);
    return {};
  }
  if (!slot.image.isNull()) return {Answer::Ready, slot.image, {}};
  return {Answer::Failed, {}, slot.error};
}

Answer LruImages::request(const QString& resource, QWidget* view, QSize bound) {
  const bool sized = bound.isValid() && !bound.isEmpty();
  const uint64_t k = sized ? key(resource + QStringLiteral("@%1x%2").arg(bound.width()).arg(bound.height()))
                           : key(resource);
  if (auto it = map.find(k); it != map.end()) {
    if (auto o = std::find(order.begin(), order.end(), k); o != order.end()) order.erase(o);
    order.push_front(k);
    return answer(*it->second, view);
  }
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
  })
      .then(this, [weak](base::Result<QImage> decoded) {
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
