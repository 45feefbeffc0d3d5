#include "capture/png.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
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
#include <utility>
#include <vector>

#include "base/thread.h"

namespace png {

namespace {

// Each band of rows is filtered and compressed on its own, as raw deflate
// data; all bands but the last end on a full flush (byte-aligned, no final
// block, no history reached across), so that their data concatenate into
// one stream under one zlib header and one combined checksum.

// ISA-L's level 1: about four times libdeflate's fastest level on screen
// pictures, for files within a fraction of a percent of its size. Level 0
// is quicker still but makes half as many bytes again to send and store.
constexpr int LEVEL = 1;

// Writes the filter byte and the filtered row to `out` (1 + n bytes), with
// `prev` the row above (zeros above the first). The Up filter alone: one pass
// that vectorises, and with a fast deflate it gives smaller files of screen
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
  Bytes() = default;
  Bytes(Bytes&& other) noexcept : data(std::move(other.data)), capacity(std::exchange(other.capacity, 0)) {}
  Bytes& operator=(Bytes&& other) noexcept {
    data = std::move(other.data);
    capacity = std::exchange(other.capacity, 0);
    return *this;
  }
  void reserve(size_t n) {
    if (n <= capacity) return;
    data.reset();
    capacity = 0;
    // A small block is not rounded up to a huge page, which would make all
    // of that page resident for a few hundred kilobytes.
    const bool huge = n >= 2 * HUGE_PAGE;
    const size_t size = huge ? (n + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE : n;
    auto* p = static_cast<uint8_t*>(huge ? std::aligned_alloc(HUGE_PAGE, size) : std::malloc(size));
    if (!p) throw std::bad_alloc();
    if (huge) madvise(p, size, MADV_HUGEPAGE);
    data.reset(p);
    capacity = size;
  }
  void release() {
    data.reset();
    capacity = 0;
  }
};

// Memory a thread keeps between bands; larger buffers are let go once it
// has no band left to work.
constexpr size_t KEEP_BUFFER = size_t(8) << 20;

// What a thread works its bands with: the compressor's working memory, and
// the filtered rows of the band it is at. Kept for the thread's next band,
// so that a picture's bands write into pages the thread has used before:
// fresh memory costs the kernel a page of zeros per page written.
struct Tools {
  std::vector<uint8_t> level_buffer;  // the compressor's hash tables and symbols
  Bytes filtered;
  std::vector<uint8_t> converted;  // two rows as RGBA, for pictures in another byte order
  void trim() {
    if (filtered.capacity > KEEP_BUFFER) filtered.release();
  }
};

Tools& tools() {
  thread_local Tools mine;
  return mine;
}

// The output buffers of bands written into the file already, for the bands
// still to come: a picture's bands reuse a few buffers instead of each
// faulting in its own.
class Spares {
 public:
  Bytes take() {
    std::lock_guard lock(m_);
    if (list_.empty()) return {};
    Bytes b = std::move(list_.back());
    list_.pop_back();
    return b;
  }
  void give(Bytes b) {
    if (!b.data) return;
    std::lock_guard lock(m_);
    try {
      list_.push_back(std::move(b));
    } catch (const std::bad_alloc&) {
      // Not kept: the band to come makes its own.
    }
  }

