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

// A canonical Huffman code as one lookup table indexed by its longest
// code's worth of bits: each entry holds the symbol and its code's length (0
// where no code starts with those bits).
struct Code {
  int bits = 0;
  std::vector<uint16_t> entries;
  bool build(const uint8_t* lengths, int n) {
    int count[16] = {};
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    int left = 1;
    bits = 0;
    for (int len = 1; len < 16; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
      if (count[len]) bits = len;
    }
    int next[16] = {};
    for (int len = 1, code = 0; len < 16; ++len) next[len] = code = (code + count[len - 1]) << 1;
    entries.assign(size_t(1) << bits, 0);
    for (int symbol = 0; symbol < n; ++symbol) {
      const int len = lengths[symbol];
      if (!len) continue;
      const int code = next[len]++;
      int reversed = 0;
      for (int k = 0; k < len; ++k) reversed |= ((code >> k) & 1) << (len - 1 - k);
      for (size_t r = static_cast<size_t>(reversed); r < entries.size(); r += size_t(1) << len)
        entries[r] = static_cast<uint16_t>(symbol << 4 | len);
    }
    return true;
  }
  // The next symbol, or -1 where the bits are no code.
  int decode(Bits& in) const {
    const uint16_t e = entries.empty() ? 0 : entries[in.peek() & ((uint64_t(1) << bits) - 1)];
    if ((e & 15) == 0) return -1;
    in.pos += e & 15;
    return e >> 4;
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
  // Room to walk past the end, and for the stored block that opens it.
  const size_t room = libdeflate_deflate_compress_bound(band.compressor, band.raw_length) + ROOM;
  band.deflated.reserve(room);
  const size_t size = libdeflate_deflate_compress(band.compressor, band.filtered.data.get(), band.raw_length,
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
  // Opening a band's end walks its blocks, which costs about a fifth of
  // compressing it: the last band, which is not opened, gets more rows so
  // that all end at about the same time (weights 6 and 5).
  const int64_t weights = 6 * int64_t(bands - 1) + 5;
  auto top_of = [h, bands, weights](int i) { return i == bands ? h : static_cast<int>(int64_t(h) * 6 * i / weights); };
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
