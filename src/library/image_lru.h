// A bounded least-recently-used cache of decoded pictures for the views that
// paint them, and the picture decoder the history uses off the UI thread.
#pragma once
#include <QFile>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace image_lru {

// The most a single decode may allocate. Qt's default (128 MiB) refuses a
// capture spanning several 8K monitors; the limit stays finite so that a
// hostile file cannot make us allocate without bound.
inline constexpr int DECODE_LIMIT_MB = 1024;

// A picture whose decoded pixels take more than this (Qt's own default
// limit) is big: big pictures are decoded one at a time in the process, so
// that two readers never hold their full decodes at once.
inline constexpr int64_t BIG_PICTURE_BYTES = int64_t(128) << 20;

// Opens a picture file for reading, only when it is a regular file: a FIFO
// or a device named like a picture never blocks the reader.
base::Result<std::unique_ptr<QFile>> open_picture(const std::filesystem::path& path);

// Decodes a picture file, choosing the format by the file's extension. A
// palette picture comes in full colour (RGB32, ARGB32 when its palette has
// transparency), here and in the decoders below.
base::Result<QImage> decode(const std::filesystem::path& path);
// Decodes it scaled to fit within `bound` (aspect kept, never enlarged), so a
// small view holds only the pixels it shows; an empty bound decodes in full.
base::Result<QImage> decode_within(const std::filesystem::path& path, QSize bound);
// Decodes it into 8-bit RGBA, converted in place: one decoded copy at most.
// With `shrink`, a big picture is decoded straight at the size `shrink`
// gives for its full size (the reader scales as it goes), never in full.
base::Result<QImage> decode_rgba(const std::filesystem::path& path, const std::function<QSize(QSize)>& shrink = {});
// Decodes it in full, in the decoder's own format, into memory mapped in
// huge pages where the system allows: for a picture that is shown at once,
// where taking fresh memory one 4 KiB page fault at a time would cost more
// than the decoding.
base::Result<QImage> decode_mapped(const std::filesystem::path& path);
// Whether a picture of this size is big.
bool is_big(QSize size);

// The 64-bit key of an image resource (a file path).
uint64_t key(const QString& resource);

// One image's loading slot: a load in progress, the image or the load's error.
struct Slot {
  bool loading = true;
  QImage image;
  QString error;
  std::vector<QPointer<QWidget>> views;  // redrawn when the load finishes
};

// What a request gets back.
struct Answer {
  enum State { Loading, Ready, Failed };
  State state = Loading;
  QImage image;
  QString error;
};

class LruImages : public QObject {
 public:
  explicit LruImages(size_t capacity, QObject* parent = nullptr);
  ~LruImages() override;  // releases every decoded image at once
  // The history page's way to make one.
  static LruImages* new_(size_t capacity, QObject* owner) { return new LruImages(capacity, owner); }

  // Answers a request from `view` while it paints (UI thread only). A miss
  // starts a background decode and evicts the least recently used image when
  // the cache is full. With a `bound` the picture is decoded to fit in it
  // and cached under that size. A load whose slot was evicted before it ran
  // is dropped without decoding.
  Answer request(const QString& resource, QWidget* view = nullptr, QSize bound = {});

  std::deque<uint64_t> order;  // most recently used first
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> map;
  size_t capacity;
  uint64_t loads = 0;  // decodes started
  // Runs on the background executor; replaceable so that tests can hold a load.
  std::function<base::Result<QImage>(const std::filesystem::path&)> decoder = decode;

 private:
  static Answer answer(Slot& slot, QWidget* view);
};

}  // namespace image_lru
