#include "capture/output.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <dirent.h>
#include <map>
#include <optional>
#include <signal.h>
#include <sys/stat.h>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <stdio.h>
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
#include "capture/clipboard_server.h"
#include "capture/naming.h"
#include "capture/png.h"
#include "library/history.h"
#include "library/history_note.h"
#include "library/image_lru.h"
#include "library/notify.h"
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

// ---- Files being written ----------------------------------------------------

// A file a delivery is writing. Where the file system allows, it has no name
// at all until it is whole, so nothing of it can be left behind; elsewhere it
// is a hidden ".quarlox-<pid>-<n>.part". Its folder is held open, so that the
// file is named, or removed, in the folder it was made in whatever becomes of
// that folder's path meanwhile.
struct Partial {
  int dir = -1;
  int fd = -1;
  uint64_t key = 0;
  std::string name;  // the hidden name; empty for a file with no name
};

// The files deliveries are writing now, by key: the hidden file's path, or an
// empty one for a file with no name. Made once and never freed: detached
// deliveries may outlive main.
std::mutex partial_mutex;
std::map<uint64_t, std::filesystem::path>& partial_files() {
  static auto* m = new std::map<uint64_t, std::filesystem::path>;
  return *m;
}
uint64_t partial_counter = 0;  // under partial_mutex
bool partials_closed = false;  // set when the app quits: no new file is begun
#ifdef QUARLOX_TEST_BUILD
std::atomic<int> hold_ms{0};         // tests: a pause between writing a file and naming it
std::atomic<int> hold_record_ms{0};  // tests: a pause between naming a file and recording it
#endif

constexpr std::string_view PARTIAL_PREFIX = ".quarlox-";
constexpr std::string_view PARTIAL_SUFFIX = ".part";

// A file with no name can be given one through /proc only.
bool unnamed_files_work() {
  static const bool work = ::access("/proc/self/fd", X_OK) == 0;
  return work;
}

