// A virtual X display for the benchmarks that need a screen: Xvfb on a
// display number nobody uses.
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <cstdint>

namespace bench_display {

inline pid_t start_xvfb(int number, const std::string& size) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Appended, not concatenated: g++ 12 warns wrongly (-Wrestrict) about ":" + std::string.
    std::string display = ":", screen = size;
    display += std::to_string(number);
    screen += "x24";
    execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return pid;
}

inline int free_display() {
  for (int n = 150; n < 400; ++n)
    if (!std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
        !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      return n;
  return -1;
}

// The 64-bit numbers a child wrote to the pipe until it closed it; closes `fd`.
inline std::vector<int64_t> read_numbers(int fd) {
  std::vector<int64_t> out;
  int64_t n = 0;
  while (read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) out.push_back(n);
  close(fd);
  return out;
}

}  // namespace bench_display
