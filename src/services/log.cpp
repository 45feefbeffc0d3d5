#include "services/log.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/paths.h"
#include "base/fs.h"
#include "base/thread.h"
#include "base/time.h"

namespace paths {

void log(std::string_view message) {
  const path dir = data_dir();
  (void)base::create_dirs(dir, 0700);
  const path file = dir / "quarlox.log";
  struct stat st;
  if (stat(file.c_str(), &st) == 0 && static_cast<uintmax_t>(st.st_size) > LOG_LIMIT)
    (void)rename(file.c_str(), (dir / "quarlox.old.log").c_str());
  // Opened without blocking and written only as a regular file: a FIFO in its
  // place would hold every thread that logs (the start first) until a reader
  // came, and a device or socket is no log.
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (struct stat opened; fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    return;
  }
  const std::string line =
      fmt::format("{} {}\n", base::format_time(base::local_now(), "%Y-%m-%d %H:%M:%S%.3f"), message);
  (void)base::write_all(fd, line);
  close(fd);
}

namespace {

// Writes straight to the log with no allocation-heavy work beyond what is
// needed: used from a signal handler, where the process is going down anyway.
void log_fatal(const std::string& what) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string trace;
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      if (i) trace += '\n';
      trace += fmt::format("{:4}: {}", i, names[i]);
    }
    std::free(names);
  }
  log(fmt::format("panic: {}\n{}", what, trace));
}

std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
  std::string what = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = fmt::format("uncaught exception: {}", ex.what());
    } catch (...) {
      what = "uncaught exception of an unknown type";
    }
  }
  log_fatal(what);
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void on_fatal_signal(int sig) {
  log_fatal(fmt::format("fatal signal {} ({})", sig, strsignal(sig)));
  // Die as the process would have: default action, signal raised again.
  std::signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void install_panic_log() {
  previous_terminate = std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, on_fatal_signal);
  base::set_log_sink([](std::string_view m) { log(m); });
}

}  // namespace paths
