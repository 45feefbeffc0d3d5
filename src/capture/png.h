// The PNG encoder of deliveries: libpng for small pictures, row bands filtered
// and deflated in parallel for large ones. Compiled at -O3 in every build
// type (src/CMakeLists.txt), since the filters must be vectorised to be quick.
#pragma once
#include <QImage>
#include <string>

#include "base/error.h"

namespace png {

// Encodes an RGBA 8-bit picture as PNG: colour type 6, the fast compression
// setting, adaptive row filters, no colour-profile or metadata chunks. Large
// pictures are filtered and deflated in row bands on `threads` threads (0:
// one per core) into one standard stream.
base::Result<std::string> encode(const QImage& picture, int threads = 0);

}  // namespace png
