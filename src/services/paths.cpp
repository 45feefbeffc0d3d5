#include "services/paths.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"

namespace paths {

namespace {

// Worker threads log while the process exits, after main has returned: the
// folder's path is made once and never destroyed.
std::once_flag home_once;
const path* home_value = nullptr;

path compute_home() {
  auto support = support_dir();
  if (!support) return ".";
  return home_between(*support / "Quarlox", *support / "Feldrix");
}

}  // namespace

std::optional<path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return path(h);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return path(pw->pw_dir);
  return std::nullopt;
}

std::optional<path> support_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') return path(x);
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<path> pictures_dir() {
  auto home = home_dir();
  if (const char* x = std::getenv("XDG_PICTURES_DIR"); x && *x && x[0] == '/') return path(x);
  if (auto support = support_dir()) {
    // user-dirs.dirs lines look like: XDG_PICTURES_DIR="$HOME/Pictures"
    if (auto text = base::read_regular(*support / "user-dirs.dirs", base::SETTINGS_FILE_LIMIT)) {
      size_t pos = 0;
      while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string_view line = base::trim(std::string_view(*text).substr(pos, end - pos));
        pos = end + 1;
        constexpr std::string_view key = "XDG_PICTURES_DIR=";
        if (!line.starts_with(key)) continue;
        std::string_view v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        std::string value(v);
        if (value.starts_with("$HOME")) {
          if (!home) break;
          value = home->string() + value.substr(5);
        }
        if (!value.empty() && value[0] == '/') return path(value);
      }
    }
  }
  if (home) return *home / "Pictures";
  return std::nullopt;
}

path home_between(const path& first, const path& second) {
  if (!base::exists_entry(first) && base::exists_entry(second)) return second;
  return first;
}

path data_dir() {
  if (const char* q = std::getenv("QUARLOX_HOME")) return path(q);
  std::call_once(home_once, [] { home_value = new path(compute_home()); });
  return *home_value;
}

path screenshots_dir() {
  if (const char* q = std::getenv("QUARLOX_HOME")) return path(q) / "Screenshots";
  if (auto pics = pictures_dir()) return home_between(*pics / "Quarlox", *pics / "Feldrix");
  return "Screenshots";
}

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

bool claim_single_instance() {
  const path dir = data_dir();
  if (!base::create_dirs(dir, 0700)) return true;
  // Opened without blocking and locked only as a regular file: a FIFO in its
  // place would hold the start forever, and a lock on it means nothing. A
  // lock file that cannot be used lets this copy run without the lock; only
  // a lock that another holder refuses keeps it from running.
  const path file = dir / "quarlox.lock";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
    errno = ENXIO;
  }
  if (fd < 0 && errno == ENXIO)
    log(fmt::format("the lock {} is not a regular file, so this copy runs without it", base::outside_path(file)));
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open for the life of the process
  close(fd);
  return false;
}

namespace {
std::function<void()>& carry_over_step() {
  static auto* step = new std::function<void()>;
  return *step;
}
}  // namespace

void imp::set_carry_over_step(std::function<void()> step) { carry_over_step() = std::move(step); }

void carry_over(bool after_update) {
  if (std::getenv("QUARLOX_HOME")) return;
  auto support = support_dir();
  if (!support) return;
  const path now = *support / "Quarlox";
  const path old = *support / "Feldrix";
  if (!base::exists_entry(now)) {
    if (!base::exists_entry(old)) return;
    const int attempts = after_update ? 75 : 5;
    std::string last_error;
    for (int i = 0; i < attempts; ++i) {
      if (rename(old.c_str(), now.c_str()) == 0) {
        (void)unlink((now / "feldrix.lock").c_str());
        return;
      }
      last_error = base::os_error(errno).full();
      if (i + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    log(fmt::format("could not move {} to {} yet: {}", old.string(), now.string(), last_error));
    return;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(old, ec);
  if (ec) return;
  static constexpr std::string_view leftovers[] = {"feldrix.log", "feldrix.old.log", "feldrix.lock"};
  // The old product's files, whatever their letter case, as this listing
  // found them: only those are deleted, never what turned up since.
  std::vector<path> doomed;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    bool known = false;
    for (auto l : leftovers) known = known || base::eq_ignore_ascii_case(name, l);
    if (!known) return;
    doomed.push_back(it->path());
  }
  if (ec) return;
  if (carry_over_step()) carry_over_step()();
  for (const auto& p : doomed) (void)unlink(p.c_str());
  (void)rmdir(old.c_str());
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
