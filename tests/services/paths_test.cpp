/*
 * Checks how the data and screenshot folders are chosen, how the old Feldrix folder is carried
 * over to Quarlox, and how the command line is parsed. The folder tests steer the code through
 * environment variables and files in a temporary folder, then compare the returned path or what is
 * left on disk. The environment belongs to the whole process, so a fixture must be in place before
 * the call and put the variables back afterwards. The command line test needs neither files nor
 * variables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/main_loop.h"
#include "services/paths.h"
#include "services/carry_over.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::TempHome;

namespace {

// Points XDG_CONFIG_HOME at a folder of the test (QUARLOX_HOME unset) for carry-over cases.
struct SupportFolder {
  // Being a member, it is built before the constructor body uses its path and destroyed after the
  // destructor body has run.
  TempHome tmp;
  std::string old_xdg;
  SupportFolder() {
    // The value is copied because the setenv below may invalidate the pointer.
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) old_xdg = x;
    setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
    // TempHome has set this variable, and carry_over does nothing while it is set.
    unsetenv("QUARLOX_HOME");
  }
  ~SupportFolder() {
    if (old_xdg.empty()) unsetenv("XDG_CONFIG_HOME");
    else setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
    setenv("QUARLOX_HOME", tmp.path().c_str(), 1);  // TempHome restores it next
  }
  fs::path operator/(const char* name) const { return tmp.path() / name; }
};

// Missing parent folders are made too, so one call can also bring a folder such as Feldrix into
// being.
void touch(const fs::path& p, const std::string& bytes = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(Paths, QuarloxHomeIsReadAfreshAndEmptyMeansWorkingFolder) {
  TempHome home;
  EXPECT_EQ(paths::data_dir(), home.path());
  EXPECT_EQ(paths::screenshots_dir(), home.path() / "Screenshots");
  setenv("QUARLOX_HOME", "", 1);
  EXPECT_EQ(paths::data_dir(), fs::path(""));
  EXPECT_EQ(paths::screenshots_dir(), fs::path("Screenshots"));
}

// The three checks build on each other: neither path exists, then only the second, then both.
TEST(Paths, HomeBetweenPrefersFirstUnlessOnlySecondExists) {
  TempHome home;
  const fs::path a = home.path() / "Quarlox", b = home.path() / "Feldrix";
  EXPECT_EQ(paths::home_between(a, b), a);
  touch(b / "x");
  EXPECT_EQ(paths::home_between(a, b), b);
  touch(a);  // any kind of entry counts
  EXPECT_EQ(paths::home_between(a, b), a);
}

TEST(Paths, PicturesFolderFromUserDirs) {
  SupportFolder support;
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/someone", 1);
  // The file lies directly in the folder XDG_CONFIG_HOME names. $HOME is expanded with the value
  // set above, and a Quarlox folder is added to the result.
  touch(support / "user-dirs.dirs", "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  EXPECT_EQ(paths::screenshots_dir(), fs::path("/home/someone/Bilder/Quarlox"));
  setenv("HOME", saved.c_str(), 1);
}

// No Quarlox folder exists yet, so the old one can move as a whole. Its log keeps the old file
// name.
TEST(CarryOver, RenamesOnlyTheOldFolderAndDropsItsLock) {
  SupportFolder support;
  touch(support / "Feldrix" / "feldrix.lock");
  touch(support / "Feldrix" / "feldrix.log", "old log");
  touch(support / "Feldrix" / "history.jsonl", "{}");
  paths::carry_over(false);
  EXPECT_FALSE(fs::exists(support / "Feldrix"));
  EXPECT_FALSE(fs::exists(support / "Quarlox" / "feldrix.lock"));
  EXPECT_TRUE(fs::exists(support / "Quarlox" / "feldrix.log"));
  EXPECT_TRUE(fs::exists(support / "Quarlox" / "history.jsonl"));
}

TEST(CarryOver, BothFoldersOnlyOldLogsLeftAreRemoved) {
  SupportFolder support;
  fs::create_directories(support / "Quarlox");
  // Leftovers are recognised whatever the case of their names.
  touch(support / "Feldrix" / "FELDRIX.LOG", "x");
  paths::carry_over(false);
  EXPECT_FALSE(fs::exists(support / "Feldrix"));

  touch(support / "Feldrix" / "feldrix.log", "x");
  // One file that is no leftover keeps the whole old folder, its log included.
  touch(support / "Feldrix" / "notes.txt", "keep me");
  paths::carry_over(false);
  EXPECT_TRUE(fs::exists(support / "Feldrix" / "feldrix.log"));
  EXPECT_TRUE(fs::exists(support / "Feldrix" / "notes.txt"));
}

TEST(CarryOver, DeletesOnlyTheFilesItLookedAt) {
  SupportFolder support;
  // With the new folder already there, the old one is cleaned up instead of renamed.
  fs::create_directories(support / "Quarlox");
  touch(support / "Feldrix" / "Feldrix.Lock");
  // A file that turns up once the folder was found to hold only leftovers.
  paths::imp::set_carry_over_step([&] { touch(support / "Feldrix" / "notes.txt", "keep me"); });
  paths::carry_over(false);
  // The step refers to the local support folder, so it must not stay installed beyond this test.
  paths::imp::set_carry_over_step(nullptr);
  EXPECT_FALSE(fs::exists(support / "Feldrix" / "Feldrix.Lock"));
  EXPECT_TRUE(fs::exists(support / "Feldrix" / "notes.txt"));
}

TEST(CarryOver, NothingWhenQuarloxHomeIsSet) {
  SupportFolder support;
  touch(support / "Feldrix" / "a");
  // The folder named here does not exist; that the variable is set is enough to stop the move.
  setenv("QUARLOX_HOME", (support / "elsewhere").c_str(), 1);
  paths::carry_over(false);
  EXPECT_TRUE(fs::exists(support / "Feldrix" / "a"));
  EXPECT_FALSE(fs::exists(support / "Quarlox"));
}

TEST(CommandLine, ArgumentsAsTheTableSays) {
  using app_main::parse_args;
  auto a = parse_args({"quarlox", "--hotkey", "ctrl+KeyA", "--history"});
  EXPECT_EQ(a.hotkey, "ctrl+KeyA");
  EXPECT_TRUE(a.history);
  // The next argument is the hotkey whatever it is.
  a = parse_args({"quarlox", "--hotkey", "--history"});
  EXPECT_EQ(a.hotkey, "--history");
  EXPECT_FALSE(a.history);
  // --hotkey last gives no override, even after an earlier one.
  a = parse_args({"quarlox", "--hotkey", "x", "--hotkey"});
  EXPECT_FALSE(a.hotkey.has_value());
  a = parse_args({"quarlox", "--hotkey", ""});
  // An empty hotkey is still an override, unlike the missing one above.
  EXPECT_EQ(a.hotkey, "");
  a = parse_args({"quarlox", "--SETTINGS", "--settings", "--after-update", "other"});
  EXPECT_TRUE(a.settings);
  EXPECT_TRUE(a.after_update);
  EXPECT_FALSE(a.history);
}
