// The waits of the corner cards (auto-hide, leave, settle, hover check,
// backdrop expiry) as UI-thread timers bound to a context object, so that a
// step dies with its window. Tests put a hand-moved clock in their place.
#pragma once
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>

namespace later {

// Runs `step` on the UI thread after `wait`, unless `context` is gone by then.
void after(std::chrono::milliseconds wait, QObject* context, std::function<void()> step);

// The seam the cards' tests use.
namespace testing {
using Scheduler = std::function<void(std::chrono::milliseconds, QPointer<QObject>, std::function<void()>)>;
// Replaces the timers (empty: Qt's timers again).
void set_scheduler(Scheduler scheduler);
}  // namespace testing

}  // namespace later
