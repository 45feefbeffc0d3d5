/*
 * Offers several captures through the clipboard one after another, with the running queue held in
 * one state object used on the UI thread. copy() reads the first picture, puts a lazy item on the
 * clipboard and starts the watch. A request for that item's data reaches provide_data(), where
 * read_kind() decides whether it is a paste; a paste schedules tick(), which waits for the pasting
 * program to fall quiet and then offers the next readable file. Running out of files and stop()
 * both leave the current picture behind as ordinary data, while a copy from elsewhere just ends
 * the queue. Clock, timers and clipboard are reached through the replaceable functions of setup().
 */
#include "capture/paste_queue.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <utility>
#include <fmt/format.h>

#include "base/duration.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/ui.h"
#include "capture/clipboard_server.h"
#include "capture/png.h"
#include "library/image_lru.h"
#include "services/instance.h"
#include "services/log.h"

namespace paste_queue {

namespace imp {

using testing::events;
using testing::Setup;
using testing::setup;

namespace {

// Made once and never freed: nothing here may be torn down behind a late
// clipboard request at exit.
struct State {
  std::optional<Queue> queue;
  base::Sender<Event> events;
  // Set while watch() keeps rescheduling itself, so that copy() over a running queue joins that
  // chain instead of starting a second one.
  bool watching = false;
  bool replacing = false;
  bool connected = false;  // to the clipboard's change signal
  base::Global<Event> published;
};

State& state() {
  static State* s = new State();
  return *s;
}

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

// Hearing presses while a queue runs.
void hear(bool on) {
  if (setup().listen) setup().listen(on);
}

// Takes the running queue out; presses are not heard without one.
Queue take_queue() {
  // The caller must know that a queue runs, as the optional is dereferenced unchecked. Emptying it
  // before any hand_over() means the clipboard change that follows finds no queue to end.
  std::optional<Queue>& q = state().queue;
  Queue taken = std::move(*q);
  q.reset();
  hear(false);
  return taken;
}

// Offers the queue's picture as the capture on offer, not yet pasted.
void offer(Queue& q) {
  // The item goes out first, so the time and press count taken next are the baseline read_kind()
  // compares later reads with. `paster` and `managers` are left alone because they must outlast
  // the move to another capture.
  q.offered = promise();
  q.offered_at = setup().now();
  q.presses_at_offer = setup().presses ? setup().presses() : std::nullopt;
  // A tick still pending from the capture before finds no paste time and returns.
  q.pasted_at.reset();
  q.copy_logged = false;
  q.look_logged = false;
  q.again_logged = false;
}

// The queue ends because another writer took the clipboard.
void end_by_other_copy() {
  if (!state().queue) return;
  (void)take_queue();
  paths::log("something else was copied, which ended the paste queue");
  say(Event::withdraw());
}

// Runs `step` with the queue's own clipboard writes marked as such.
void replacing_while(const std::function<void()>& step) {
  // While an item is being put, the queue's `offered` still names the previous one, so without
  // this flag clipboard_changed() would take our own write for a foreign copy.
  state().replacing = true;
  step();
  state().replacing = false;
}

}  // namespace

}  // namespace imp

testing::Setup& testing::setup() {
  static Setup s{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds delay, std::function<void()> step) {
        // The application object as context runs the step on its thread, and drops it if the
        // application is gone first.
        QTimer::singleShot(delay, QCoreApplication::instance(), std::move(step));
      },
      [](QMimeData* item) {
        clipboard_server::install();
        // The clipboard takes ownership of the item; without a clipboard it is deleted here, as
        // the caller has given it up.
        if (QClipboard* c = imp::clipboard()) c->setMimeData(item, QClipboard::Clipboard);
        else delete item;
      },
      [](const QMimeData* item) {
        QClipboard* c = imp::clipboard();
        // A null `item`, which is what a QPointer gives once its object is deleted, counts as not
        // held.
        return item && c && c->ownsClipboard() && c->mimeData(QClipboard::Clipboard) == item;
      },
      [] { return readers::current(); },
      [](bool on) { readers::listen(on); },
      [] { return readers::presses(); },
      [](uint32_t window) { return readers::follow(window); },
      [](uint32_t window) { return readers::gone(window); },
      [] { clipboard_server::keep_with_manager(); },
      [](std::optional<uint32_t> window) { return clipboard_server::asked_at(window); },
  };
  return s;
}

