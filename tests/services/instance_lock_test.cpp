#include "services/instance_lock.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "services/child_process.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::in_child;
using testing_support::make_fifo;
using testing_support::TempHome;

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
