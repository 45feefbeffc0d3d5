// A hand-moved clock for the corner cards: their waits and the kit's
// animation clock both follow it, so timed rules run without waiting.
#pragma once
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "cards/later.h"
#include "kit/kit.h"

namespace testing_support {

class CardClock {
 public:
  using ms = std::chrono::milliseconds;
  CardClock() : at_(kit::Clock::now()) {
    kit::set_clock([this] { return at_; });
    later::testing::set_scheduler([this](ms wait, QPointer<QObject> context, std::function<void()> step) {
      waits_.push_back({at_ + wait, order_++, context, std::move(step)});
    });
  }
  ~CardClock() {
    later::testing::set_scheduler({});
    kit::set_clock({});
    kit::MOTION = true;
  }
  CardClock(const CardClock&) = delete;
  CardClock& operator=(const CardClock&) = delete;

  kit::Clock::time_point now() const { return at_; }
  // Moves the clock by `d`, running every wait that falls due on the way (in
  // the order they fall due) and the deferred calls they make.
  void advance(ms d) {
    const auto end = at_ + d;
    settle();
    for (;;) {
      auto next = std::min_element(waits_.begin(), waits_.end(), [](const Wait& a, const Wait& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      if (next == waits_.end() || next->due > end) break;
      Wait w = std::move(*next);
      waits_.erase(next);
      at_ = std::max(at_, w.due);
      if (w.context) w.step();
      settle();
    }
    at_ = end;
  }
  // Runs the deferred calls and zero-length timers now due.
  static void settle() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

 private:
  struct Wait {
    kit::Clock::time_point due;
    uint64_t order;
    QPointer<QObject> context;
    std::function<void()> step;
  };
  kit::Clock::time_point at_;
  uint64_t order_ = 0;
  std::vector<Wait> waits_;
};

}  // namespace testing_support
