// The services tests' FIFOs and child processes, for calls that must not block.
#pragma once
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// A FIFO at `p`, and with `reader` a reading end held open on it (else -1).
inline int make_fifo(const std::filesystem::path& p, bool reader) {
  EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
  return reader ? open(p.c_str(), O_RDONLY | O_NONBLOCK) : -1;
}

// Runs `body` in a child process, which a call that blocks ends after 5 s;
// answers its wait status.
inline int in_child(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    alarm(5);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

}  // namespace testing_support
