/*
 * Sizes, shrinks, stores and lists the JPEG thumbnails of captures. A capture's size goes through
 * thumbnail_size, the result tells reduce how far to average the pixels down, and write_thumbnail
 * encodes a picture at whatever size it is given. The id is kept only in the file name, from which
 * existing_thumbnails reads it back. The cached folder path is the one piece of shared state, and
 * its mutex guards each use.
 */
#include "library/thumbnail.h"

#include <QBuffer>
#include <QImageWriter>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <dirent.h>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "services/paths.h"
#include "base/fs.h"
#include "base/text.h"

namespace history {

namespace {

// Threads that outlive main's return use these: made once, never destroyed.
std::mutex& thumbs_dir_mutex = *new std::mutex;
std::optional<std::filesystem::path>& thumbs_dir = *new std::optional<std::filesystem::path>;

}  // namespace

// The folder is looked up on the first call and kept until forget_thumbnails_dir clears it. It is
// returned by value, so the caller's copy stays valid after the lock is released.
std::filesystem::path thumbnails_dir() {
  std::lock_guard lock(thumbs_dir_mutex);
  if (!thumbs_dir) thumbs_dir = paths::data_dir() / "thumbnails";
  return *thumbs_dir;
}

std::filesystem::path thumbnail_path(uint64_t id) { return thumbnails_dir() / fmt::format("{}.jpg", id); }

namespace testing {
void forget_thumbnails_dir() {
  std::lock_guard lock(thumbs_dir_mutex);
  thumbs_dir.reset();
}
}  // namespace testing

// The tighter of the two limits sets the scale for both sides: 3840 x 2160 gives min(0.125, 0.139,
// 1), so 480 x 270. The 1.0 keeps small pictures from being enlarged.
Size thumbnail_size(uint32_t width, uint32_t height) {
  const float scale = std::min({480.0f / static_cast<float>(width), 300.0f / static_cast<float>(height), 1.0f});
  auto side = [scale](uint32_t v) {
    const float r = std::round(static_cast<float>(v) * scale);
    // A very long, thin picture could round to nothing: 10000 x 5 scales by 0.048, and its height
    // of 0.24 is raised to 1.
    return r < 1.0f ? 1u : static_cast<uint32_t>(r);
  };
  return {side(width), side(height)};
}

// Averages the box of source pixels behind each target pixel. Neither side of `size` may exceed
// the picture's, or some boxes would be empty and the division by their pixel count would fail.
QImage reduce(const QImage& picture, Size size) {
  // A frozen screen's B,G,R,X pixels are read where they are: converting a
  // whole 8K capture first would cost a copy of it.
  const bool bgrx = picture.format() == QImage::Format_RGB32;
  const QImage src =
      picture.format() == QImage::Format_RGBA8888 || bgrx ? picture : picture.convertToFormat(QImage::Format_RGBA8888);
  const int red = bgrx ? 2 : 0, blue = bgrx ? 0 : 2;
  const uint32_t sw = static_cast<uint32_t>(src.width()), sh = static_cast<uint32_t>(src.height());
  const uint32_t tw = size.width, th = size.height;
  QImage out(static_cast<int>(tw), static_cast<int>(th), QImage::Format_RGBA8888);
  // Also catches a zero target side, before the divisions by tw and th below.
  if (out.isNull()) return out;
  if (sw == 0 || sh == 0) {
    out.fill(0);  // nothing to average
    return out;
  }
  // Box edges: target pixel t covers source [t*s/t_n, (t+1)*s/t_n).
  std::vector<uint32_t> xs(tw + 1), ys(th + 1);
  // Neighbouring boxes share an edge, so each source column is counted once. From 1000 to 480
  // columns the edges run 0, 2, 4, and boxes are 2 or 3 wide. The product is 64-bit so that it
  // cannot overflow.
  for (uint32_t t = 0; t <= tw; ++t) xs[t] = static_cast<uint32_t>(uint64_t(t) * sw / tw);
  for (uint32_t t = 0; t <= th; ++t) ys[t] = static_cast<uint32_t>(uint64_t(t) * sh / th);
  // Sums for one target row, cleared for the next. At 255 a pixel, 32 bits hold a box of about 16
  // million pixels.
  std::vector<uint32_t> acc(size_t(tw) * 4);
  for (uint32_t ty = 0; ty < th; ++ty) {
    std::fill(acc.begin(), acc.end(), 0);
    for (uint32_t sy = ys[ty]; sy < ys[ty + 1]; ++sy) {
      const uchar* row = src.constScanLine(static_cast<int>(sy));
      uint32_t* a = acc.data();
      for (uint32_t tx = 0; tx < tw; ++tx, a += 4) {
        uint32_t r = 0, g = 0, b = 0, al = 0;
        const uchar* p = row + size_t(xs[tx]) * 4;
        for (uint32_t sx = xs[tx]; sx < xs[tx + 1]; ++sx, p += 4) {
          r += p[red];
          g += p[1];
          b += p[blue];
          // The fourth byte of a B,G,R,X pixel carries no alpha, so it counts as opaque.
          al += bgrx ? 255 : p[3];
        }
        a[0] += r;
        a[1] += g;
        a[2] += b;
        a[3] += al;
      }
    }
    uchar* dst = out.scanLine(static_cast<int>(ty));
    const uint32_t rows = ys[ty + 1] - ys[ty];
    for (uint32_t tx = 0; tx < tw; ++tx) {
      const uint32_t n = (xs[tx + 1] - xs[tx]) * rows;
      // Adding n / 2 rounds to nearest: a sum of 11 over 4 pixels gives 13 / 4 = 3, where plain
      // division would give 2.
      for (int c = 0; c < 4; ++c) dst[tx * 4 + c] = static_cast<uchar>((acc[tx * 4 + c] + n / 2) / n);
    }
  }
  return out;
}

base::Status write_thumbnail(uint64_t id, const QImage& picture) {
  const std::filesystem::path dir = thumbnails_dir();
  if (auto made = base::create_dirs(dir, 0700); !made) return std::move(made).context("creating the thumbnail folder");
  // Red, green and blue of every pixel; alpha is dropped, not blended.
  const QImage src =
      picture.format() == QImage::Format_RGBA8888 ? picture : picture.convertToFormat(QImage::Format_RGBA8888);
  QImage rgb(src.width(), src.height(), QImage::Format_RGB888);
  for (int y = 0; y < src.height(); ++y) {
    const uchar* s = src.constScanLine(y);
    // Each row is fetched by scanLine because QImage pads rows to 4 bytes: 5 pixels of RGB888 take
    // 16 bytes, not 15.
    uchar* d = rgb.scanLine(y);
    for (int x = 0; x < src.width(); ++x) {
      d[x * 3] = s[x * 4];
      d[x * 3 + 1] = s[x * 4 + 1];
      d[x * 3 + 2] = s[x * 4 + 2];
    }
  }
  // The JPEG is built in memory first, so a failed encoding leaves no file behind.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(82);
  if (rgb.isNull() || !writer.write(rgb))
    return base::fail(writer.errorString().toStdString()).context("encoding the thumbnail");
  // Through a temporary name, so that a crash never leaves a torn file that
  // counts as a thumbnail ("{id}.jpg.tmp" has no number for a stem).
  const std::filesystem::path path = thumbnail_path(id);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  base::Status wrote =
      base::write_atomic(path, tmp, std::string_view(bytes.constData(), size_t(bytes.size())), 0600, "the thumbnail");
  if (!wrote) {
    ::unlink(tmp.c_str());
    // The new error starts from the root message alone, so the system error code has to be carried
    // over by hand.
    base::Error e(wrote.error().root());
    e.os_code = wrote.error().os_code;
    return std::move(e).context("writing the thumbnail");
  }
  return base::ok();
}

namespace {

// An unsigned decimal with an optional leading "+", digits only.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // A second sign is refused here, so "++5" is no number.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects values beyond 64 bits and trailing characters, as in "12a".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The file name without its last extension (a leading dot is no extension).
std::string_view stem_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

// A folder that cannot be opened gives an empty set. Only the name counts: "7.png" or a bare "7"
// yields id 7 as "7.jpg" does.
std::unordered_set<uint64_t> existing_thumbnails() {
  std::unordered_set<uint64_t> out;
  DIR* d = opendir(thumbnails_dir().c_str());
  if (!d) return out;
  while (dirent* ent = readdir(d)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    // The stem points into the directory entry, so it must be used before the next readdir.
    const std::string_view stem = stem_of(name);
    if (!base::is_utf8(stem)) continue;
    if (auto id = parse_u64(stem)) out.insert(*id);
  }
  closedir(d);
  return out;
}

}  // namespace history
