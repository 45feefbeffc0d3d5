#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/main_loop.h"
#include "services/paths.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::TempHome;

namespace {

// Points XDG_CONFIG_HOME at a folder of the test (QUARLOX_HOME unset) for carry-over cases.
struct SupportFolder {
  TempHome tmp;
  std::string old_xdg;
  SupportFolder() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) old_xdg = x;
    setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
    unsetenv("QUARLOX_HOME");
  }
  ~SupportFolder() {
    if (old_xdg.empty()) unsetenv("XDG_CONFIG_HOME");
    else setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
    setenv("QUARLOX_HOME", tmp.path().c_str(), 1);  // TempHome restores it next
  }
  fs::path operator/(const char* name) const { return tmp.path() / name; }
};

void touch(const fs::path& p, const std::string& bytes = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A FIFO at `p`, and with `reader` a reading end held open on it (else -1).
int make_fifo(const fs::path& p, bool reader) {
  EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
  return reader ? open(p.c_str(), O_RDONLY | O_NONBLOCK) : -1;
}

// Runs `body` in a child process, which a call that blocks ends after 5 s;
// answers its wait status.
int in_child(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    alarm(5);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

}  // namespace

TEST(Log, LinesCarryTimeAndRotateOnlyAboveTheLimit) {
  TempHome home;
  paths::log("first");
  const std::string text = home.read("quarlox.log");
  ASSERT_GE(text.size(), 24u + 6u);
  EXPECT_EQ(text.substr(23), " first\n");
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[19], '.');

  // Exactly at the limit: one more line goes into the same file.
  home.write("quarlox.log", std::string(paths::LOG_LIMIT, 'x'));
  paths::log("at limit");
  EXPECT_FALSE(fs::exists(home.path() / "quarlox.old.log"));
  // Now over the limit: the next line starts a new log.
  paths::log("rotated");
  ASSERT_TRUE(fs::exists(home.path() / "quarlox.old.log"));
  EXPECT_GT(fs::file_size(home.path() / "quarlox.old.log"), paths::LOG_LIMIT);
  EXPECT_EQ(home.read("quarlox.log").substr(23), " rotated\n");
}

// A log that is no regular file takes no line and holds up no caller: a
// FIFO without a reader would block the open, one with a reader the writes.
TEST(Log, ALogThatIsNoRegularFileTakesNothingWithoutWaiting) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a FIFO with a reader" : "a FIFO");
    TempHome home;
    const fs::path log = home.path() / "quarlox.log";
    const int held = make_fifo(log, reader);
    const int status = in_child([] {
      // More than a pipe holds, so a writer that took the FIFO would stop.
      for (int i = 0; i < 100; ++i) paths::log(std::string(1000, 'x'));
      return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (held >= 0) {
      char byte;
      EXPECT_EQ(read(held, &byte, 1), 0) << "nothing was written into the FIFO";
      close(held);
    }
    struct stat st;
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

TEST(Log, MakesThePrivateDataFolderAndFile) {
  TempHome home;
  const fs::path nested = home.path() / "a" / "b";
  setenv("QUARLOX_HOME", nested.c_str(), 1);
  paths::log("hello\nsecond line");
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((nested / "quarlox.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(nested / "quarlox.log");
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(l2, "second line");  // continuation lines carry no time
}

TEST(Paths, QuarloxHomeIsReadAfreshAndEmptyMeansWorkingFolder) {
  TempHome home;
  EXPECT_EQ(paths::data_dir(), home.path());
  EXPECT_EQ(paths::screenshots_dir(), home.path() / "Screenshots");
  setenv("QUARLOX_HOME", "", 1);
  EXPECT_EQ(paths::data_dir(), fs::path(""));
  EXPECT_EQ(paths::screenshots_dir(), fs::path("Screenshots"));
}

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
  touch(support / "user-dirs.dirs", "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  EXPECT_EQ(paths::screenshots_dir(), fs::path("/home/someone/Bilder/Quarlox"));
  setenv("HOME", saved.c_str(), 1);
}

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
  touch(support / "Feldrix" / "FELDRIX.LOG", "x");
  paths::carry_over(false);
  EXPECT_FALSE(fs::exists(support / "Feldrix"));

  touch(support / "Feldrix" / "feldrix.log", "x");
  touch(support / "Feldrix" / "notes.txt", "keep me");
  paths::carry_over(false);
  EXPECT_TRUE(fs::exists(support / "Feldrix" / "feldrix.log"));
  EXPECT_TRUE(fs::exists(support / "Feldrix" / "notes.txt"));
}

TEST(CarryOver, DeletesOnlyTheFilesItLookedAt) {
  SupportFolder support;
  fs::create_directories(support / "Quarlox");
  touch(support / "Feldrix" / "Feldrix.Lock");
  // A file that turns up once the folder was found to hold only leftovers.
  paths::imp::set_carry_over_step([&] { touch(support / "Feldrix" / "notes.txt", "keep me"); });
  paths::carry_over(false);
  paths::imp::set_carry_over_step(nullptr);
  EXPECT_FALSE(fs::exists(support / "Feldrix" / "Feldrix.Lock"));
  EXPECT_TRUE(fs::exists(support / "Feldrix" / "notes.txt"));
}

TEST(CarryOver, NothingWhenQuarloxHomeIsSet) {
  SupportFolder support;
  touch(support / "Feldrix" / "a");
  setenv("QUARLOX_HOME", (support / "elsewhere").c_str(), 1);
  paths::carry_over(false);
  EXPECT_TRUE(fs::exists(support / "Feldrix" / "a"));
  EXPECT_FALSE(fs::exists(support / "Quarlox"));
}

TEST(Lock, SecondClaimFromAnotherProcessFails) {
  TempHome home;
  ASSERT_TRUE(paths::claim_single_instance());
  pid_t child = fork();
  if (child == 0) _exit(paths::claim_single_instance() ? 1 : 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fs::file_size(home.path() / "quarlox.lock"), 0u);
}

// A FIFO with a reader opens at once, one without fails to open: either way
// the file is no lock, and the copy runs without waiting and without it.
TEST(Lock, ALockThatIsNoRegularFileLetsTheCopyRunWithoutWaiting) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a FIFO with a reader" : "a FIFO");
    TempHome home;
    const int held = make_fifo(home.path() / "quarlox.lock", reader);
    const int status = in_child([] { return paths::claim_single_instance() ? 0 : 1; });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(home.log_count("not a regular file, so this copy runs without it"), 1u);
    if (held >= 0) close(held);
  }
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
  EXPECT_EQ(a.hotkey, "");
  a = parse_args({"quarlox", "--SETTINGS", "--settings", "--after-update", "other"});
  EXPECT_TRUE(a.settings);
  EXPECT_TRUE(a.after_update);
  EXPECT_FALSE(a.history);
  EXPECT_FALSE(a.folders);
  EXPECT_TRUE(parse_args({"quarlox", "--folders"}).folders);
}
