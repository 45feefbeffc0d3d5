// The zlib encoder this app used at first, as the floor beside the
// present encoder in the same run: on one thread libpng at the fastest level
// with its adaptive filters; on more, the picture cut into as many row bands
// as the machine has cores, each filtered with the same adaptive choice and
// deflated by zlib at level 1 on a thread of its own, the bands ended with a
// sync flush and put one after the other in one stream. Its output is as
// large as that encoder's was (its IDAT chunking aside, a few bytes).
#pragma once
#include <QImage>
#include <png.h>
#include <zlib.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zlib_png {

inline void append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

inline std::string with_libpng(const QImage& picture) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width()), static_cast<png_uint_32>(picture.height()), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (int y = 0; y < picture.height(); ++y) png_write_row(png, picture.constScanLine(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// The filter of the five whose bytes have the smallest sum of magnitudes.
inline void adaptive_row(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out,
                         std::vector<uint8_t> (&work)[5]) {
  for (auto& w : work) w.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= 4 ? row[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0;
    work[0][i] = row[i];
    work[1][i] = static_cast<uint8_t>(row[i] - a);
    work[2][i] = static_cast<uint8_t>(row[i] - b);
    work[3][i] = static_cast<uint8_t>(row[i] - ((a + b) >> 1));
    work[4][i] = static_cast<uint8_t>(row[i] - paeth(a, b, c));
  }
  uint64_t best_sum = UINT64_MAX;
  int best = 0;
  for (int f = 0; f < 5; ++f) {
    uint64_t sum = 0;
    for (uint8_t v : work[f]) sum += v < 128 ? v : 256 - v;
    if (sum < best_sum) best_sum = sum, best = f;
  }
  out[0] = static_cast<uint8_t>(best);
  std::memcpy(out + 1, work[best].data(), n);
}

struct Part {
  std::string deflated;
  uLong adler = 1;
  size_t raw = 0;
};

inline void deflate_band(const QImage& picture, int top, int bottom, bool last, Part& part) {
  const size_t n = static_cast<size_t>(picture.width()) * 4;
  std::vector<uint8_t> zero(n, 0), rows(static_cast<size_t>(bottom - top) * (n + 1));
  std::vector<uint8_t> work[5];
  for (int y = top; y < bottom; ++y)
    adaptive_row(picture.constScanLine(y), y ? picture.constScanLine(y - 1) : zero.data(), n,
                 rows.data() + static_cast<size_t>(y - top) * (n + 1), work);
  part.raw = rows.size();
  part.adler = adler32(1, rows.data(), static_cast<uInt>(rows.size()));
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_FILTERED);
  part.deflated.resize(deflateBound(&z, rows.size()) + 16);
  z.next_in = rows.data();
  z.avail_in = static_cast<uInt>(rows.size());
  z.next_out = reinterpret_cast<Bytef*>(part.deflated.data());
  z.avail_out = static_cast<uInt>(part.deflated.size());
  deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  part.deflated.resize(part.deflated.size() - z.avail_out);
  deflateEnd(&z);
}

inline void chunk(std::string& out, const char* type, const std::string& data) {
  std::string body = type + data;
  for (uint32_t v : {static_cast<uint32_t>(data.size())})
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  out += body;
  const uint32_t crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(crc >> shift);
}

// `threads` 0: one per core, as that encoder counted them.
inline std::string encode(const QImage& picture, int threads = 0) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  threads = std::min(threads, 16);
  if (threads == 1) return with_libpng(picture);
  const int h = picture.height(), bands = std::min(threads, std::max(1, h / 32));
  std::vector<Part> parts(static_cast<size_t>(bands));
  std::vector<std::thread> crew;
  for (int i = 0; i < bands; ++i)
    crew.emplace_back([&, i] {
      deflate_band(picture, static_cast<int>(int64_t(h) * i / bands), static_cast<int>(int64_t(h) * (i + 1) / bands),
                   i + 1 == bands, parts[static_cast<size_t>(i)]);
    });
  for (auto& t : crew) t.join();
  std::string stream = "\x78\x01";
  uLong adler = 1;
  for (const Part& p : parts) {
    stream += p.deflated;
    adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.raw));
  }
  for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>(adler >> shift);
  std::string header;
  for (uint32_t v : {static_cast<uint32_t>(picture.width()), static_cast<uint32_t>(h)})
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(v >> shift);
  header.append("\x08\x06\x00\x00\x00", 5);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", stream);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace zlib_png
