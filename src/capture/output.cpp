#include "capture/output.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <png.h>
#include <zlib.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "services/paths.h"
#include "services/platform.h"
#include "base/duration.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "base/ui.h"
#include "capture/naming.h"
#include "library/history.h"
#include "library/image_lru.h"
#include "library/upload.h"

namespace output {

namespace {

using Clock = std::chrono::steady_clock;

// ---- Clipboard writes on the UI thread -------------------------------------

// One clipboard write asked for by a worker. The worker waits for `result` a
// bounded time; a write whose worker has given up is skipped.
struct UiCall {
  std::function<base::Result<imp::Attempt>()> write;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<base::Result<imp::Attempt>> result;
  bool abandoned = false;
};

std::mutex calls_mutex;
std::deque<std::shared_ptr<UiCall>> calls;

// Runs every waiting clipboard write; UI thread only.
void serve_calls() {
  for (;;) {
    std::shared_ptr<UiCall> call;
    {
      std::lock_guard lock(calls_mutex);
      if (calls.empty()) return;
      call = std::move(calls.front());
      calls.pop_front();
    }
    {
      std::lock_guard lock(call->mutex);
      if (call->abandoned) continue;
    }
    auto r = call->write();
    std::lock_guard lock(call->mutex);
    call->result = std::move(r);
    call->done.notify_all();
  }
}

// How long a worker waits for the UI thread to make one write: long enough for
// a busy UI thread, short enough that a stopped event loop does not hang it.
constexpr auto UI_WAIT = std::chrono::seconds(3);

base::Result<imp::Attempt> on_ui_thread(std::function<base::Result<imp::Attempt>()> write) {
  if (base::on_ui_thread()) return write();
  if (!QCoreApplication::instance()) return base::fail("there is no clipboard without the app");
  auto call = std::make_shared<UiCall>();
  call->write = std::move(write);
  {
    std::lock_guard lock(calls_mutex);
    calls.push_back(call);
  }
  base::post_ui(serve_calls);
  std::unique_lock lock(call->mutex);
  if (!call->done.wait_for(lock, UI_WAIT, [&] { return call->result.has_value(); })) {
    call->abandoned = true;
    return base::fail("the app did not get to the clipboard in time");
  }
  return std::move(*call->result);
}

// Sets the clipboard to `data` (made on the UI thread, where Qt takes it over).
// Busy: after setting, the clipboard is not ours, another writer holds it.
base::Status write_clipboard(std::function<QMimeData*()> make) {
  return imp::retry_while_busy(
      [&]() {
        return on_ui_thread([&]() -> base::Result<imp::Attempt> {
          QClipboard* clipboard = QGuiApplication::clipboard();
          if (!clipboard) return base::fail("there is no clipboard");
          QMimeData* data = make();
          clipboard->setMimeData(data, QClipboard::Clipboard);
          if (clipboard->mimeData(QClipboard::Clipboard) != data) return imp::Attempt::Busy;
          return imp::Attempt::Done;
        });
      },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); });
}

// ---- PNG --------------------------------------------------------------------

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

struct Band {
  std::string deflated;
  uLong adler = 1;
  size_t raw_length = 0;
  std::string error;
};

void encode_band(const QImage& picture, int top, int bottom, bool last, Band& band) {
  const size_t n = static_cast<size_t>(picture.width()) * 4;
  std::vector<uint8_t> zero(n, 0);
  std::vector<uint8_t> work[5];
  for (auto& w : work) w.resize(n);
  std::vector<uint8_t> filtered(n + 1);
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
    band.error = "the compressor could not start";
    return;
  }
  band.deflated.resize(deflateBound(&z, (n + 1) * static_cast<size_t>(bottom - top)) + 64);
  z.next_out = reinterpret_cast<Bytef*>(band.deflated.data());
  z.avail_out = static_cast<uInt>(band.deflated.size());
  for (int y = top; y < bottom; ++y) {
    const uint8_t* prev = y == 0 ? zero.data() : picture.constScanLine(y - 1);
    filter_row(picture.constScanLine(y), prev, n, filtered.data(), work);
    band.adler = adler32(band.adler, filtered.data(), static_cast<uInt>(filtered.size()));
    band.raw_length += filtered.size();
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    const int flush = y + 1 < bottom ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
    const int r = deflate(&z, flush);
    if ((r != Z_OK && r != Z_STREAM_END) || z.avail_in != 0) {
      band.error = "the compressor ran out of room";
      deflateEnd(&z);
      return;
    }
  }
  band.deflated.resize(band.deflated.size() - z.avail_out);
  deflateEnd(&z);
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
  put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data() + at), static_cast<uInt>(data.size() + 4))));
}