// A new file in `folder`, open for writing. A hidden name holds no part of
// the stem, so that a stem near the file-name limit still fits.
base::Result<Partial> start_partial(const std::filesystem::path& folder) {
  Partial p;
  p.dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (p.dir < 0) return base::os_error(errno, "creating screenshot file");
  std::lock_guard lock(partial_mutex);
  if (partials_closed) {
    ::close(p.dir);
    return base::Error("the app is quitting").context("creating screenshot file");
  }
  p.key = partial_counter++;
  if (unnamed_files_work()) {
    p.fd = ::openat(p.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (p.fd >= 0) {
      partial_files()[p.key] = std::filesystem::path();
      return p;
    }
  }
  for (;;) {
    p.name = fmt::format("{}{}-{}{}", PARTIAL_PREFIX, ::getpid(), p.key, PARTIAL_SUFFIX);
    p.fd = ::openat(p.dir, p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (p.fd >= 0) break;
    if (errno != EEXIST) {
      const int code = errno;
      ::close(p.dir);
      return base::os_error(code, "creating screenshot file");
    }
    p.key = partial_counter++;
  }
  partial_files()[p.key] = folder / p.name;
  return p;
}

// Lets go of a file: a hidden one that got no name of its own is removed.
// Under partial_mutex.
void end_partial_locked(Partial& p) {
  if (p.fd >= 0) ::close(p.fd);
  if (!p.name.empty()) ::unlinkat(p.dir, p.name.c_str(), 0);
  ::close(p.dir);
  partial_files().erase(p.key);
  p = Partial{};
}

void end_partial(Partial& p) {
  std::lock_guard lock(partial_mutex);
  end_partial_locked(p);
}

// The path of the folder held open at `dir` now: `folder` while that still
// leads to it, else the one the kernel knows for it (the folder was moved
// or its path now leads elsewhere); none when it has no path any more.
std::optional<std::filesystem::path> held_folder_path(int dir, const std::filesystem::path& folder) {
  struct stat held, named;
  if (::fstat(dir, &held) != 0) return std::nullopt;
  auto same = [&held, &named] { return named.st_dev == held.st_dev && named.st_ino == held.st_ino; };
  if (::stat(folder.c_str(), &named) == 0 && same()) return folder;
  std::error_code ec;
  const std::filesystem::path now = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", dir), ec);
  // A removed folder reads "<path> (deleted)", which leads nowhere or elsewhere.
  if (ec || !now.is_absolute() || ::stat(now.c_str(), &named) != 0 || !same()) return std::nullopt;
  return now;
}

// Gives the whole file its name: "{stem}.png", else "{stem}-{n}.png" with the
// first n from 2 whose name is free; a name that exists is never replaced.
// The path answered is where the file is, even when its folder was moved
// while it was written.
base::Result<std::filesystem::path> name_partial(Partial& p, const std::filesystem::path& folder,
                                                 std::string_view stem) {
  std::lock_guard lock(partial_mutex);
  if (!partial_files().contains(p.key)) {  // the app quit meanwhile and took it away
    if (p.fd >= 0) ::close(p.fd);
    ::close(p.dir);
    p = Partial{};
    return base::Error("the app quit before the file was whole").context("writing screenshot");
  }
  const std::string self = fmt::format("/proc/self/fd/{}", p.fd);
  for (uint64_t n = 1;; ++n) {
    const std::string name = n == 1 ? fmt::format("{}.png", stem) : fmt::format("{}-{}.png", stem, n);
    const bool named = p.name.empty()
                           ? ::linkat(AT_FDCWD, self.c_str(), p.dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0
                           : ::renameat2(p.dir, p.name.c_str(), p.dir, name.c_str(), RENAME_NOREPLACE) == 0 ||
                                 (errno == EINVAL && ::linkat(p.dir, p.name.c_str(), p.dir, name.c_str(), 0) == 0);
    if (named) {
      const std::optional<std::filesystem::path> where = held_folder_path(p.dir, folder);
      // A file whose path cannot be told (or not recorded) would be neither
      // in the history nor found: it goes, and the save fails.
      const char* lost = nullptr;
      if (!where) lost = "its folder was moved away while it was saved";
      else if (!base::is_utf8(where->native())) lost = "its folder was moved to a path that is not UTF-8 text";
      if (lost) ::unlinkat(p.dir, name.c_str(), 0);
      end_partial_locked(p);  // a hidden name still there after a link goes now
      if (lost) return base::Error(lost).context("writing screenshot");
      return *where / name;
    }
    if (errno == EEXIST) continue;
    const int code = errno;
    end_partial_locked(p);
    return base::os_error(code, "creating screenshot file");
  }
}

// Removes the hidden files no delivery will finish now that the app quits;
// files with no name go with the process.
void drop_partial_files() {
  std::lock_guard lock(partial_mutex);
  for (const auto& [key, path] : partial_files())
    if (!path.empty()) ::unlink(path.c_str());
  partial_files().clear();
  partials_closed = true;
}

// The process that wrote a hidden file, from its name; none for other names.
std::optional<pid_t> partial_writer(std::string_view name) {
  if (!name.starts_with(PARTIAL_PREFIX) || !name.ends_with(PARTIAL_SUFFIX)) return std::nullopt;
  name.remove_prefix(PARTIAL_PREFIX.size());
  name.remove_suffix(PARTIAL_SUFFIX.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  for (char c : name)
    if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// Removes the hidden files in `folder` (and its direct subfolders when
// `enter`) whose writer is gone: another process that no longer runs, or
// this one's pid from an earlier process when no delivery of ours has it.
void remove_stale_in(const std::filesystem::path& folder, bool enter) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (dirent* ent = ::readdir(d)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (enter) remove_stale_in(folder / std::string(name), false);
      continue;
    }
    const std::optional<pid_t> writer = S_ISREG(st.st_mode) ? partial_writer(name) : std::nullopt;
    if (!writer) continue;
    std::lock_guard lock(partial_mutex);
    if (*writer == ::getpid()) {
      const std::filesystem::path full = folder / std::string(name);
      bool ours = false;
      for (const auto& [key, path] : partial_files()) ours = ours || path == full;
      if (ours) continue;
    } else if (::kill(*writer, 0) == 0 || errno != ESRCH) {
      continue;  // still running, or not ours to ask
    }
    if (::unlinkat(dfd, ent->d_name, 0) == 0)
      paths::log(fmt::format("removed {}, left by a save that did not finish",
                             base::outside_path(folder / std::string(name))));
  }
  ::closedir(d);
}

// ---- Deliveries in progress -------------------------------------------------

base::Running deliveries;

// The local time of a capture; tests put their own clock in.
std::function<base::LocalTime()>& capture_clock() {
  static auto* clock = new std::function<base::LocalTime()>(base::local_now);
  return *clock;
}

// The test builds' stand-in for the link's clipboard write, if one is set.
std::function<bool(const std::string&)>& link_writer() {
  static std::function<bool(const std::string&)> w;
  return w;
}

}  // namespace

namespace imp {

void set_link_writer(std::function<bool(const std::string&)> writer) { link_writer() = std::move(writer); }

void set_clock(std::function<base::LocalTime()> clock) {
  capture_clock() = clock ? std::move(clock) : std::function<base::LocalTime()>(base::local_now);
}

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
    // The encoder failed: one more try, kept for the pastes that follow.
    auto png = png::encode(picture_);
    picture_ = QImage();
    if (png) {
      bytes_ = std::move(*png);
      data_ = bytes_.data();
      told_ = bytes_.size();
      whole_ = true;
    }
  }
  return whole_ ? QByteArray(bytes_.data(), static_cast<qsizetype>(bytes_.size())) : QByteArray();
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

void report_failure(const std::string& message) {
  paths::log(fmt::format("delivery failed: {}", message));
  platform::alert(message);
}

int running() { return deliveries.count(); }

void finish_deliveries(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const int at_start = running();
  if (at_start == 0) return;
  paths::log(fmt::format("waiting for {} deliveries to finish", at_start));
  for (;;) {
    serve_calls();
    const int left = deliveries.count();
    if (left == 0) return;
    if (Clock::now() >= deadline) {
      paths::log(fmt::format("quit with {} deliveries still running", left));
      drop_partial_files();
      return;
    }
    deliveries.wait(std::chrono::milliseconds(10));
  }
}

void finish_without_display(std::chrono::milliseconds limit) {
  display_gone = true;
  finish_deliveries(limit);
}

base::Result<std::filesystem::path> save_png(const std::filesystem::path& folder, std::string_view stem,
                                             std::string_view png, std::filesystem::path* note) {
  // A history line holds its path as UTF-8 text: a file saved where that
  // cannot be would be on disk and never in the history.
  if (!base::is_utf8(folder.native()) || !base::is_utf8(stem))
    return base::Error("its path is not UTF-8 text, which the history cannot record")
        .context("creating screenshot folder");
  if (auto made = base::create_dirs(folder, 0777); !made)
    return std::move(made).error().context("creating screenshot folder");
  // The bytes take their name only when whole, so that no half-written
  // picture is ever seen under a screenshot's name.
  auto partial = start_partial(folder);
  if (!partial) return std::move(partial).error();
  Partial p = *partial;
  base::Status written = base::write_all(p.fd, png);
  if (written && ::fsync(p.fd) != 0) written = base::os_error(errno);
  // Noted before it has its name, so that a run that ends before its line is
  // written leaves the next one a way to tell it from files of other programs.
  if (written && note) {
    if (auto noted = history::note_delivery(p.fd)) *note = std::move(*noted);
    else paths::log(fmt::format("could not note the capture being saved: {:#}", noted.error()));
  }
  if (written && !p.name.empty()) {
    const int fd = std::exchange(p.fd, -1);
    if (::close(fd) != 0) written = base::os_error(errno);
  }
  if (!written) {
    end_partial(p);
    return std::move(written).error().context("writing screenshot");
  }
#ifdef QUARLOX_TEST_BUILD
  if (const int hold = hold_ms.load(); hold > 0) {
    paths::log(fmt::format("delivery held for {} ms", hold));
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  }
#endif
  return name_partial(p, folder, stem);
}

void remove_stale_partials(const std::filesystem::path& screenshots) {
  auto started = base::spawn_detached("partials", [screenshots] { remove_stale_in(screenshots, true); });
  if (!started) paths::log(fmt::format("could not look for unfinished saves: {}", started.error()));
}

void run(Capture capture, settings::Settings settings) {
  const auto t0 = Clock::now();
  // Tickets keep an older upload's link from replacing a newer capture on the clipboard.
  const uint64_t ticket = upload::NEXT_CAPTURE.fetch_add(1);
  if (!capture.upload) {
    uint64_t seen = upload::NEWEST_LOCAL_CAPTURE.load();
    while (seen < ticket && !upload::NEWEST_LOCAL_CAPTURE.compare_exchange_weak(seen, ticket)) {
    }
  }
  // The clipboard first, so the picture can be pasted even while saving is slow or fails.
  // The clipboard's item is offered now and its PNG bytes follow from the encode below.
  // A capture that took the clipboard at its release fills in what it offered.
  std::shared_ptr<PendingPng> pending = std::move(capture.claim);
  base::Status copied = base::ok();
  if (pending) pending->keep(capture.image);
  else copied = copy_png(pending = std::make_shared<PendingPng>(capture.image));
  const auto clipboard_time = Clock::now() - t0;

  // One reading names the file and picks its monthly folder, so the two
  // agree also across the turn of a month.
  const base::LocalTime now = capture_clock()();
  const std::string stem = naming::file_stem(settings.file_name, now, capture.app, capture.title);
  // The clipboard's item is sent the file's bytes as they are made.
  base::Result<std::string_view> png = pending->encode(capture.image);
  if (!png) png = std::move(png).error().context("encoding screenshot");

  base::Result<std::filesystem::path> saved = base::fail("");
  std::filesystem::path note;
  if (png) saved = save_png(settings.folder_for(now), stem, *png, &note);
  else saved = base::fail(png.error().full());

  std::optional<uint64_t> id;
  std::optional<std::string> unrecorded;
  if (saved) {
#ifdef QUARLOX_TEST_BUILD
    if (const int hold = hold_record_ms.load(); hold > 0) {
      paths::log(fmt::format("recording held for {} ms", hold));
      std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    }
#endif
    history::Recording recorded =
        history::record(*saved, capture.image, capture.app, capture.title, capture.upload, capture.preview, note);
    id = recorded.id;
    if (!recorded.line)
      unrecorded = fmt::format("The screenshot was saved, but it could not be added to the history ({:#}).\n\n{}",
                               recorded.line.error(), base::outside_path(*saved));
  }

  std::optional<std::string> message;
  if (!copied && !saved) {
    message = fmt::format("The screenshot could not be copied ({:#}) or saved ({:#}).", copied.error(), saved.error());
  } else if (!copied) {
    message = fmt::format("The screenshot was saved, but it could not be copied to the clipboard ({:#}).\n\n{}",
                          copied.error(), base::outside_path(*saved));
  } else if (!saved) {
    message = fmt::format("The screenshot is on your clipboard, but it could not be saved ({:#}).", saved.error());
  } else if (!unrecorded) {
    paths::log(fmt::format("delivered {}x{} clipboard {}, total {} {}", capture.image.width(), capture.image.height(),
                           base::format_duration(clipboard_time), base::format_duration(Clock::now() - t0),
                           base::outside_path(*saved)));
  }

  if (capture.upload) {
    if (png) {
      upload::Job job;
      job.capture = id;
      job.png = std::string(*png);
      job.name = fmt::format("{}.png", stem);
      job.settings = std::move(settings);
      job.ticket = ticket;
      upload::enqueue(std::move(job));
    } else {
      report_failure(fmt::format("The screenshot could not be uploaded ({:#}).", png.error()));
    }
  }
  if (message) report_failure(*message);
  if (unrecorded) report_failure(*unrecorded);
}

void deliver(Capture capture, settings::Settings settings) {
  deliveries.started();
  auto body = [capture = std::move(capture), settings = std::move(settings)]() mutable {
    run(std::move(capture), std::move(settings));
    deliveries.ended();
  };
  if (auto started = base::spawn_detached("deliver", std::move(body)); !started) {
    deliveries.ended();
    paths::log(fmt::format("could not start delivery: {}", started.error()));
    // The picture is lost: say so instead of leaving the user waiting for it.
    report_failure(fmt::format("The screenshot could not be delivered ({}).", started.error()));
  }
}

}  // namespace output

#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"

namespace output {
// "hold-delivery MS": each delivery waits MS ms between writing its file and
// giving it its name, so that a test can quit the app in the middle.
void register_test_commands() {
  instance::register_test_command("hold-delivery", [](const std::string& argument) {
    hold_ms = std::atoi(argument.c_str());
    paths::log(fmt::format("deliveries hold for {} ms", hold_ms.load()));
  });
  // "hold-record MS": each delivery waits MS ms between naming its file and
  // writing its history line.
  instance::register_test_command("hold-record", [](const std::string& argument) {
    hold_record_ms = std::atoi(argument.c_str());
    paths::log(fmt::format("recordings hold for {} ms", hold_record_ms.load()));
  });
}
}  // namespace output
#endif
