// Shared test helpers: a temporary data folder and waiting on the UI loop.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace testing_support {

// Makes a fresh temporary folder, points QUARLOX_HOME at it, and removes it
// (and restores the variable) when it goes out of scope.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  std::string read(const std::string& name) const;  // a file of the folder, whole
  void write(const std::string& name, const std::string& bytes) const;
  // How many times `text` stands in the log.
  size_t log_count(const std::string& text) const;

 private:
  std::filesystem::path dir_;
  std::string old_home_;
  bool had_home_ = false;
};

// Runs the Qt event loop until `done` holds or the time is up; returns `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace testing_support