base::Sender<Event>& testing::events() { return imp::state().events; }

void testing::forget_queue() {
  imp::queue().reset();
  imp::watching() = false;
  imp::replacing() = false;
}

bool testing::running() { return imp::queue().has_value(); }

bool testing::is_queue_item(const QMimeData* item) { return dynamic_cast<const imp::ProvideData*>(item) != nullptr; }

QByteArray testing::serve(const QString& mime_type) { return imp::provide_data(mime_type); }

namespace imp {

QStringList ProvideData::formats() const { return {QString::fromLatin1(PNG_TYPE)}; }

bool ProvideData::hasFormat(const QString& mime_type) const { return mime_type == QLatin1String(PNG_TYPE); }

QVariant ProvideData::retrieveData(const QString& mime_type, QMetaType) const {
  // Despite the const, this read can count as a paste and so schedule the move to the next
  // capture.
  QByteArray bytes = provide_data(mime_type);
  if (bytes.isEmpty()) return {};
  return bytes;
}

std::optional<Queue>& queue() { return state().queue; }
bool& watching() { return state().watching; }
bool& replacing() { return state().replacing; }

void say(Event event) { (void)state().events.send(std::move(event)); }

void later(std::chrono::milliseconds delay) {
  if (!base::on_ui_thread()) return;
  setup().after(delay, tick);
}

namespace {

// The largest capture file read: as much as the decoder may allocate.
constexpr size_t FILE_LIMIT = size_t{image_lru::DECODE_LIMIT_MB} << 20;

// A file as PNG bytes: a PNG as it is, anything else decoded and encoded.
// Only a regular file is read: a FIFO at the name would hold the UI thread.
base::Result<QByteArray> read_one(const std::filesystem::path& file) {
  auto bytes = base::read_regular(file, FILE_LIMIT);
  if (!bytes) return std::move(bytes).error().context(fmt::format("reading {}", base::outside_path(file)));
  // The first four bytes decide: a file with them is passed on without being decoded.
  if (bytes->size() >= 4 && bytes->compare(0, 4, "\x89PNG") == 0) return QByteArray::fromStdString(*bytes);
  auto image = image_lru::decode(file);
  if (!image) return std::move(image).error().context("reading the picture");
  auto encoded = png::encode(*image);
  if (!encoded) return std::move(encoded).error().context("making a PNG of it");
  return QByteArray::fromStdString(*encoded);
}

}  // namespace

// On success the bytes belong to files[start], since erasing slides the next file into that
// position. With start 1 and files a, b, c where b is unreadable, the list becomes a, c and c's
// bytes are returned. On failure nothing is left from `start` on.
std::optional<QByteArray> read_from(std::vector<std::filesystem::path>& files, size_t start) {
  while (start < files.size()) {
    auto png = read_one(files[start]);
    if (png) return std::move(*png);
    paths::log(fmt::format("left {} out of the paste queue: {:#}", base::outside_path(files[start]), png.error()));
    files.erase(files.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return std::nullopt;
}

QPointer<QMimeData> promise() {
  // Connected once for all queues; the flag keeps later offers from adding a second handler.
  if (!state().connected && clipboard()) {
    state().connected = true;
    QObject::connect(clipboard(), &QClipboard::changed, clipboard(), [](QClipboard::Mode mode) {
      if (mode == QClipboard::Clipboard) clipboard_changed();
    });
  }
  auto* item = new ProvideData();
  // Taken before the put, which hands the item over and may delete it; the pointer then reads null
  // instead of dangling.
  QPointer<QMimeData> offered(item);
  replacing_while([item] { setup().put(item); });
  return offered;
}

QByteArray provide_data(const QString& mime_type) {
  std::optional<Queue>& q = queue();
  if (!q || mime_type != QLatin1String(PNG_TYPE)) return {};
  const Read kind = read_kind(*q);
  if (kind == Read::Again) {
    // The exchange sets the flag as it tests it, so repeated reads log one line per offer.
    if (!std::exchange(q->again_logged, true))
      paths::log(
          fmt::format("the program that pasted capture {} of {} read again before another key press or click, "
                      "which is the same paste",
                      q->paster->index + 1, q->files.size()));
    return q->paster->picture;
  }
  if (kind != Read::Paste) {
    const std::string since = base::format_duration(setup().now() - q->offered_at);
    if (kind == Read::ManagerCopy && !std::exchange(q->copy_logged, true))
      paths::log(fmt::format("a clipboard manager read capture {} of {} {} after it was offered, which is not a paste",
                             q->index + 1, q->files.size(), since));
    if (kind == Read::Look && !std::exchange(q->look_logged, true))
      paths::log(fmt::format("a program read capture {} of {} {} after it was offered, {}, which is not a paste",
                             q->index + 1, q->files.size(), since,
                             q->presses_at_offer ? "before any key press or click" : "too soon for a paste"));
    return q->picture;
  }
  // Each further read of the same paste renews this time too, and schedules one more tick.
  q->pasted_at = setup().now();
  const QByteArray picture = q->picture;  // shared, not copied
  later(PACING);
  return picture;
}

Read read_kind(Queue& queue) {
  const std::optional<readers::Reader> reader = setup().reader ? setup().reader() : std::nullopt;
  std::optional<uint64_t> presses;
  if (setup().presses) presses = setup().presses();
  // Same program, same press count, window still there: the same paste goes on. It is Again only
  // if the queue has moved past the capture taken, so provide_data() can rely on `paster` being
  // set.
  if (reader && queue.paster && queue.paster->client == reader->client && presses == queue.paster->presses &&
      !setup().gone(queue.paster->window))
    return queue.paster->index == queue.index ? Read::Paste : Read::Again;
  if (reader) {
    auto known = queue.managers.find(reader->client);
    if (known != queue.managers.end()) {
      if (!reader->focused && !setup().gone(known->second)) return Read::ManagerCopy;
      // Gone: this is another program with that id. With the focus: a
      // program that looks at every new clipboard by itself, as an editor
      // does, and pastes where the person works.
      queue.managers.erase(known);
    }
  }
  // With an offer made at 7 presses, a read at 7 is a look and one at 8 a paste. If either count
  // is missing, time decides: from 400 ms after the offer on, a read is a paste.
  const bool pasted = presses && queue.presses_at_offer ? *presses > *queue.presses_at_offer
                                                        : setup().now() - queue.offered_at >= MANAGER_READ;
  if (pasted) {
    queue.paster.reset();
    // Remembered only if the reader is known, presses are heard and its window can still be
    // followed; otherwise later reads are judged afresh.
    if (reader && presses && setup().follow(reader->window))
      queue.paster = Queue::Paster{reader->client, reader->window, *presses, queue.index, queue.picture};
    return Read::Paste;
  }
  if (!reader || reader->focused || !setup().follow(reader->window)) return Read::Look;
  queue.managers[reader->client] = reader->window;
  return Read::ManagerCopy;
}

void tick() {
  if (!base::on_ui_thread()) return;
  std::optional<Queue>& q = queue();
  if (!q || !q->pasted_at) return;
  // The paste goes on while the program that pasted asks for anything; who
  // pasted is known when presses are heard, else any request counts.
  std::optional<uint32_t> window;
  // Another index means `paster` belongs to an earlier capture; the window then stays empty and
  // anyone's request counts.
  if (q->paster && q->paster->index == q->index) window = q->paster->window;
  const Clock::time_point now = setup().now();
  const Clock::time_point asked = setup().asked_at ? setup().asked_at(window) : Clock::time_point{};
  // The later of the paste and the last request counts, so a request older than the paste cannot
  // shorten the wait.
  const auto quiet = now - std::max(*q->pasted_at, asked);
  const auto pasting = now - *q->pasted_at;
  if (quiet < PACING && pasting < PASTE_LIMIT) {
    // Pasted at 0 ms and last asked at 150 ms, a tick at 400 ms sees 250 ms of quiet and waits 150
    // more. Rounding up keeps the next tick from coming just before the limit.
    later(std::chrono::ceil<std::chrono::milliseconds>(std::min(PACING - quiet, PASTE_LIMIT - pasting)));
    return;
  }
  // Unreadable files are erased before the index moves, so index + 1 is right for the next capture
  // and the total in the toast shrinks with them.
  if (auto next = read_from(q->files, q->index + 1)) {
    q->index += 1;
    q->picture = std::move(*next);
    offer(*q);
    say(Event::show(toast_kind::Toast::pasting(q->index + 1, q->files.size())));
    return;
  }
  Queue done = take_queue();
  hand_over(done.picture);
  paths::log(fmt::format("pasted all {} captures in the paste queue", done.files.size()));
  say(Event::show(toast_kind::Toast::all_pasted(done.files.size())));
}

void watch() {
  State& s = state();
  if (!s.queue) {
    s.watching = false;
    return;
  }
  // Checked by polling as well as by the change signal; either one ends the queue once its item is
  // lost.
  if (setup().holds(s.queue->offered)) {
    if (base::on_ui_thread()) setup().after(WATCH_EVERY, watch);
    return;
  }
  s.watching = false;
  if (s.replacing) return;
  end_by_other_copy();
}

void clipboard_changed() {
  State& s = state();
  // Our own writes change the clipboard too; only losing our item ends the queue.
  if (s.replacing || !s.queue || setup().holds(s.queue->offered)) return;
  end_by_other_copy();
}

void hand_over(const QByteArray& png) {
  auto* item = new QMimeData();
  item->setData(QString::fromLatin1(PNG_TYPE), png);
  // An ordinary item holds the bytes itself, so it can still be pasted with no queue running.
  replacing_while([item] { setup().put(item); });
  if (setup().keep) setup().keep();
}

}  // namespace imp

void stop() {
  std::optional<imp::Queue>& q = imp::queue();
  if (!q) return;
  // The queue is taken out before the clipboard is written, so this write cannot be mistaken for
  // another program's copy.
  imp::hand_over(imp::take_queue().picture);
}

base::Global<Event>& global() { return imp::state().published; }

void start() {
  testing::events() = base::channel<Event>(QCoreApplication::instance(), [](Event e) { global().set(std::move(e)); });
}

bool copy(std::vector<std::filesystem::path> files) {
  paths::log(fmt::format("copying {} captures to paste one after another", files.size()));
  if (!base::on_ui_thread()) return false;
  // Read before anything is changed, so a failure leaves a running queue and the clipboard
  // untouched.
  auto picture = imp::read_from(files, 0);
  if (!picture) {
    imp::say(Event::show(toast_kind::Toast::plain(toast_kind::Kind::PasteFailed)));
    return false;
  }
  const size_t total = files.size();
  imp::Queue q{std::move(files), 0, std::move(*picture)};
  // Hearing starts before the offer, which records the press count as its baseline.
  imp::hear(true);
  imp::offer(q);
  imp::queue() = std::move(q);
  if (!imp::watching()) {
    imp::watching() = true;
    testing::setup().after(imp::WATCH_EVERY, imp::watch);
  }
  imp::say(Event::show(toast_kind::Toast::pasting(1, total)));
  return true;
}

#ifdef QUARLOX_TEST_BUILD
void register_test_commands() {
  instance::register_test_command("paste-copy", [](const std::string& argument) {
    std::vector<std::filesystem::path> files;
    size_t from = 0;
    while (!argument.empty() && from <= argument.size()) {
      // Without a further tab the piece runs to the end, and `from` then passes the size and ends
      // the loop. "a\tb" gives a and b; a trailing tab adds an empty path.
      const size_t tab = std::min(argument.find('\t', from), argument.size());
      files.emplace_back(argument.substr(from, tab - from));
      from = tab + 1;
    }
    paths::log(fmt::format("paste-copy gave {}", copy(std::move(files))));
  });
  instance::register_test_command("paste-stop", [](const std::string&) { stop(); });
}
#endif

}  // namespace paste_queue
