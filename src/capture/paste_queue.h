// Pasting several captures one after another: the clipboard offers one
// capture at a time as a lazily provided image/png item, and each paste moves
// the queue on to the next capture. On X11 the item is a QMimeData subclass
// whose data the app serves while it owns the CLIPBOARD selection.
#pragma once
#include <QByteArray>
#include <QMimeData>
#include <QPointer>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/global.h"
#include "capture/readers.h"
#include "library/toast_kind.h"

namespace paste_queue {

// A message to the task that shows the queue's toasts.
struct Event {
  enum class Kind : uint8_t { Show, Withdraw };
  Kind kind = Kind::Show;
  toast_kind::Toast toast;  // for Show

  static Event show(toast_kind::Toast t) { return {Kind::Show, std::move(t)}; }
  // Withdraws the Pasting toast.
  static Event withdraw() { return {Kind::Withdraw, {}}; }
};

// The queue's latest event, published on the UI thread for the toast card,
// which observes it.
base::Global<Event>& global();

// Run once at start-up: opens the event channel (replacing an earlier one)
// whose task on the UI thread publishes each event in `global`.
void start();

// Starts a queue over `files` (UI thread), replacing a running one. False when
// called off the UI thread or when no file could be read; the clipboard and a
// running queue are then left as they were.
bool copy(std::vector<std::filesystem::path> files);

#ifdef QUARLOX_TEST_BUILD
// "paste-copy <path>\t<path>..." calls `copy`; "paste-stop" calls `stop`.
void register_test_commands();
#endif

// Ends a running queue and leaves its current picture on the clipboard as
// ordinary data. No log line and no event: the caller deals with the toast.
void stop();

// The seams other modules' tests and the benchmarks use.
namespace testing {

// What the queue asks of the clock, the run loop and the clipboard; tests
// replace it.
struct Setup {
  std::function<std::chrono::steady_clock::time_point()> now;
  // A delayed call on the UI thread's run loop.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // Sets the clipboard to `item`, which it takes over.
  std::function<void(QMimeData* item)> put;
  // The app still owns the clipboard, and it holds `item`.
  std::function<bool(const QMimeData* item)> holds;
  // For the data request being answered: the program asking; none when the
  // X events did not say who asks.
  std::function<std::optional<readers::Reader>()> reader;
  // Hearing a person's key and button presses on, while a queue runs, or off.
  std::function<void(bool on)> listen;
  // The presses heard so far; none when they cannot be heard.
  std::function<std::optional<uint64_t>()> presses;
  // Hears when a reader's window goes; false when it is gone already.
  std::function<bool(uint32_t window)> follow;
  // That window went since it was followed (or was never followed).
  std::function<bool(uint32_t window)> gone;
  // Asks a clipboard manager to keep a copy of what the clipboard holds.
  std::function<void()> keep;
  // When the requestor window (or anyone, without one) last asked the
  // clipboard for anything; the clock's start when never.
  std::function<std::chrono::steady_clock::time_point(std::optional<uint32_t> window)> asked_at;
};
Setup& setup();
// The channel the queue's events go to (set by `start`).
base::Sender<Event>& events();
// Forgets a running queue without touching the clipboard.
void forget_queue();
// Whether a queue runs.
bool running();
// Whether `item` is the lazily provided item a running queue put on the
// clipboard (not a picture handed over as ordinary data).
bool is_queue_item(const QMimeData* item);
// One read of the data as the clipboard's owner answers it.
QByteArray serve(const QString& mime_type);

}  // namespace testing

namespace imp {

using Clock = std::chrono::steady_clock;

// The running queue (at most one).
struct Queue {
  std::vector<std::filesystem::path> files;      // unreadable files are removed as they are met
  size_t index = 0;                              // position in `files` of the capture on offer
  QByteArray picture;                            // PNG bytes of the capture on offer
  std::optional<Clock::time_point> pasted_at{};  // the last data request for it
  // The clipboard item the queue last set. While the app still owns the
  // clipboard and it holds this item, nothing else was copied.
  QPointer<QMimeData> offered{};
  Clock::time_point offered_at{};  // when that item went on the clipboard
  // The presses heard when it went there; none when they cannot be heard.
  std::optional<uint64_t> presses_at_offer{};
  // A clipboard manager's copy of it, or another program's look, was logged.
  bool copy_logged = false;
  bool look_logged = false;
  bool again_logged = false;
  // The programs seen reading as clipboard managers while this queue runs,
  // by X client, each with the window it read through: they stay managers
  // while that window lives and they read without the focus.
  std::map<uint32_t, uint32_t> managers{};
  // The program whose read was the last paste, with the presses heard then
  // and the capture it took: until another press, its reads are the same
  // paste and take that capture, also after the queue moved on.
  struct Paster {
    uint32_t client = 0;
    uint32_t window = 0;
    uint64_t presses = 0;
    size_t index = 0;
    QByteArray picture;
  };
  std::optional<Paster> paster{};
};

// A paste is over once the program that pasted has asked the clipboard for
// nothing, not even TARGETS, for this long. Chromium asks for TARGETS a
// dozen times more after it read the picture and drops the paste when the
// clipboard changed since the paste began; on a busy machine those requests
// come up to 100 ms apart. It also keeps the picture it read for as long as
// the clipboard does not change, so each of its pastes needs the new item.
inline constexpr std::chrono::milliseconds PACING{400};
// A program that asks all the time holds the move on back this long at most.
inline constexpr std::chrono::seconds PASTE_LIMIT{5};
inline constexpr std::chrono::milliseconds WATCH_EVERY{500};
// When presses cannot be heard, a read this soon after the offer is taken for
// a program's own look at the new clipboard (clipboard managers read every
// new owner within milliseconds), not a paste.
inline constexpr std::chrono::milliseconds MANAGER_READ{400};
inline constexpr const char* PNG_TYPE = "image/png";

// The item on the clipboard while a queue runs: it names image/png only, and
// each data request is a paste of the capture on offer.
class ProvideData : public QMimeData {
 public:
  QStringList formats() const override;
  bool hasFormat(const QString& mime_type) const override;

