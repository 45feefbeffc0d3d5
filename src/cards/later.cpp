#include "cards/later.h"

#include <QTimer>

namespace later {

namespace {
testing::Scheduler& scheduler() {
  static testing::Scheduler s;
  return s;
}
}  // namespace

void after(std::chrono::milliseconds wait, QObject* context, std::function<void()> step) {
  if (!context) return;
  if (auto& s = scheduler()) return s(wait, QPointer<QObject>(context), std::move(step));
  // Precise: a coarse timer may fire up to 5 % early, and no card's wait may
  // be shorter than its time.
  QTimer::singleShot(wait, Qt::PreciseTimer, context, std::move(step));
}

void testing::set_scheduler(Scheduler s) { scheduler() = std::move(s); }

}  // namespace later
