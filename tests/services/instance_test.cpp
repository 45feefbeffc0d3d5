#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "services/instance.h"

#include <QObject>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_home.h"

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

// The socket's name in the abstract namespace can be taken by any local user
// first. Whatever listens under it is asked for its user id: a second start
// sends another user's socket nothing and names its holder, and the copy
// that could not listen learns who holds the name.
TEST(Socket, ANameAnotherUserHoldsIsNeverSentTo) {
  testing_support::TempHome home;
  QObject owner;
  // Nothing listens: no answer, no holder.
  EXPECT_EQ(instance::send("reopen").kind, instance::Sent::Kind::NoAnswer);
  EXPECT_EQ(instance::held_by_other_user(), std::nullopt);

  if (geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  const std::string name = instance::socket_name();
  int ready[2], heard[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(heard), 0);
  const pid_t squatter = fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    // User 65534 listens under the name and reports the bytes each
    // connection brought.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) _exit(3);
    (void)!write(ready[1], "r", 1);
    for (;;) {
      const int peer = accept(fd, nullptr, nullptr);
      if (peer < 0) _exit(4);
      char buf[256];
      uint32_t total = 0;
      for (ssize_t n; (n = read(peer, buf, sizeof buf)) > 0;) total += static_cast<uint32_t>(n);
      close(peer);
      (void)!write(heard[1], &total, sizeof total);
    }
  }
  close(ready[1]);
  close(heard[1]);
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1);

  const instance::Sent sent = instance::send("reopen");
  EXPECT_EQ(sent.kind, instance::Sent::Kind::OtherUser);
  EXPECT_EQ(sent.holder, 65534u);
  EXPECT_EQ(instance::held_by_other_user(), 65534u);
  EXPECT_FALSE(instance::listen(&owner, [](const std::string&) {}));
  // Both connections reached the squatter, and neither brought it a byte.
  for (int i = 0; i < 2; ++i) {
    uint32_t total = 1;
    ASSERT_EQ(read(heard[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
    EXPECT_EQ(total, 0u) << "connection " << i;
  }
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  close(ready[0]);
  close(heard[0]);

  // The name free again, this user's own listener takes the line.
  ASSERT_TRUE(instance::listen(&owner, [](const std::string&) {}));
  EXPECT_EQ(instance::send("reopen").kind, instance::Sent::Kind::Taken);
  EXPECT_EQ(instance::held_by_other_user(), std::nullopt);
}

}  // namespace
