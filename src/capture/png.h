// The PNG encoder of deliveries: rows filtered and compressed with ISA-L,
// large pictures in row bands in parallel. Compiled at -O3 in every build
// type (src/CMakeLists.txt), since the filter must be vectorised to be quick.
#pragma once
#include <QImage>
#include <functional>
#include <string>

#include "base/error.h"

namespace png {

// Called each time more of the file is written, with its length so far.
using Progress = std::function<void(size_t)>;

// Encodes a picture as PNG: colour type 6 (8-bit RGBA), the fastest
// compression level, the Up row filter, no colour-profile or metadata
// chunks. RGBA8888 pictures and Qt's 32-bit formats (RGB32, opaque, and
// ARGB32) are read as they are; others are converted first. Large pictures
// are filtered and compressed in row bands on `threads` threads (0: one per
// CPU this process may run on) into one standard stream.
base::Result<std::string> encode(const QImage& picture, int threads = 0);

// The same into `out`, whose room for the whole file is made before the
// first byte is written: the bytes written never move while `out` is not
// touched, so another thread may read the first n of them once `progress`
// said n. The bands are written as soon as they and those before them are
// done, so the start of a large picture's file is there well before its
// end; `progress` is called from the encoder's threads, one call at a time.
base::Status encode_into(std::string& out, const QImage& picture, const Progress& progress, int threads = 0);

}  // namespace png