 private:
  std::mutex m_;
  std::vector<Bytes> list_;
};

// One band of rows: its raw length, its deflate data until they are written
// into the file, and how it went.
struct Band {
  Bytes deflated;
  size_t raw_length = 0;
  size_t length = 0;
  uint32_t adler = 1;
  std::string error;
};

// The byte orders the encoder reads without a conversion of the whole
// picture first: its own RGBA, and the B,G,R,A words of Qt's 32-bit formats
// (a frozen screen's B,G,R,X among them, whose fourth byte is taken as 255).
enum class Order { Rgba, Bgra, Bgrx };

// The rows of a picture as they lie in memory.
struct Rows {
  const uint8_t* first = nullptr;
  size_t stride = 0;
  int width = 0, height = 0;
  Order order = Order::Rgba;
  const uint8_t* row(int y) const { return first + static_cast<size_t>(y) * stride; }
};

// `pixels` B,G,R,A words as R,G,B,A, alpha 255 when `opaque`. Written on
// whole pixels as 32-bit words so that the compiler turns the loop into
// vector shifts and masks (this file is built at -O3).
void to_rgba(const uint8_t* src, uint8_t* dst, size_t pixels, bool opaque) {
  const uint32_t alpha = opaque ? 0xff000000u : 0;
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    v = (v & 0xff00ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu) | alpha;
    std::memcpy(dst + i * 4, &v, 4);
  }
}

// Row `y` as RGBA: the row itself, or converted into `into`.
const uint8_t* rgba_row(const Rows& p, int y, uint8_t* into) {
  if (p.order == Order::Rgba) return p.row(y);
  to_rgba(p.row(y), into, static_cast<size_t>(p.width), p.order == Order::Bgrx);
  return into;
}

// The most deflate bytes a band of `raw` bytes takes: data that do not
// shrink go out as stored blocks, 5 bytes of header per 64 KiB, and the
// stream's header and flush take a few bytes more.
size_t deflate_bound(size_t raw) { return raw + raw / 256 + 256; }

void encode_band(const Rows& picture, int top, int bottom, bool last, Band& band, Spares& spares) {
  const size_t n = static_cast<size_t>(picture.width) * 4;
  Tools& t = tools();
  band.raw_length = static_cast<size_t>(bottom - top) * (n + 1);
  band.length = 0;
  band.error.clear();
  if (deflate_bound(band.raw_length) > UINT32_MAX) {
    band.error = "the picture is too large for one band";
    return;
  }
  t.filtered.reserve(band.raw_length);
  if (picture.order != Order::Rgba) t.converted.resize(2 * n);
  uint8_t* rows = t.filtered.data.get();
  uint8_t* spare = t.converted.data();
  uint8_t* other = spare + n;
  // Each row is converted once: the row above is the last one's.
  const uint8_t* above = top > 0 ? rgba_row(picture, top - 1, other) : nullptr;
  for (int y = top; y < bottom; ++y) {
    uint8_t* out = rows + static_cast<size_t>(y - top) * (n + 1);
    const uint8_t* row = rgba_row(picture, y, spare);
    if (!above) {
      out[0] = 0;  // nothing above: the row as it is
      std::memcpy(out + 1, row, n);
    } else {
      filter_row(row, above, n, out);
    }
    above = row;
    std::swap(spare, other);
  }
  band.adler = isal_adler32(1, t.filtered.data.get(), band.raw_length);
  if (t.level_buffer.empty()) t.level_buffer.resize(ISAL_DEF_LVL1_DEFAULT);
  const size_t room = deflate_bound(band.raw_length);
  if (!band.deflated.data) band.deflated = spares.take();
  band.deflated.reserve(room);
  isal_zstream stream;
  isal_deflate_stateless_init(&stream);
  stream.level = LEVEL;
  stream.level_buf = t.level_buffer.data();
  stream.level_buf_size = static_cast<uint32_t>(t.level_buffer.size());
  stream.next_in = t.filtered.data.get();
  stream.avail_in = static_cast<uint32_t>(band.raw_length);
  stream.next_out = band.deflated.data.get();
  stream.avail_out = static_cast<uint32_t>(room);
  stream.end_of_stream = last ? 1 : 0;
  stream.flush = last ? NO_FLUSH : FULL_FLUSH;
  if (const int made = isal_deflate_stateless(&stream); made != COMP_OK) {
    band.error = "the compressor failed (" + std::to_string(made) + ")";
    return;
  }
  band.length = stream.total_out;
}

// The encoder's threads, kept between pictures: a delivery wakes threads that
// are there already instead of starting new ones. One picture is encoded at a
// time; the caller works its bands too. Bands are taken in their order, so
// that the first ones are done first and the picture's start can go out while
// the rest is still being made. Threads left without work for IDLE_FOR end,
// and the last one out gives the bands' memory back.
class Crew {
 public:
  static constexpr auto IDLE_FOR = std::chrono::seconds(3);

  static Crew& get() {
    // Never destroyed: its threads may outlive the statics at exit.
    static Crew& crew = *new Crew;
    return crew;
  }