 protected:
  QVariant retrieveData(const QString& mime_type, QMetaType type) const override;
};

// The UI thread's state.
std::optional<Queue>& queue();
bool& watching();
bool& replacing();  // the queue itself is writing the clipboard

// Sends an event to the toast task; dropped without one.
void say(Event event);
// The tick, `delay` from now.
void later(std::chrono::milliseconds delay);
// The PNG bytes of the first readable file from `start` on; files that cannot
// be read, decoded or encoded are logged and removed from `files`.
std::optional<QByteArray> read_from(std::vector<std::filesystem::path>& files, size_t start);
// Puts a new lazily provided item on the clipboard and returns it.
QPointer<QMimeData> promise();
// A read of the data: the capture on offer, or nothing. A read counts as a
// paste (and moves the queue on) only when `read_kind` says so.
QByteArray provide_data(const QString& mime_type);
// What a read of the capture on offer is. A person pastes with a key press
// or a click after the capture was offered: a read before any press since
// then is a program's own look at the new clipboard (a clipboard manager
// keeping a copy, an editor checking whether it can paste). A reader without
// the input focus that looks that way is taken for a clipboard manager, and
// none of its reads without the focus is a paste while the window it read
// through lives; a read with the focus judges it again, as an editor that
// looks at every new clipboard pastes with the focus. A program's reads
// after its paste, before another press, are that paste (Again once the
// queue moved on: they take the capture it pasted), so a look delayed behind
// the press takes the same capture as the paste's own read. Without presses
// to go by, a read within MANAGER_READ of the offer is a look.
enum class Read : uint8_t { Paste, ManagerCopy, Look, Again };
Read read_kind(Queue& queue);
// Moves on to the next capture once the pasting program's last request is
// PACING old.
void tick();
// Every WATCH_EVERY while a queue runs: ends it when something else was copied.
void watch();
// The clipboard changed: ends the queue when it lost its item.
void clipboard_changed();
// Puts `png` on the clipboard as ordinary data and asks a clipboard manager
// to keep a copy of it.
void hand_over(const QByteArray& png);

}  // namespace imp

}  // namespace paste_queue
