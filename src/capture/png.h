// The PNG encoder of deliveries: rows filtered and compressed with libdeflate,
// large pictures in row bands in parallel. Compiled at -O3 in every build
// type (src/CMakeLists.txt), since the filter must be vectorised to be quick.
#pragma once
#include <QImage>
#include <string>

#include "base/error.h"

namespace png {

// Encodes an RGBA 8-bit picture as PNG: colour type 6, the fastest
// compression level, the Up row filter, no colour-profile or metadata
// chunks. Large pictures are filtered and compressed in row bands on
// `threads` threads (0: one per CPU this process may run on) into one
// standard stream.
base::Result<std::string> encode(const QImage& picture, int threads = 0);

}  // namespace png
