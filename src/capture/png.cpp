#include "capture/png.h"

#include <libdeflate.h>
#include <sched.h>
#include <sys/mman.h>
#include <zlib.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace png {

namespace {

// Each band of rows is filtered and compressed on its own, as raw deflate
// data; all bands but the last are then opened at their end (see open_end),
// so that their data concatenate into one stream under one zlib header and
// one combined checksum.

constexpr int LEVEL = 1;  // libdeflate's fastest level

// Writes the filter byte and the filtered row to `out` (1 + n bytes), with
// `prev` the row above (zeros above the first). The Up filter alone: one pass
// that vectorises, and with libdeflate it gives smaller files of screen
// pictures than a choice among all five per row did with zlib.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  out[0] = 2;
  uint8_t* o = out + 1;
  for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(row[i] - prev[i]);
}

// Memory that is written before it is read: no zero-filling, and the pages
// of a large block that are never written are never made resident. Large
// blocks ask for huge pages: a 4K picture's rows would take thousands of
// page faults to write at the usual page size.
struct Bytes {
  static constexpr size_t HUGE_PAGE = size_t(2) << 20;
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> data;
  size_t capacity = 0;
  void reserve(size_t n) {
    if (n <= capacity) return;
    data.reset();
    capacity = 0;
    const size_t size = (n + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(HUGE_PAGE, size));
    if (!p) throw std::bad_alloc();
    madvise(p, size, MADV_HUGEPAGE);
    data.reset(p);
    capacity = size;
  }
  void release() {
    data.reset();
    capacity = 0;
  }
};

// Makes a complete raw deflate stream of `size` bytes continuable: clears the
// final-block bit of its last block and ends it with an empty stored block,
// which brings it to a byte boundary. The block boundaries are found by
// decoding it with zlib, which stops at each one and says how many bits of
// the last byte it took are unused. Needs 5 bytes of room after `size`;
// returns the new size.
base::Result<size_t> open_end(uint8_t* data, size_t size) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return base::fail("the checker could not start");
  uint8_t junk[1 << 16];
  z.next_in = data;
  z.avail_in = static_cast<uInt>(size);
  // The first block's header starts the stream.
  bool last = data[0] & 1;
  if (last) data[0] &= ~1;
  int unused = 0;
  for (;;) {
    z.next_out = junk;
    z.avail_out = sizeof junk;
    const int ret = inflate(&z, Z_BLOCK);
    if (ret != Z_OK && ret != Z_STREAM_END) {
      inflateEnd(&z);
      return base::fail("the compressed data did not check");
    }
    // At a block boundary: the next header begins in the last byte taken
    // when some of its bits are unused, else in the next byte.
    if (z.data_type & 128) {
      unused = z.data_type & 7;
      if (last) break;
      if (unused != 0) {
        uint8_t& byte = z.next_in[-1];
        const uint8_t bit = static_cast<uint8_t>(0x100 >> unused);
        last = byte & bit;
        if (last) byte &= static_cast<uint8_t>(~bit);
      } else {
        if (z.avail_in == 0) {
          inflateEnd(&z);
          return base::fail("the compressed data ends without a final block");
        }
        last = z.next_in[0] & 1;
        if (last) z.next_in[0] &= ~1;
      }
    } else if (ret == Z_STREAM_END || (z.avail_in == 0 && z.avail_out != 0)) {
      inflateEnd(&z);
      return base::fail("the compressed data ends without a final block");
    }
  }
  size_t end = static_cast<size_t>(z.next_in - data);
  inflateEnd(&z);
  // The empty stored block: three header bits of zeros, zeros to the byte
  // boundary, then its length 0 and that length's complement.
  if (end > 0) data[end - 1] &= static_cast<uint8_t>((0x100 >> unused) - 1);
  if (unused < 3) data[end++] = 0;
  for (uint8_t b : {0x00, 0x00, 0xff, 0xff}) data[end++] = b;
  return end;
}

// What one band is worked with: its compressor, filtered rows and output,
// kept from one picture to the next so that a delivery writes into pages it
// has used before.
struct Band {
  libdeflate_compressor* compressor = nullptr;
  Bytes filtered, deflated;
  size_t raw_length = 0;
  size_t length = 0;
  uint32_t adler = 1;
  std::string error;
  Band() = default;
  Band(const Band&) = delete;
  Band& operator=(const Band&) = delete;
  ~Band() {
    if (compressor) libdeflate_free_compressor(compressor);
  }
};

// Memory kept by a band between pictures; larger buffers are let go after each.
constexpr size_t KEEP_BUFFER = size_t(8) << 20;

