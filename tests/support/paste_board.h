// The paste queue's clock, run loop and clipboard, replaced by a fake the
// test drives: time moves only when the test advances it, and the clipboard
// is one owned item with a flag for "the app still owns it".
#pragma once
#include <QCoreApplication>
#include <QMimeData>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cards/paste_queue.h"

namespace testing_support {

class PasteBoard {
 public:
  using Clock = paste_queue::imp::Clock;

  PasteBoard() : saved_(paste_queue::imp::setup()), saved_events_(paste_queue::imp::events()) {
    paste_queue::imp::setup() = {
        [this] { return now; },
        [this](std::chrono::milliseconds delay, std::function<void()> step) {
          due.emplace(now + delay, std::move(step));
        },
        [this](QMimeData* i) {
          item.reset(i);  // the clipboard deletes what it held, as Qt's does
          ++puts;
          if (on_put) on_put(i);
        },
        [this](const QMimeData* i) { return ours && i == item.get(); },
        [this] { return reader_focused; },
    };
    paste_queue::imp::events() = base::channel<paste_queue::Event>(
        QCoreApplication::instance(), [this](paste_queue::Event e) { events.push_back(std::move(e)); });
    reset_queue();
  }
  ~PasteBoard() {
    reset_queue();
    paste_queue::imp::setup() = saved_;
    paste_queue::imp::events() = saved_events_;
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
  // One paste: a data request for image/png, as a reading client makes it.
  QByteArray paste() const { return item ? item->data(QStringLiteral("image/png")) : QByteArray(); }
  // A read by a program without the input focus, such as a clipboard manager.
  QByteArray read_unfocused() {
    reader_focused = false;
    QByteArray bytes = paste();
    reader_focused.reset();
    return bytes;
  }
  // The events sent so far, taken out.
  std::vector<paste_queue::Event> take_events() {
    QCoreApplication::processEvents();
    return std::exchange(events, {});
  }

  Clock::time_point now{std::chrono::hours(1)};
  std::multimap<Clock::time_point, std::function<void()>> due;
  std::unique_ptr<QMimeData> item;
  bool ours = true;
  // Who reads, as the X events tell: none (unknown), or whether the reading
  // program has the input focus.
  std::optional<bool> reader_focused;
  int puts = 0;
  std::function<void(QMimeData*)> on_put;
  std::vector<paste_queue::Event> events;

 private:
  static void reset_queue() {
    paste_queue::imp::queue().reset();
    paste_queue::imp::watching() = false;
    paste_queue::imp::replacing() = false;
  }
  paste_queue::imp::Setup saved_;
  base::Sender<paste_queue::Event> saved_events_;
};

}  // namespace testing_support
