#include "capture/png.h"

#include <png.h>
#include <zlib.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace png {

namespace {


// libpng reports errors through longjmp: this frame holds nothing that needs
// a destructor, and the message is kept in plain storage.
struct PngSink {
  std::string* out;
  char message[256];
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), length);
}

void png_flush_none(png_structp) {}

void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message);
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

bool encode_with_libpng(const QImage& picture, std::string& out, PngSink& sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn);
  if (!png) {
    std::snprintf(sink.message, sizeof sink.message, "the encoder could not start");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, &sink, png_append, png_flush_none);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width()), static_cast<png_uint_32>(picture.height()), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (int y = 0; y < picture.height(); ++y) png_write_row(png, picture.constScanLine(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  (void)out;
  return true;
}

// The parallel form: each band of rows is filtered with the same adaptive
// choice libpng makes (the filter whose output has the smallest sum of
// absolute values) and deflated on its own; all bands but the last end on a
// byte boundary (a sync flush), so their raw deflate data concatenate into one
// stream under one zlib header and one combined checksum.

inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// Writes the filter byte and the filtered row to `out` (1 + n bytes).
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out, std::vector<uint8_t> (&work)[5]) {
  constexpr size_t BPP = 4;
  auto cost = [](const uint8_t* o, size_t len) {
    uint64_t sum = 0;
    for (size_t i = 0; i < len; ++i) sum += o[i] < 128 ? o[i] : 256 - o[i];
    return sum;
  };
  uint8_t* none = work[0].data();
  uint8_t* sub = work[1].data();
  uint8_t* up = work[2].data();
  uint8_t* avg = work[3].data();
  uint8_t* pth = work[4].data();
  std::memcpy(none, row, n);
  for (size_t i = 0; i < BPP && i < n; ++i) {
    sub[i] = row[i];
    up[i] = static_cast<uint8_t>(row[i] - prev[i]);
    avg[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1));
    pth[i] = static_cast<uint8_t>(row[i] - prev[i]);
  }
  for (size_t i = BPP; i < n; ++i) sub[i] = static_cast<uint8_t>(row[i] - row[i - BPP]);
  for (size_t i = BPP; i < n; ++i) up[i] = static_cast<uint8_t>(row[i] - prev[i]);
  for (size_t i = BPP; i < n; ++i) avg[i] = static_cast<uint8_t>(row[i] - ((row[i - BPP] + prev[i]) >> 1));
  for (size_t i = BPP; i < n; ++i) pth[i] = static_cast<uint8_t>(row[i] - paeth(row[i - BPP], prev[i], prev[i - BPP]));
  uint64_t best_sum = UINT64_MAX;
  int best = 0;
  for (int f = 0; f < 5; ++f) {
    const uint64_t sum = cost(work[f].data(), n);
    if (sum < best_sum) {
      best_sum = sum;
      best = f;
    }
  }
  out[0] = static_cast<uint8_t>(best);
  std::memcpy(out + 1, work[best].data(), n);
}

// What one band is worked with: its compressor, row buffers and output,
// kept from one picture to the next so that a delivery writes into pages it
// has used before.
struct Band {
  z_stream z{};
  bool z_ready = false;
  std::vector<uint8_t> zero, work[5], filtered;
  std::string deflated;
  uLong adler = 1;
  size_t raw_length = 0;
  std::string error;
  Band() = default;
  Band(const Band&) = delete;
  Band& operator=(const Band&) = delete;
  ~Band() {
    if (z_ready) deflateEnd(&z);
  }
};

// Output kept by a band between pictures; more is let go after each.
constexpr size_t KEEP_OUTPUT = size_t(4) << 20;