void encode_band(const QImage& picture, int top, int bottom, bool last, Band& band) {
  const size_t n = static_cast<size_t>(picture.width()) * 4;
  band.raw_length = static_cast<size_t>(bottom - top) * (n + 1);
  band.length = 0;
  band.error.clear();
  band.filtered.reserve(band.raw_length);
  uint8_t* rows = band.filtered.data.get();
  for (int y = top; y < bottom; ++y) {
    uint8_t* out = rows + static_cast<size_t>(y - top) * (n + 1);
    if (y == 0) {
      out[0] = 0;  // nothing above: the row as it is
      std::memcpy(out + 1, picture.constScanLine(0), n);
    } else {
      filter_row(picture.constScanLine(y), picture.constScanLine(y - 1), n, out);
    }
  }
  band.adler = libdeflate_adler32(1, band.filtered.data.get(), band.raw_length);
  if (!band.compressor && !(band.compressor = libdeflate_alloc_compressor(LEVEL))) {
    band.error = "the compressor could not start";
    return;
  }
  // Room for the stored block that opens the end.
  const size_t room = libdeflate_deflate_compress_bound(band.compressor, band.raw_length) + 5;
  band.deflated.reserve(room);
  const size_t size = libdeflate_deflate_compress(band.compressor, band.filtered.data.get(), band.raw_length,
                                                  band.deflated.data.get(), room - 5);
  if (size == 0) {
    band.error = "the compressor failed";
    return;
  }
  if (last) {
    band.length = size;
    return;
  }
  auto opened = open_end(band.deflated.data.get(), size);
  if (!opened) {
    band.error = opened.error().root();
    return;
  }
  band.length = *opened;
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
    for (auto& b : bands_) {
      if (b->filtered.capacity > KEEP_BUFFER) b->filtered.release();
      if (b->deflated.capacity > KEEP_BUFFER) b->deflated.release();
    }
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
  put_u32(out, libdeflate_crc32(0, out.data() + at, data.size() + 4));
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
      crc_ = libdeflate_crc32(crc_, piece.data(), take);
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
    crc_ = libdeflate_crc32(0, "IDAT", 4);
  }
  std::string& out_;
  size_t left_;
  size_t in_chunk_ = 0;
  uint32_t crc_ = 0;
};

// The PNG of `picture` from its bands, encoded by encode_band.
base::Result<std::string> assemble(const QImage& picture, const std::vector<const Band*>& bands) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, static_cast<uint32_t>(picture.width()));
  put_u32(ihdr, static_cast<uint32_t>(picture.height()));
  ihdr.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", ihdr);
  // The zlib stream is its header, the bands and the checksum, cut into
  // IDAT chunks as it is written out.
  uLong adler = 1;
  size_t length = 2 + 4;
  for (const Band* b : bands) {
    if (!b->error.empty()) return base::fail(b->error);
    adler = adler32_combine(adler, b->adler, static_cast<z_off_t>(b->raw_length));
    length += b->length;
  }
  out.reserve(out.size() + length + (length / IDAT_SIZE + 1) * 12 + 12);
  IdatWriter idat(out, length);
  idat.add("\x78\x01");  // zlib header for a 32 KiB window at the fastest level
  for (const Band* b : bands) idat.add({reinterpret_cast<const char*>(b->deflated.data.get()), b->length});
  std::string checksum;
  put_u32(checksum, static_cast<uint32_t>(adler));
  idat.add(checksum);
  put_chunk(out, "IEND", {});
  return out;
}

base::Result<std::string> encode_in_bands(const QImage& picture, int threads) {
  const int h = picture.height();
  const int bands = std::min(threads, std::max(1, h / 32));
  // Opening a band's end decodes it, which costs about half as much as
  // compressing it: the last band, which is not opened, gets more rows so
  // that all end at about the same time (weights 3 and 2).
  const int64_t weights = 3 * int64_t(bands - 1) + 2;
  auto top_of = [h, bands, weights](int i) {
    return i == bands ? h : static_cast<int>(int64_t(h) * 3 * i / weights);
  };
  auto job = [&picture, bands, top_of](int i, Band& band) {
    encode_band(picture, top_of(i), top_of(i + 1), i + 1 == bands, band);
  };
  return Crew::get().run(bands, job, [&](std::vector<std::unique_ptr<Band>>& parts) {
    std::vector<const Band*> done;
    for (int i = 0; i < bands; ++i) done.push_back(parts[static_cast<size_t>(i)].get());
    return assemble(picture, done);
  });
}

// The CPUs this process may run on, which can be fewer than the machine has.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

base::Result<std::string> encode(const QImage& source, int threads) {
  if (source.isNull() || source.width() <= 0 || source.height() <= 0) return base::fail("the picture is empty");
  const QImage picture =
      source.format() == QImage::Format_RGBA8888 ? source : source.convertToFormat(QImage::Format_RGBA8888);
  if (threads <= 0) threads = usable_cpus();
  threads = std::min(threads, 16);
  // Bands pay off only for large pictures; small ones are one band on this thread.
  if (threads > 1 && static_cast<int64_t>(picture.width()) * picture.height() >= 1 << 20)
    return encode_in_bands(picture, threads);
  Band band;
  encode_band(picture, 0, picture.height(), true, band);
  return assemble(picture, {&band});
}

}  // namespace png