base::Result<std::string> encode_in_bands(const QImage& picture, int threads) {
  const int h = picture.height();
  const int bands = std::min(threads, std::max(1, h / 32));
  std::vector<Band> parts(static_cast<size_t>(bands));
  std::vector<std::thread> workers;
  for (int i = 0; i < bands; ++i) {
    const int top = static_cast<int>(static_cast<int64_t>(h) * i / bands);
    const int bottom = static_cast<int>(static_cast<int64_t>(h) * (i + 1) / bands);
    auto job = [&picture, &parts, i, top, bottom, bands] {
      encode_band(picture, top, bottom, i + 1 == bands, parts[static_cast<size_t>(i)]);
    };
    if (i + 1 == bands) job();
    else workers.emplace_back(job);
  }
  for (auto& w : workers) w.join();
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, static_cast<uint32_t>(picture.width()));
  put_u32(ihdr, static_cast<uint32_t>(h));
  ihdr.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", ihdr);
  std::string stream("\x78\x01", 2);  // zlib header for a 32 KiB window at the fastest level
  uLong adler = 1;
  for (const Band& b : parts) {
    if (!b.error.empty()) return base::fail(b.error);
    stream += b.deflated;
    adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.raw_length));
  }
  put_u32(stream, static_cast<uint32_t>(adler));
  constexpr size_t IDAT_SIZE = 1 << 20;
  for (size_t at = 0; at < stream.size(); at += IDAT_SIZE)
    put_chunk(out, "IDAT", std::string_view(stream).substr(at, IDAT_SIZE));
  put_chunk(out, "IEND", {});
  return out;
}

// ---- Deliveries in progress -------------------------------------------------

std::mutex running_mutex;
std::condition_variable running_changed;
int running_count = 0;

void delivery_started() {
  std::lock_guard lock(running_mutex);
  ++running_count;
}

void delivery_ended() {
  std::lock_guard lock(running_mutex);
  --running_count;
  running_changed.notify_all();
}

}  // namespace

namespace imp {

base::Status retry_while_busy(const std::function<base::Result<Attempt>()>& attempt,
                              const std::function<void()>& pause) {
  constexpr int RETRIES = 50;
  for (int i = 0;; ++i) {
    auto r = attempt();
    if (!r) return std::move(r).error();
    if (*r == Attempt::Done) return base::ok();
    if (i == RETRIES) return base::fail("the clipboard stayed busy with another app");
    pause();
  }
}

}  // namespace imp

base::Status copy_image(const QImage& picture) {
  return write_clipboard([picture] {
    auto* data = new QMimeData();
    data->setImageData(picture);
    return data;
  });
}

base::Status copy_text(const std::string& text) {
  return write_clipboard([text] {
    auto* data = new QMimeData();
    data->setText(QString::fromStdString(text));
    return data;
  });
}

base::Status copy_saved_image(const std::filesystem::path& path) {
  // Only a regular file is read: a FIFO at the name would block delivery.
  auto file = image_lru::open_picture(path);
  if (!file) return std::move(file).error().context("reading the screenshot");
  QImageReader reader(file->get());
  reader.setAllocationLimit(1024);  // MiB: room for a picture across several 4K monitors
  QImage image = reader.read();
  if (image.isNull())
    return base::Error(reader.errorString().toStdString()).context("reading the screenshot");
  return copy_image(image.convertToFormat(QImage::Format_RGBA8888));
}

void report_failure(const std::string& message) {
  paths::log(fmt::format("delivery failed: {}", message));
  platform::imp::alert(message);
}

