// A virtual X display for the benchmarks that need a screen: Xvfb on a
// display number nobody uses.
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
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

// A benchmark child's own virtual display and data folder, set in its
// environment for Qt and the app; `ok` when the display is up.
struct ChildDisplay {
  pid_t xvfb = 0;
  std::filesystem::path home;
  bool ok = false;
};

inline ChildDisplay enter_display(const std::string& size, const std::string& name) {
  ChildDisplay d;
  const int number = free_display();
  d.home = std::filesystem::temp_directory_path() / ("quarlox-" + name + "-" + std::to_string(getpid()));
  std::error_code ignored;
  std::filesystem::create_directories(d.home, ignored);
  if (number < 0) return d;
  d.xvfb = start_xvfb(number, size);
  const std::string display = ":" + std::to_string(number);
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QUARLOX_HOME", d.home.c_str(), 1);
  d.ok = true;
  return d;
}

inline void leave_display(const ChildDisplay& d) {
  if (d.xvfb > 0) {
    kill(d.xvfb, SIGTERM);
    waitpid(d.xvfb, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(d.home, ignored);
}

// Runs `measure(out)` in a forked child, which writes 64-bit numbers to `out`
// and ends itself; returns what it wrote (nothing without a pipe).
inline std::vector<int64_t> numbers_from_child(void (*measure)(int out)) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    measure(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::vector<int64_t> values = read_numbers(fds[0]);
  waitpid(child, nullptr, 0);
  return values;
}

}  // namespace bench_display