  // Runs job(i, band i) for every i below `count`, on up to `workers`
  // threads, this one among them; returns when all are done.
  void run(int count, int workers, std::function<void(int, Band&)> job) {
    std::lock_guard one_picture(busy_);
    std::unique_lock lock(m_);
    while (bands_.size() < static_cast<size_t>(count)) bands_.push_back(std::make_unique<Band>());
    job_ = std::move(job);
    count_ = count;
    next_ = 0;
    left_ = count;
    running_ = true;
    for (int missing = std::min(workers, count) - 1 - threads_; missing > 0; --missing) {
      if (base::spawn_detached("png", [this] {
            base::run_as_batch_work();
            serve();
          }))
        ++threads_;
    }
    wake_.notify_all();
    while (next_ < count_) {
      const int i = next_++;
      lock.unlock();
      take(i);
      lock.lock();
    }
    done_.wait(lock, [&] { return left_ == 0; });
    running_ = false;
    job_ = nullptr;
    // A band whose data were not written (the picture failed) keeps none.
    for (auto& b : bands_) b->deflated.release();
    if (threads_ == 0) bands_.clear();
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
      if (!wake_.wait_for(lock, IDLE_FOR, [&] { return running_ && next_ < count_; })) {
        if (--threads_ == 0 && !running_) bands_.clear();
        return;
      }
      const int i = next_++;
      lock.unlock();
      take(i);
      lock.lock();
      if (next_ >= count_) tools().trim();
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

// The CRC-32 of PNG chunks (the gzip one), continued from `crc`.
uint32_t chunk_crc(uint32_t crc, const void* data, size_t size) {
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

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
  put_u32(out, chunk_crc(0, out.data() + at, data.size() + 4));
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
      crc_ = chunk_crc(crc_, piece.data(), take);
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
    crc_ = chunk_crc(0, "IDAT", 4);
  }
  std::string& out_;
  size_t left_;
  size_t in_chunk_ = 0;
  uint32_t crc_ = 0;
};

// The most bytes a PNG of bands of these raw lengths takes: each band's
// deflate data within its bound, its chunks' headers and checksums, and the
// file's own chunks.
size_t size_bound(const std::vector<size_t>& raw_lengths) {
  size_t bound = 8 + 25 + 12 + 2 + 4 + 64;
  for (size_t raw : raw_lengths) {
    const size_t deflated = deflate_bound(raw);
    bound += deflated + (deflated / IDAT_SIZE + 1) * 12;
  }
  return bound;
}

// Writes the PNG of a picture band by band into `out`, each band's IDAT
// chunks as soon as it and every band before it are done, and tells
// `progress` how far the file is written.
class Writer {
 public:
  Writer(std::string& out, const Rows& picture, int bands, const Progress& progress, Spares& spares)
      : out_(out), progress_(progress), spares_(spares), done_(static_cast<size_t>(bands), nullptr) {
    out_.append("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_u32(ihdr, static_cast<uint32_t>(picture.width));
    put_u32(ihdr, static_cast<uint32_t>(picture.height));
    ihdr.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
    put_chunk(out_, "IHDR", ihdr);
  }

  // Band `i` is done (on any thread): it and those after it that are done
  // too are written out, in their order.
  void done(int i, Band& band) {
    std::lock_guard lock(m_);
    done_[static_cast<size_t>(i)] = &band;
    const size_t before = out_.size();
    while (next_ < done_.size() && done_[next_] && error_.empty()) write(*done_[next_++]);
    if (out_.size() != before && error_.empty() && progress_) progress_(out_.size());
  }

  // Ends the file once every band is done.
  base::Status finish() {
    std::lock_guard lock(m_);
    if (!error_.empty()) return base::fail(error_);
    if (next_ != done_.size()) return base::fail("a band of the picture was not written");
    if (!fits(12)) return base::fail(error_);
    put_chunk(out_, "IEND", {});
    if (progress_) progress_(out_.size());
    return base::ok();
  }

 private:
  // Whether `more` bytes fit the room reserved: the bytes written so far
  // must never move while they are read.
  bool fits(size_t more) {
    if (out_.size() + more <= out_.capacity()) return true;
    error_ = "the PNG outgrew the room made for it";
    return false;
  }

  void write(Band& b) {
    if (!b.error.empty()) {
      error_ = b.error;
      return;
    }
    const bool first = next_ == 1, last = next_ == done_.size();
    adler_ = adler32_combine(adler_, b.adler, static_cast<z_off_t>(b.raw_length));
    const size_t length = b.length + (first ? 2 : 0) + (last ? 4 : 0);
    if (!fits(length + (length / IDAT_SIZE + 1) * 12)) return;
    IdatWriter idat(out_, length);
    if (first) idat.add("\x78\x01");  // zlib header for a 32 KiB window at the fastest level
    idat.add({reinterpret_cast<const char*>(b.deflated.data.get()), b.length});
    spares_.give(std::move(b.deflated));
    if (last) {
      std::string checksum;
      put_u32(checksum, static_cast<uint32_t>(adler_));
      idat.add(checksum);
    }
  }

  std::mutex m_;
  std::string& out_;
  const Progress& progress_;
  Spares& spares_;
  std::vector<Band*> done_;
  size_t next_ = 0;
  uLong adler_ = 1;
  std::string error_;
};

// Asks for huge pages for the whole 2 MiB pages of a large block: a big
// file written into fresh memory at the usual page size takes a fault every
// 4 KiB.
void huge_pages(void* data, size_t size) {
  if (size < 2 * Bytes::HUGE_PAGE) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + Bytes::HUGE_PAGE - 1) & ~(Bytes::HUGE_PAGE - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(Bytes::HUGE_PAGE - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// The CPUs this process may run on, which can be fewer than the machine has.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Bands per thread: enough that the first bands are done well before the
// last, few enough that each is still worth a compressor's start. A large
// picture gets more, of at most BAND_BYTES of rows each: a paste of the
// picture while it is made waits at its end only for the last few bands,
// and each thread's rows stay in one small buffer.
constexpr int BANDS_PER_THREAD = 4;
constexpr int MOST_BANDS = 64;
constexpr size_t BAND_BYTES = size_t(4) << 20;

}  // namespace

base::Status encode_into(std::string& out, const QImage& source, const Progress& progress, int threads) {
  out.clear();
  if (source.isNull() || source.width() <= 0 || source.height() <= 0) return base::fail("the picture is empty");
  // Qt's 32-bit formats are B,G,R,A words in memory on this little-endian
  // machine: read as they are, with each row converted in its band's thread.
  QImage converted;
  Order order = Order::Rgba;
  switch (source.format()) {
    case QImage::Format_RGBA8888: break;
    case QImage::Format_RGB32: order = Order::Bgrx; break;
    case QImage::Format_ARGB32: order = Order::Bgra; break;
    default: converted = source.convertToFormat(QImage::Format_RGBA8888);
  }
  const QImage& picture = converted.isNull() ? source : converted;
  const Rows rows{picture.constBits(), static_cast<size_t>(picture.bytesPerLine()), picture.width(), picture.height(),
                  order};
  if (threads <= 0) threads = usable_cpus();
  threads = std::min(threads, 16);
  const int h = rows.height;
  // Bands pay off only for large pictures; small ones are one band on this thread.
  const bool banded = threads > 1 && static_cast<int64_t>(rows.width) * h >= 1 << 20;
  const size_t raw_total = static_cast<size_t>(h) * (static_cast<size_t>(rows.width) * 4 + 1);
  const int by_size = static_cast<int>(std::min<size_t>((raw_total + BAND_BYTES - 1) / BAND_BYTES, MOST_BANDS));
  const int bands =
      banded ? std::min({std::max(threads * BANDS_PER_THREAD, by_size), MOST_BANDS, std::max(1, h / 32)}) : 1;
  auto top_of = [h, bands](int i) { return static_cast<int>(int64_t(h) * i / bands); };
  std::vector<size_t> raw;
  for (int i = 0; i < bands; ++i)
    raw.push_back(static_cast<size_t>(top_of(i + 1) - top_of(i)) * (static_cast<size_t>(rows.width) * 4 + 1));
  // All of the file's room is made first, so that the bytes written never
  // move while a reader has them; pages never written are never resident.
  out.reserve(size_bound(raw));
  huge_pages(out.data(), out.capacity());
  Spares spares;
  Writer writer(out, rows, bands, progress, spares);
  auto job = [&rows, &writer, &spares, bands, top_of](int i, Band& band) {
    // A band that cannot have its memory fails the picture, on whichever
    // thread it was: the others still finish, and the caller gets the error.
    try {
      encode_band(rows, top_of(i), top_of(i + 1), i + 1 == bands, band, spares);
    } catch (const std::bad_alloc&) {
      band.error = "out of memory for the picture's rows";
    }
    writer.done(i, band);
  };
  if (banded) {
    Crew::get().run(bands, threads, job);
  } else {
    Band band;
    job(0, band);
  }
  tools().trim();
  return writer.finish();
}

base::Result<std::string> encode(const QImage& picture, int threads) {
  std::string out;
  if (auto made = encode_into(out, picture, nullptr, threads); !made) return std::move(made).error();
  return out;
}

}  // namespace png
