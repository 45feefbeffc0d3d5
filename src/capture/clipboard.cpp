#include "capture/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "services/log.h"
#include "base/thread.h"
#include "base/ui.h"
#include "capture/clipboard_server.h"
#include "capture/png.h"
#include "library/image_lru.h"
#include "library/notify.h"
#include "library/toast_kind.h"

namespace output {

namespace {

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
// Set once the display has gone away: there is no clipboard any more, and
// every write, waiting or new, fails at once.
std::atomic<bool> display_gone{false};

base::Error no_display() { return base::Error("the display went away"); }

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
    auto r = display_gone.load() ? base::Result<imp::Attempt>(no_display()) : call->write();
    std::lock_guard lock(call->mutex);
    call->result = std::move(r);
    call->done.notify_all();
  }
}

// How long a worker waits for the UI thread to make one write: long enough for
// a busy UI thread, short enough that a stopped event loop does not hang it.
std::atomic<int64_t> ui_wait_ms{3000};
std::function<void()> write_hook;  // tests: runs inside each write on the UI thread

base::Result<imp::Attempt> on_ui_thread(std::function<base::Result<imp::Attempt>()> write) {
  if (display_gone.load()) return no_display();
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
  if (!call->done.wait_for(lock, std::chrono::milliseconds(ui_wait_ms.load()),
                           [&] { return call->result.has_value(); })) {
    call->abandoned = true;
    return base::fail("the app did not get to the clipboard in time");
  }
  return std::move(*call->result);
}

// Sets the clipboard to `data` (made on the UI thread, where Qt takes it over).
// Busy: after setting, the clipboard is not ours, another writer holds it.
// Each queued write holds its own copy of `make`: the worker may stop waiting
// while the UI thread is still inside the write.
// One try at it, on the UI thread.
base::Result<imp::Attempt> set_clipboard(const std::function<QMimeData*()>& make) {
  if (write_hook) write_hook();
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return base::fail("there is no clipboard");
  clipboard_server::install();
  QMimeData* data = make();
  clipboard->setMimeData(data, QClipboard::Clipboard);
  if (clipboard->mimeData(QClipboard::Clipboard) != data) return imp::Attempt::Busy;
  return imp::Attempt::Done;
}

base::Status write_clipboard(std::function<QMimeData*()> make) {
  return imp::retry_while_busy([&]() { return on_ui_thread([make]() { return set_clipboard(make); }); },
                               [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); });
}

// ---- The clipboard's PNG ----------------------------------------------------

// How long a paste that Qt serves (without the clipboard server) waits for
// a picture's bytes still being made.
constexpr std::chrono::seconds PASTE_WAIT{5};

// Offers image/png only, served from bytes encoded once: a paste never
// encodes on the UI thread. The bytes may still be on their way (a delivery
// puts the item on the clipboard before its encode ends): the clipboard
// server sends them to a paste as they are made, off the UI thread.
class PngData : public QMimeData, public clipboard_server::Streamed {
 public:
  explicit PngData(std::shared_ptr<PendingPng> png) : png_(std::move(png)) {}
  QStringList formats() const override { return {QStringLiteral("image/png")}; }
  bool hasFormat(const QString& format) const override { return format == QLatin1String("image/png"); }
  std::shared_ptr<clipboard_server::Stream> stream() const override { return png_; }
  bool holds(const PendingPng* png) const { return png_.get() == png; }

 protected:
  QVariant retrieveData(const QString& format, QMetaType) const override {
    if (format != QLatin1String("image/png")) return {};
    return png_->wait(PASTE_WAIT);
  }

 private:
  std::shared_ptr<PendingPng> png_;
};

// The test builds' stand-in for the link's clipboard write, if one is set.
std::function<bool(const std::string&)>& link_writer() {
  static std::function<bool(const std::string&)> w;
  return w;
}

}  // namespace

