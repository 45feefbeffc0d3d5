#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "services/instance.h"

namespace {

using instance::Refusals;
using namespace std::chrono_literals;

// A flood of refusals: the first is logged at once, the rest only as one
// counted line a minute, whether a later refusal or the timer brings it.
TEST(Refusals, AFloodLogsTheFirstThenOneCountedLineAMinute) {
  Refusals r;
  const Refusals::Clock::time_point t0{};
  std::vector<std::string> lines;
  auto note = [&](std::optional<std::string> line) {
    if (line) lines.push_back(*line);
  };
  for (int i = 0; i < 3000; ++i) note(instance::refused(r, t0 + i * 10ms));  // 30 s of them
  ASSERT_EQ(lines, std::vector<std::string>{"refused a message from another user on the local socket"});
  // Before the minute is over the timer logs nothing; at its end, the count.
  note(instance::refusals_due(r, t0 + 59s));
  note(instance::refusals_due(r, t0 + 60s));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "refused 2999 messages from other users on the local socket");
  // Nothing left to say.
  note(instance::refusals_due(r, t0 + 200s));
  EXPECT_EQ(lines.size(), 2u);
  // A later flood: its first refusal a minute after the last line is a line of its own.
  note(instance::refused(r, t0 + 130s));
  note(instance::refused(r, t0 + 131s));
  note(instance::refused(r, t0 + 189s));
  note(instance::refused(r, t0 + 190s));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "refused a message from another user on the local socket");
  EXPECT_EQ(lines[3], "refused 3 messages from other users on the local socket");
}

}  // namespace
