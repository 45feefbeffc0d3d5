// Test entry point: every test program gets a QApplication on the offscreen
// platform, so widget tests and code that posts to the UI thread both work.
// It runs in a home of its own: HOME, the XDG folders and the data folder
// point into a fresh temporary folder, removed at the end, and the outside
// hosts' addresses point at a closed loopback port, so that no test touches
// the user's own files or reaches a host outside the machine.
#include <QApplication>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "app/main_loop.h"
#include "kit/kit.h"

#ifdef __SANITIZE_ADDRESS__
// A sanitizer build's unit tests check for leaks, and stop at the first
// report of undefined behaviour (the environment can still override both).
extern "C" const char* __asan_default_options() { return "detect_leaks=1"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
#endif

namespace {

std::filesystem::path make_home() {
  std::string templ = (std::filesystem::temp_directory_path() / "quarlox-tests-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    std::perror("quarlox tests: no temporary folder");
    std::exit(2);
  }
  const std::filesystem::path root(templ);
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", "home"},
      {"XDG_CONFIG_HOME", "home/.config"},
      {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_CACHE_HOME", "home/.cache"},
      {"XDG_STATE_HOME", "home/.local/state"},
      {"XDG_RUNTIME_DIR", "run"},
      {"QUARLOX_HOME", "data"},
  };
  for (const auto& [name, folder] : folders) {
    std::filesystem::create_directories(root / folder);
    setenv(name, (root / folder).c_str(), 1);
  }
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  for (const char* name : {"QUARLOX_IMGUR_URL", "QUARLOX_CATBOX_URL", "QUARLOX_FEED_BASE"})
    setenv(name, "http://127.0.0.1:9/", 0);
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path home = make_home();
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!std::getenv("QT_FONT_DPI")) setenv("QT_FONT_DPI", "96", 1);
  // ctest's per-test environment keeps only its first entry for discovered
  // tests, so the clock's zone is fixed here too (tests that need another
  // zone set TZ themselves).
  setenv("TZ", "UTC", 1);
  tzset();
  int status = 0;
  {
    QApplication app(argc, argv);
    kit::install_look();
    // The lower floors reach the cards and the clipboard as they do in the app.
    app_main::install_hooks();
    status = RUN_ALL_TESTS();
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return status;
}
