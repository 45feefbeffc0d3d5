#include "services/log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "services/child_process.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::in_child;
using testing_support::make_fifo;
using testing_support::TempHome;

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