void encode_band(const QImage& picture, int top, int bottom, bool last, Band& band) {
  const size_t n = static_cast<size_t>(picture.width()) * 4;
  band.zero.assign(n, 0);
  for (auto& w : band.work) w.resize(n);
  band.filtered.resize(n + 1);
  band.deflated.clear();
  band.adler = 1;
  band.raw_length = 0;
  band.error.clear();
  z_stream& z = band.z;
  if (band.z_ready) {
    deflateReset(&z);
  } else if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_FILTERED) == Z_OK) {
    band.z_ready = true;
  } else {
    band.error = "the compressor could not start";
    return;
  }
  // The output grows as it is made: sized for the worst case up front, the
  // bands together would hold as much again as the picture.
  constexpr size_t STEP = size_t(1) << 20;
  auto make_room = [&] {
    if (z.avail_out != 0) return;
    const size_t used = band.deflated.size();
    band.deflated.resize(used + STEP);
    z.next_out = reinterpret_cast<Bytef*>(band.deflated.data() + used);
    z.avail_out = static_cast<uInt>(STEP);
  };
  z.avail_out = 0;
  for (int y = top; y < bottom; ++y) {
    const uint8_t* prev = y == 0 ? band.zero.data() : picture.constScanLine(y - 1);
    filter_row(picture.constScanLine(y), prev, n, band.filtered.data(), band.work);
    band.adler = adler32(band.adler, band.filtered.data(), static_cast<uInt>(band.filtered.size()));
    band.raw_length += band.filtered.size();
    z.next_in = band.filtered.data();
    z.avail_in = static_cast<uInt>(band.filtered.size());
    const int flush = y + 1 < bottom ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
    // Room left after a call means the input is taken and the flush done.
    do {
      make_room();
      if (deflate(&z, flush) == Z_STREAM_ERROR) {
        band.error = "the compressor failed";
        deflateEnd(&z);
        band.z_ready = false;
        return;
      }
    } while (z.avail_out == 0);
  }
  band.deflated.erase(band.deflated.size() - z.avail_out);
}

// The encoder's threads, kept between pictures: a delivery wakes threads that
// are there already instead of starting new ones. One picture is encoded at a
// time; the caller works the last band itself. Threads left without work for
// IDLE_FOR end, and the last one out gives the bands' memory back.
class Crew {
 public:
  static constexpr auto IDLE_FOR = std::chrono::seconds(3);

  static Crew& get() {
    // Never destroyed: its threads may outlive the statics at exit.
    static Crew& crew = *new Crew;
    return crew;
  }

  // Runs job(i, band i) for every i below `count`, on crew threads and this
  // one; returns when all are done. The bands are this call's until the next.
  template <class Job, class Then>
  auto run(int count, Job job, Then then) {
    std::lock_guard one_picture(busy_);
    {
      std::unique_lock lock(m_);
      while (bands_.size() < static_cast<size_t>(count)) bands_.push_back(std::make_unique<Band>());
      job_ = job;
      count_ = count;
      next_ = 0;
      left_ = count - 1;
      running_ = true;
      for (int missing = count - 1 - threads_; missing > 0; --missing) {
        if (base::spawn_detached("png", [this] { serve(); })) ++threads_;
      }
      // Without any thread of its own the crew's bands are worked here.
      if (threads_ == 0) {
        lock.unlock();
        for (int i = 0; i + 1 < count; ++i) take(i);
        lock.lock();
      } else {
        wake_.notify_all();
      }
    }
    job(count - 1, *bands_[static_cast<size_t>(count - 1)]);
    {
      std::unique_lock lock(m_);
      // Bands nobody has taken yet are worked here too.
      while (next_ < count_ - 1) {
        const int i = next_++;
        lock.unlock();
        take(i);
        lock.lock();
      }
      done_.wait(lock, [&] { return left_ == 0; });
    }
    auto result = then(bands_);
    std::lock_guard lock(m_);
    running_ = false;
    job_ = nullptr;
    for (auto& b : bands_)
      if (b->deflated.capacity() > KEEP_OUTPUT) std::string().swap(b->deflated);
    if (threads_ == 0) bands_.clear();
    return result;
  }

 private:
  void take(int i) {
    job_(i, *bands_[static_cast<size_t>(i)]);
    std::lock_guard lock(m_);
    if (--left_ == 0) done_.notify_all();
  }

  void serve() {
    std::unique_lock lock(m_);
    for (;;) {
      if (!wake_.wait_for(lock, IDLE_FOR, [&] { return running_ && next_ < count_ - 1; })) {
        if (--threads_ == 0 && !running_) bands_.clear();
        return;
      }
      const int i = next_++;
      lock.unlock();
      take(i);
      lock.lock();
    }
  }

