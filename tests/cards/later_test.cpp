#include <QElapsedTimer>
#include <QObject>
#include <QTest>
#include <gtest/gtest.h>
#include <vector>

#include "cards/later.h"

// Waits of two seconds and more, where Qt's coarse timers may fire early: each
// step runs no sooner than its wait.
TEST(Later, AStepNeverRunsBeforeItsWait) {
  QObject context;
  QElapsedTimer clock;
  clock.start();
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::pair<qint64, qint64>> ran;  // wait, time it ran
  for (int i = 0; i < 10; ++i) waits.push_back(std::chrono::milliseconds(2000 + 45 * i));
  for (auto wait : waits)
    later::after(wait, &context, [&ran, &clock, wait] { ran.emplace_back(wait.count(), clock.elapsed()); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == waits.size(); }, 20000));
  for (const auto& [wait, at] : ran) EXPECT_GE(at, wait) << "wait " << wait;
}
