// The paste queue's clock, run loop, clipboard and X readers, replaced by a
// fake the test drives: time moves only when the test advances it, the
// clipboard is one owned item with a flag for "the app still owns it", and
// presses and readers are what the test says. Each read is a request noted
// under its reader's window. Its events are received by an
// object of its own, so that nothing sent during one test reaches the next.
#pragma once
#include <QCoreApplication>
#include <QMimeData>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/paste_queue.h"

namespace testing_support {

class PasteBoard {
 public:
  using Clock = std::chrono::steady_clock;  // the paste queue's

  PasteBoard() : saved_(paste_queue::testing::setup()), saved_events_(paste_queue::testing::events()) {
    paste_queue::testing::setup() = {
        .now = [this] { return now; },
        .after = [this](std::chrono::milliseconds delay,
                        std::function<void()> step) { due.emplace(now + delay, std::move(step)); },
        .put =
            [this](QMimeData* i) {
              item.reset(i);  // the clipboard deletes what it held, as Qt's does
              ++puts;
              if (on_put) on_put(i);
            },
        .holds = [this](const QMimeData* i) { return ours && i == item.get(); },
        .reader = [this] { return reader; },
        .listen = [this](bool on) { listening = on; },
        .presses = [this] { return listening && hearing ? std::optional<uint64_t>(presses) : std::nullopt; },
        .follow =
            [this](uint32_t window) {
              if (vanished.contains(window)) return false;
              followed.insert(window);
              return true;
            },
        .gone = [this](uint32_t window) { return !followed.contains(window); },
        .keep = [this] { ++keeps; },
        .asked_at =
            [this](std::optional<uint32_t> window) {
              if (!window) return asked;
              auto found = asked_by.find(*window);
              return found == asked_by.end() ? Clock::time_point{} : found->second;
            },
    };
    paste_queue::testing::events() =
        base::channel<paste_queue::Event>(&receiver_, [this](paste_queue::Event e) { events.push_back(std::move(e)); });
    reset_queue();
  }
  ~PasteBoard() {
    reset_queue();
    paste_queue::testing::setup() = saved_;
    paste_queue::testing::events() = saved_events_;
  }
  PasteBoard(const PasteBoard&) = delete;
  PasteBoard& operator=(const PasteBoard&) = delete;

  // Moves time on by `d`, running the delayed calls that fall due in order.
  void advance(std::chrono::milliseconds d) {
    const auto end = now + d;
    while (!due.empty() && due.begin()->first <= end) {
      auto first = due.begin();
      now = first->first;
      auto step = std::move(first->second);
      due.erase(first);
      step();
    }
    now = end;
  }
  // A data request for image/png, as a reading client makes it.
  QByteArray read() {
    ask(reader ? std::optional(reader->window) : std::nullopt);
    return item ? item->data(QStringLiteral("image/png")) : QByteArray();
  }
  // A request that the clipboard answers without the item (TARGETS), from
  // the requestor `window` when known.
  void ask(std::optional<uint32_t> window) {
    asked = now;
    if (window) asked_by[*window] = now;
  }
  // A person's paste: a key press, then the read it makes.
  QByteArray paste() {
    ++presses;
    return read();
  }
  // A read by `who`, then the reader is unknown again.
  QByteArray read_as(readers::Reader who) {
    reader = who;
    QByteArray bytes = read();
    reader.reset();
    return bytes;
  }
  // A read by a program without the input focus, such as a clipboard manager.
  QByteArray read_unfocused() { return read_as({MANAGER, MANAGER + 1, false}); }
  // The window goes, as when its program disconnects.
  void destroy(uint32_t window) { followed.erase(window); }
  // The events sent so far, taken out.
  std::vector<paste_queue::Event> take_events() {
    QCoreApplication::processEvents();
    return std::exchange(events, {});
  }

  Clock::time_point now{std::chrono::hours(1)};
  std::multimap<Clock::time_point, std::function<void()>> due;
  std::unique_ptr<QMimeData> item;
  bool ours = true;
  static constexpr uint32_t MANAGER = 0x400000;  // a clipboard manager's client
  // Who reads, as the X events tell; none: unknown.
  std::optional<readers::Reader> reader;
  bool listening = false;  // the queue asked to hear presses
  bool hearing = true;     // the display can send them
  uint64_t presses = 0;
  Clock::time_point asked{};                         // the last request
  std::map<uint32_t, Clock::time_point> asked_by{};  // by requestor window
  std::set<uint32_t> followed;                       // windows followed and still there
  std::set<uint32_t> vanished;                       // windows gone before they could be followed
  int puts = 0;
  int keeps = 0;  // asks of a clipboard manager to keep a copy
  std::function<void(QMimeData*)> on_put;
  std::vector<paste_queue::Event> events;

 private:
  static void reset_queue() { paste_queue::testing::forget_queue(); }
  QObject receiver_;
  paste_queue::testing::Setup saved_;
  base::Sender<paste_queue::Event> saved_events_;
};

}  // namespace testing_support