  std::mutex busy_;
  std::mutex m_;
  std::condition_variable wake_, done_;
  std::vector<std::unique_ptr<Band>> bands_;
  std::function<void(int, Band&)> job_;
  int threads_ = 0;
  int count_ = 0;
  int next_ = 0;
  int left_ = 0;
  bool running_ = false;
};

void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void put_chunk(std::string& out, const char* type, std::string_view data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const size_t at = out.size();
  out.append(type, 4);
  out.append(data);
  put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data() + at), static_cast<uInt>(data.size() + 4))));
}

constexpr size_t IDAT_SIZE = size_t(1) << 20;

// Writes pieces of one stream as IDAT chunks of IDAT_SIZE bytes (the last
// one shorter), as if the pieces were one string of `length` bytes.
class IdatWriter {
 public:
  IdatWriter(std::string& out, size_t length) : out_(out), left_(length) {}
  void add(std::string_view piece) {
    while (!piece.empty()) {
      if (in_chunk_ == 0) begin_chunk();
      const size_t take = std::min(piece.size(), in_chunk_);
      out_.append(piece.data(), take);
      crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(take));
      piece.remove_prefix(take);
      in_chunk_ -= take;
      if (in_chunk_ == 0) put_u32(out_, static_cast<uint32_t>(crc_));
    }
  }

 private:
  void begin_chunk() {
    in_chunk_ = std::min(left_, IDAT_SIZE);
    left_ -= in_chunk_;
    put_u32(out_, static_cast<uint32_t>(in_chunk_));
    out_.append("IDAT", 4);
    crc_ = crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4);
  }
  std::string& out_;
  size_t left_;
  size_t in_chunk_ = 0;
  uLong crc_ = 0;
};

base::Result<std::string> encode_in_bands(const QImage& picture, int threads) {
  const int h = picture.height();
  const int bands = std::min(threads, std::max(1, h / 32));
  auto job = [&picture, h, bands](int i, Band& band) {
    const int top = static_cast<int>(static_cast<int64_t>(h) * i / bands);
    const int bottom = static_cast<int>(static_cast<int64_t>(h) * (i + 1) / bands);
    encode_band(picture, top, bottom, i + 1 == bands, band);
  };
  return Crew::get().run(bands, job, [&](std::vector<std::unique_ptr<Band>>& parts) -> base::Result<std::string> {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_u32(ihdr, static_cast<uint32_t>(picture.width()));
    put_u32(ihdr, static_cast<uint32_t>(h));
    ihdr.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
    put_chunk(out, "IHDR", ihdr);
    // The zlib stream is its header, the bands and the checksum, cut into
    // IDAT chunks as it is written out.
    uLong adler = 1;
    size_t length = 2 + 4;
    for (int i = 0; i < bands; ++i) {
      const Band& b = *parts[static_cast<size_t>(i)];
      if (!b.error.empty()) return base::fail(b.error);
      adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.raw_length));
      length += b.deflated.size();
    }
    out.reserve(out.size() + length + (length / IDAT_SIZE + 1) * 12 + 12);
    IdatWriter idat(out, length);
    idat.add("\x78\x01");  // zlib header for a 32 KiB window at the fastest level
    for (int i = 0; i < bands; ++i) idat.add(parts[static_cast<size_t>(i)]->deflated);
    std::string checksum;
    put_u32(checksum, static_cast<uint32_t>(adler));
    idat.add(checksum);
    put_chunk(out, "IEND", {});
    return out;
  });
}

}  // namespace

base::Result<std::string> encode(const QImage& source, int threads) {
  if (source.isNull() || source.width() <= 0 || source.height() <= 0) return base::fail("the picture is empty");
  const QImage picture =
      source.format() == QImage::Format_RGBA8888 ? source : source.convertToFormat(QImage::Format_RGBA8888);
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  threads = std::min(threads, 16);
  // Bands pay off only for large pictures; small ones go through libpng as they are.
  if (threads > 1 && static_cast<int64_t>(picture.width()) * picture.height() >= 1 << 20)
    return encode_in_bands(picture, threads);
  std::string out;
  PngSink sink{&out, {}};
  if (!encode_with_libpng(picture, out, sink)) return base::fail(sink.message);
  return out;
}

}  // namespace png
