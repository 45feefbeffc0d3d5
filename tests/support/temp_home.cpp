/*
 * Gives a test a private data folder and a bounded wait on the Qt event loop. The constructor
 * saves QUARLOX_HOME before repointing it, the file helpers resolve names against the folder, and
 * the destructor puts the variable back. The variable belongs to the whole process, so nested
 * instances must end in reverse order of creation.
 */
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {

TempHome::TempHome() {
  std::string templ = (std::filesystem::temp_directory_path() / "quarlox-test-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  dir_ = made ? std::filesystem::path(made) : std::filesystem::path(templ);
  if (const char* old = std::getenv("QUARLOX_HOME")) {
    had_home_ = true;
    old_home_ = old;
  }
  setenv("QUARLOX_HOME", dir_.c_str(), 1);
}

TempHome::~TempHome() {
  if (had_home_) setenv("QUARLOX_HOME", old_home_.c_str(), 1);
  else unsetenv("QUARLOX_HOME");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempHome::read(const std::string& name) const {
  std::ifstream in(dir_ / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

size_t TempHome::log_count(const std::string& text) const {
  const std::string all = read("quarlox.log");
  size_t n = 0;
  // Stepping on by one character counts overlapping matches too: "aa" stands twice in "aaa".
  for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
  return n;
}

void TempHome::write(const std::string& name, const std::string& bytes) const {
  std::filesystem::create_directories((dir_ / name).parent_path());
  std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds returns true even with
  // a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace testing_support
