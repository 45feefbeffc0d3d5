#include "capture/png.h"

#include <libdeflate.h>
#include <sched.h>
#include <sys/mman.h>
#include <zlib.h>
#include <algorithm>
#include <array>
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

// Bytes that may be read past a deflate stream's end while its blocks are
// walked, and that take the stored block which opens the end.
constexpr size_t ROOM = 16;

// Reads the bits of a deflate stream, least significant first, without
// producing its data. Reads up to 8 bytes at the bit it is at, so the stream
// must be followed by ROOM bytes.
struct Bits {
  const uint8_t* data;
  size_t pos = 0;  // in bits
  uint64_t peek() const {
    uint64_t v;
    std::memcpy(&v, data + (pos >> 3), sizeof v);
    return v >> (pos & 7);
  }
  uint32_t take(int n) {
    const uint32_t v = static_cast<uint32_t>(peek() & ((uint64_t(1) << n) - 1));
    pos += static_cast<size_t>(n);
    return v;
  }
};

// A canonical Huffman code. A table indexed by the next FAST_BITS bits holds
// the symbol and length of every code that short; a longer code (the
// compressor gives those to rare symbols) is read bit by bit from the
// counts of each length. A table as wide as the longest code would cost
// more to fill, block after block, than walking the block's symbols does.
struct Code {
  static constexpr int FAST_BITS = 10;
  int bits = 0;  // the table's index width: the longest code, at most FAST_BITS
  std::array<uint16_t, size_t(1) << FAST_BITS> entries{};  // symbol << 4 | length; 0: no code that short
  int count[16] = {};
  uint16_t sorted[320] = {};  // the symbols by code length, then by value
  bool build(const uint8_t* lengths, int n) {
    std::fill(std::begin(count), std::end(count), 0);
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    int left = 1, longest = 0;
    for (int len = 1; len < 16; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
      if (count[len]) longest = len;
    }
    int offset[16] = {};
    for (int len = 1; len < 15; ++len) offset[len + 1] = offset[len] + count[len];
    for (int symbol = 0; symbol < n; ++symbol)
      if (lengths[symbol]) sorted[offset[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
    bits = std::min(longest, FAST_BITS);
    const size_t size = size_t(1) << bits;
    std::fill(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(size), 0);
    int next[16] = {};
    for (int len = 1, code = 0; len < 16; ++len) next[len] = code = (code + count[len - 1]) << 1;
    for (int symbol = 0; symbol < n; ++symbol) {
      const int len = lengths[symbol];
      if (!len || len > bits) continue;
      const int code = next[len]++;
      int reversed = 0;
      for (int k = 0; k < len; ++k) reversed |= ((code >> k) & 1) << (len - 1 - k);
      for (size_t r = static_cast<size_t>(reversed); r < size; r += size_t(1) << len)
        entries[r] = static_cast<uint16_t>(symbol << 4 | len);
    }
    return true;
  }
  // The next symbol, or -1 where the bits are no code.
  int decode(Bits& in) const {
    if (bits == 0) return -1;
    const uint16_t e = entries[in.peek() & ((uint64_t(1) << bits) - 1)];
    if ((e & 15) == 0) return decode_long(in);
    in.pos += e & 15;
    return e >> 4;
  }
  // A code longer than the table, read a bit at a time: the codes of each
  // length follow those of the lengths before, in the order of `sorted`.
  int decode_long(Bits& in) const {
    const uint64_t v = in.peek();
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
      code |= static_cast<int>((v >> (len - 1)) & 1);
      if (code - count[len] < first) {
        in.pos += static_cast<size_t>(len);
        return sorted[index + (code - first)];
      }
      index += count[len];
      first = (first + count[len]) << 1;
      code <<= 1;
    }
    return -1;
  }
};

constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Where a stream's final block begins and where the stream ends, in bits.
struct Ends {
  size_t final_header = 0;
  size_t end = 0;
};

// Walks the blocks of a raw deflate stream of `size` bytes, decoding its
// symbols but not its data: a fraction of the time inflating it takes.
base::Result<Ends> walk(const uint8_t* data, size_t size) {
  Bits in{data};
  const size_t limit = size * 8;
  Code literals, distances, lengths_code;
  uint8_t lengths[320];
  for (;;) {
    const size_t header = in.pos;
    const bool final = in.take(1);
    const uint32_t type = in.take(2);
    if (type == 0) {
      in.pos = (in.pos + 7) & ~size_t(7);
      const uint32_t length = in.take(16);
      if ((in.take(16) ^ 0xffff) != length) return base::fail("a stored block's length does not check");
      in.pos += size_t(length) * 8;
    } else if (type == 1 || type == 2) {
      int literal_count = 288, distance_count = 30;
      if (type == 1) {
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        std::memset(lengths + 288, 5, 30);
      } else {
        literal_count = static_cast<int>(in.take(5)) + 257;
        distance_count = static_cast<int>(in.take(5)) + 1;
        const int length_codes = static_cast<int>(in.take(4)) + 4;
        static constexpr uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        uint8_t code_lengths[19] = {};
        for (int i = 0; i < length_codes; ++i) code_lengths[ORDER[i]] = static_cast<uint8_t>(in.take(3));
        if (!lengths_code.build(code_lengths, 19)) return base::fail("a block's code lengths do not check");
        for (int i = 0; i < literal_count + distance_count;) {
          const int symbol = lengths_code.decode(in);
          int repeat = 1;
          uint8_t value = 0;
          if (symbol < 0) return base::fail("a block's code lengths do not check");
          if (symbol < 16) {
            value = static_cast<uint8_t>(symbol);
          } else if (symbol == 16) {
            if (i == 0) return base::fail("a block's code lengths do not check");
            value = lengths[i - 1];
            repeat = 3 + static_cast<int>(in.take(2));
          } else {
            repeat = symbol == 17 ? 3 + static_cast<int>(in.take(3)) : 11 + static_cast<int>(in.take(7));
          }
          if (i + repeat > literal_count + distance_count) return base::fail("a block's code lengths do not check");
          std::memset(lengths + i, value, static_cast<size_t>(repeat));
          i += repeat;
        }
        if (in.pos > limit) return base::fail("the compressed data ends inside a block");
      }
      if (!literals.build(lengths, literal_count) || !distances.build(lengths + literal_count, distance_count))
        return base::fail("a block's codes do not check");
      for (;;) {
        const int symbol = literals.decode(in);
        if (symbol < 0 || symbol > 285 || in.pos > limit) return base::fail("a block's data do not check");
        if (symbol < 256) continue;
        if (symbol == 256) break;
        in.pos += LENGTH_EXTRA[symbol - 257];
        const int distance = distances.decode(in);
        if (distance < 0 || distance > 29) return base::fail("a block's data do not check");
        in.pos += DISTANCE_EXTRA[distance];
      }
    } else {
      return base::fail("a block of an unknown type");
    }
    if (in.pos > limit) return base::fail("the compressed data ends inside a block");
    if (final) return Ends{header, in.pos};
  }
}

// Makes a complete raw deflate stream of `size` bytes continuable: clears the
// final-block bit of its last block and ends it with an empty stored block,
// which brings it to a byte boundary. Needs ROOM bytes after `size`; returns
// the new size.
base::Result<size_t> open_end(uint8_t* data, size_t size) {
  auto ends = walk(data, size);
  if (!ends) return std::move(ends).error().context("checking the compressed data");
  data[ends->final_header >> 3] &= static_cast<uint8_t>(~(1u << (ends->final_header & 7)));
  size_t end = (ends->end + 7) >> 3;
  const int unused = static_cast<int>((8 - (ends->end & 7)) & 7);  // bits of the last byte
  // The empty stored block: three header bits of zeros, zeros to the byte
  // boundary, then its length 0 and that length's complement.
  if (end > 0) data[end - 1] &= static_cast<uint8_t>((0x100 >> unused) - 1);
  if (unused < 3) data[end++] = 0;
  for (uint8_t b : {0x00, 0x00, 0xff, 0xff}) data[end++] = b;
  return end;
}

// Memory a thread keeps between bands; larger buffers are let go once it
// has no band left to work.
constexpr size_t KEEP_BUFFER = size_t(8) << 20;

// What a thread works its bands with: its compressor, and the filtered rows
// of the band it is at. Kept for the thread's next band, so that a picture's
// bands write into pages the thread has used before: fresh memory costs the
// kernel a page of zeros per page written.
struct Tools {
  libdeflate_compressor* compressor = nullptr;
  Bytes filtered;
  std::vector<uint8_t> converted;  // two rows as RGBA, for pictures in another byte order
  Tools() = default;
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;
  ~Tools() {
    if (compressor) libdeflate_free_compressor(compressor);
  }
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
    list_.push_back(std::move(b));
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

void encode_band(const Rows& picture, int top, int bottom, bool last, Band& band, Spares& spares) {
  const size_t n = static_cast<size_t>(picture.width) * 4;
  Tools& t = tools();
  band.raw_length = static_cast<size_t>(bottom - top) * (n + 1);
  band.length = 0;
  band.error.clear();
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
  band.adler = libdeflate_adler32(1, t.filtered.data.get(), band.raw_length);
  if (!t.compressor && !(t.compressor = libdeflate_alloc_compressor(LEVEL))) {
    band.error = "the compressor could not start";
    return;
  }
  // Room to walk past the end, and for the stored block that opens it.
  const size_t room = libdeflate_deflate_compress_bound(t.compressor, band.raw_length) + ROOM;
  if (!band.deflated.data) band.deflated = spares.take();
  band.deflated.reserve(room);
  const size_t size = libdeflate_deflate_compress(t.compressor, t.filtered.data.get(), band.raw_length,
                                                  band.deflated.data.get(), room - ROOM);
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

// The most bytes a PNG of bands of these raw lengths takes: each band's
// deflate data within its compressor's bound (a thousandth over the raw
// length and a few bytes), the stored block that opens it, its chunks'
// headers and checksums, and the file's own chunks.
size_t size_bound(const std::vector<size_t>& raw_lengths) {
  size_t bound = 8 + 25 + 12 + 2 + 4 + 64;
  for (size_t raw : raw_lengths) {
    const size_t deflated = raw + raw / 256 + 256 + ROOM;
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
  // Opening a band's end walks its blocks, which costs about a fifth of
  // compressing it: the last band, which is not opened, gets more rows so
  // that all take about as long (weights 6 and 5).
  const int64_t weights = 6 * int64_t(bands - 1) + 5;
  auto top_of = [h, bands, weights](int i) { return i == bands ? h : static_cast<int>(int64_t(h) * 6 * i / weights); };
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
    encode_band(rows, top_of(i), top_of(i + 1), i + 1 == bands, band, spares);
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
