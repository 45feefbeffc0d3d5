// The thumbnails of captures: their size, the box-average reduction and the
// JPEG files in the thumbnails folder, one per capture id.
#pragma once
#include <QImage>
#include <cstdint>
#include <filesystem>
#include <unordered_set>

#include "base/error.h"

namespace history {

std::filesystem::path thumbnails_dir();
std::filesystem::path thumbnail_path(uint64_t id);

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
// At most 480 x 300, never larger than the picture, at least 1 x 1.
Size thumbnail_size(uint32_t width, uint32_t height);
// Box-average reduction of a picture to RGBA8888: every source pixel counts in
// exactly one target pixel, each channel averaged on its own. RGBA8888 and
// RGB32 (opaque) pictures are read as they are, others converted first.
QImage reduce(const QImage& picture, Size size);
// Writes the thumbnail of capture `id` from an RGBA picture of thumbnail size
// as a JPEG, through a temporary file.
base::Status write_thumbnail(uint64_t id, const QImage& rgba);
// The ids that have a thumbnail file.
std::unordered_set<uint64_t> existing_thumbnails();

namespace testing {
// Lets a test program point the thumbnails folder at a new data folder.
void forget_thumbnails_dir();
}  // namespace testing

}  // namespace history