base::Result<std::string> encode_png(const QImage& source, int threads) {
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

int running() {
  std::lock_guard lock(running_mutex);
  return running_count;
}

void finish_deliveries(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const int at_start = running();
  if (at_start == 0) return;
  paths::log(fmt::format("waiting for {} deliveries to finish", at_start));
  for (;;) {
    serve_calls();
    std::unique_lock lock(running_mutex);
    if (running_count == 0) return;
    if (Clock::now() >= deadline) {
      paths::log(fmt::format("quit with {} deliveries still running", running_count));
      return;
    }
    running_changed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

base::Result<std::filesystem::path> save_png(const std::filesystem::path& folder, std::string_view stem,
                                             std::string_view png) {
  if (auto made = base::create_dirs(folder, 0777); !made)
    return std::move(made).error().context("creating screenshot folder");
  for (uint64_t n = 1;; ++n) {
    const std::string name = n == 1 ? fmt::format("{}.png", stem) : fmt::format("{}-{}.png", stem, n);
    const std::filesystem::path file = folder / name;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::os_error(errno, "creating screenshot file");
    }
    base::Status written = base::write_all(fd, png);
    if (written && ::close(fd) != 0) written = base::os_error(errno);
    else if (!written) ::close(fd);
    if (!written) {
      ::unlink(file.c_str());
      return std::move(written).error().context("writing screenshot");
    }
    return file;
  }
}

void run(Capture capture, Settings settings) {
  const auto t0 = Clock::now();
  // Tickets keep an older upload's link from replacing a newer capture on the clipboard.
  const uint64_t ticket = upload::NEXT_CAPTURE.fetch_add(1);
  if (!capture.upload) {
    uint64_t seen = upload::NEWEST_LOCAL_CAPTURE.load();
    while (seen < ticket && !upload::NEWEST_LOCAL_CAPTURE.compare_exchange_weak(seen, ticket)) {
    }
  }
  // The clipboard first, so the picture can be pasted even while saving is slow or fails.
  base::Status copied = copy_image(capture.image);
  const auto clipboard_time = Clock::now() - t0;

  const base::LocalTime now = base::local_now();
  const std::string stem = naming::file_stem(settings.file_name, now, capture.app, capture.title);
  base::Result<std::string> png = encode_png(capture.image);
  if (!png) png = std::move(png).error().context("encoding screenshot");

  base::Result<std::filesystem::path> saved = base::fail("");
  if (png) saved = save_png(settings.folder_for(base::local_now()), stem, *png);
  else saved = base::fail(png.error().full());

  std::optional<uint64_t> id;
  if (saved)
    id = history::record(*saved, capture.image, capture.app, capture.title, capture.upload, capture.preview);

  std::optional<std::string> message;
  if (!copied && !saved) {
    message = fmt::format("The screenshot could not be copied ({:#}) or saved ({:#}).", copied.error(), saved.error());
  } else if (!copied) {
    message = fmt::format("The screenshot was saved, but it could not be copied to the clipboard ({:#}).\n\n{}",
                          copied.error(), saved->string());
  } else if (!saved) {
    message = fmt::format("The screenshot is on your clipboard, but it could not be saved ({:#}).", saved.error());
  } else {
    paths::log(fmt::format("delivered {}x{} clipboard {}, total {} {}", capture.image.width(), capture.image.height(),
                           base::format_duration(clipboard_time), base::format_duration(Clock::now() - t0),
                           saved->string()));
  }

  if (capture.upload) {
    if (png) {
      upload::Job job;
      job.capture = id;
      job.png = std::move(*png);
      job.name = fmt::format("{}.png", stem);
      job.settings = std::move(settings);
      job.ticket = ticket;
      upload::enqueue(std::move(job));
    } else {
      report_failure(fmt::format("The screenshot could not be uploaded ({:#}).", png.error()));
    }
  }
  if (message) report_failure(*message);
}

void deliver(Capture capture, Settings settings) {
  delivery_started();
  auto body = [capture = std::move(capture), settings = std::move(settings)]() mutable {
    run(std::move(capture), std::move(settings));
    delivery_ended();
  };
  if (auto started = base::spawn_detached("deliver", std::move(body)); !started) {
    delivery_ended();
    paths::log(fmt::format("could not start delivery: {}", started.error()));
    // The picture is lost: say so instead of leaving the user waiting for it.
    report_failure(fmt::format("The screenshot could not be delivered ({}).", started.error()));
  }
}

}  // namespace output