namespace imp {

void set_ui_wait(std::chrono::milliseconds wait) { ui_wait_ms = wait.count(); }
void set_write_hook(std::function<void()> hook) { write_hook = std::move(hook); }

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

namespace testing {

void set_link_writer(std::function<bool(const std::string&)> writer) { link_writer() = std::move(writer); }

}  // namespace testing

base::Status copy_png(std::shared_ptr<PendingPng> png) {
  return write_clipboard([png] { return new PngData(png); });
}

std::shared_ptr<PendingPng> claim_clipboard() {
  if (display_gone.load() || !base::on_ui_thread()) return nullptr;
  auto claim = std::make_shared<PendingPng>();
  auto taken = set_clipboard([claim] { return new PngData(claim); });
  if (!taken || *taken != imp::Attempt::Done) return nullptr;
  return claim;
}

void drop_claim(const std::shared_ptr<PendingPng>& claim) {
  if (!claim) return;
  claim->set(base::fail("the capture was dropped"));
  base::post_ui([claim] {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    // Our own item only while we still own the clipboard.
    auto* item = dynamic_cast<const PngData*>(clipboard->mimeData(QClipboard::Clipboard));
    if (item && item->holds(claim.get())) clipboard->clear(QClipboard::Clipboard);
  });
}

PendingPng::PendingPng(QImage picture) : picture_(std::move(picture)) {}

void PendingPng::keep(QImage picture) {
  std::lock_guard lock(mutex_);
  if (!set_) picture_ = std::move(picture);
}

bool PendingPng::ready() {
  std::lock_guard lock(mutex_);
  return set_;
}

void PendingPng::told(size_t length) {
  {
    std::lock_guard lock(mutex_);
    data_ = bytes_.data();
    told_ = length;
  }
  clipboard_server::more();
}

base::Result<std::string_view> PendingPng::encode(const QImage& picture) {
  {
    std::lock_guard lock(mutex_);
    if (set_) return base::fail("the picture was encoded already");
  }
  // The encoder alone touches bytes_ until it is done; a reader reads the
  // bytes it was told of, which stay where they are.
  auto made = png::encode_into(bytes_, picture, [this](size_t n) { told(n); });
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    whole_ = made.has_value();
    if (whole_) {
      data_ = bytes_.data();
      told_ = bytes_.size();
      picture_ = QImage();
    } else {
      told_ = 0;
    }
    done_.notify_all();
  }
  clipboard_server::more();
  if (!made) return std::move(made).error();
  return std::string_view(bytes_);
}

void PendingPng::set(base::Result<std::string> png) {
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    if (png) {
      bytes_ = std::move(*png);
      data_ = bytes_.data();
      told_ = bytes_.size();
      whole_ = true;
      picture_ = QImage();
    }
    done_.notify_all();
  }
  clipboard_server::more();
}

clipboard_server::Stream::Now PendingPng::now() {
  std::lock_guard lock(mutex_);
  return {data_, told_, set_, whole_};
}

QByteArray PendingPng::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!done_.wait_for(lock, limit, [&] { return set_; })) return {};
  if (!whole_ && !picture_.isNull()) {
    // The encoder failed: one more try, kept for the pastes that follow. It
    // goes beside the failed bytes, which a transfer that was told of them
    // may be reading still; as far as those went, the new ones are the same.
    auto png = png::encode(picture_);
    picture_ = QImage();
    if (png) {
      again_ = std::move(*png);
      data_ = again_.data();
      told_ = again_.size();
      whole_ = true;
    }
  }
  return whole_ ? QByteArray(data_, static_cast<qsizetype>(told_)) : QByteArray();
}

namespace {

base::Status copy_encoded(base::Result<std::string> png) {
  if (!png) return std::move(png).error().context("encoding the picture");
  auto pending = std::make_shared<PendingPng>();
  pending->set(std::move(png));
  return copy_png(std::move(pending));
}

// The file's picture in RGBA, converted in the buffer it was decoded into.
base::Result<QImage> read_saved(const std::filesystem::path& path) {
  // Only a regular file is read: a FIFO at the name would block delivery.
  auto file = image_lru::open_picture(path);
  if (!file) return std::move(file).error().context("reading the screenshot");
  QImageReader reader(file->get());
  reader.setAllocationLimit(1024);  // MiB: room for a picture across several 4K monitors
  QImage image = reader.read();
  if (image.isNull()) return base::Error(reader.errorString().toStdString()).context("reading the screenshot");
  return std::move(image).convertToFormat(QImage::Format_RGBA8888);
}

}  // namespace

base::Status copy_image(const QImage& picture) { return copy_encoded(png::encode(picture)); }

base::Status copy_text(const std::string& text) {
  return write_clipboard([text] {
    auto* data = new QMimeData();
    data->setText(QString::fromStdString(text));
    return data;
  });
}

bool copy_link(const std::string& link, uint64_t more) {
  bool taken = false;
  if (link_writer()) {
    taken = link_writer()(link);
  } else if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(QString::fromStdString(link), QClipboard::Clipboard);
    // On X11 another client may hold on to the selection: then we do not own it.
    taken = clipboard->ownsClipboard();
  }
  if (taken) return true;
  paths::log("could not put the link on the clipboard, so the toast offers it");
  base::post_ui([t = toast_kind::Toast::uploaded(more, link)] { notify::show_toast(t); });
  return false;
}

base::Status copy_saved_image(const std::filesystem::path& path) {
  // The pixels are let go before the bytes are handed on: a big capture is
  // held once as pixels, and only while its PNG is made.
  std::optional<base::Result<std::string>> png;
  {
    auto picture = read_saved(path);
    if (!picture) return std::move(picture).error();
    png = png::encode(*picture);
  }
  return copy_encoded(std::move(*png));
}

void serve_writes() { serve_calls(); }

void lose_display() { display_gone = true; }

}  // namespace output
