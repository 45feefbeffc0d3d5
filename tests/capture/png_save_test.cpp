#include "capture/png_save.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/fs.h"
#include "capture/output.h"
#include "services/instance.h"
#include "support/temp_home.h"

namespace {

TEST(SavePng, TakesTheNextFreeNumberAndNeverReplaces) {
  testing_support::TempHome home;
  const auto folder = home.path() / "shots" / "2026-03";
  auto first = output::save_png(folder, "a", "one");
  auto second = output::save_png(folder, "a", "two");
  auto third = output::save_png(folder, "a", "three");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->filename(), "a.png");
  EXPECT_EQ(second->filename(), "a-2.png");
  EXPECT_EQ(third->filename(), "a-3.png");
  EXPECT_EQ(*base::read_file(*first), "one");
  EXPECT_EQ(*base::read_file(*third), "three");

  // A numbered name already there while the plain one is free: the plain one is used.
  ASSERT_TRUE(output::save_png(folder, "b-2", "x"));
  ASSERT_TRUE(output::save_png(folder, "b", "plain"));
  EXPECT_EQ(*base::read_file(folder / "b.png"), "plain");
  EXPECT_EQ(*base::read_file(folder / "b-2.png"), "x");
}

TEST(SavePng, FailuresCarryTheirPhrase) {
  testing_support::TempHome home;
  home.write("file", "x");  // a file where the folder should be
  auto r = output::save_png(home.path() / "file" / "sub", "a", "png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "creating screenshot folder");
}

TEST(SavePng, AFolderWhosePathIsNotUtf8IsRefusedBeforeAnythingIsMade) {
  testing_support::TempHome home;
  const auto folder = home.path() / "shots\xff" / "2026-03";
  for (const auto& [where, stem] :
       {std::pair{folder, std::string("a")}, std::pair{home.path() / "shots", std::string("b\xfe")}}) {
    auto r = output::save_png(where, stem, "png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(),
              "creating screenshot folder: its path is not UTF-8 text, which the history cannot record");
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "shots\xff"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "shots"));
}

#ifdef QUARLOX_TEST_BUILD  // holds the delivery through the test builds' command
// The names in a folder, "." and ".." left out.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SavePng, AFolderSwappedForALinkWhileTheFileIsWrittenKeepsNoPartOfIt) {
  testing_support::TempHome home;
  const auto folder = home.path() / "shots" / "2026-03";
  const auto moved = home.path() / "shots" / "moved";
  const auto elsewhere = home.path() / "elsewhere";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(elsewhere);
  output::register_test_commands();
  ASSERT_TRUE(instance::run_test_command("test hold-delivery 300"));
  ASSERT_EQ(home.log_count("deliveries hold for 300 ms"), 1u);
  std::thread swap([&] {
    // While the file is written and not yet named.
    for (int i = 0; i < 500 && home.log_count("delivery held for 300 ms") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::filesystem::rename(folder, moved);
    std::filesystem::create_directory_symlink(elsewhere, folder);
  });
  auto r = output::save_png(folder, "a", "bytes");
  swap.join();
  ASSERT_TRUE(instance::run_test_command("test hold-delivery 0"));
  // Saved in the folder it was begun in, or not at all: never a part left.
  for (const auto& f : {moved, elsewhere})
    for (const std::string& name : names_in(f)) EXPECT_FALSE(name.ends_with(".part")) << f << "/" << name;
  EXPECT_TRUE(r || names_in(moved).empty());
  // A file that was saved is where the answer says: in the folder it was begun in.
  if (r) {
    EXPECT_EQ(base::read_file(*r).value_or(""), "bytes") << *r;
    EXPECT_EQ(std::filesystem::canonical(r->parent_path()), std::filesystem::canonical(moved)) << *r;
  }
}
#endif

TEST(SavePng, HiddenFilesOfSavesWhoseProcessIsGoneAreRemoved) {
  testing_support::TempHome home;
  const auto shots = home.path() / "shots";
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dead = fmt::format(".quarlox-{}-3.part", gone);
  const std::string mine = fmt::format(".quarlox-{}-999.part", getpid());  // an earlier process with this pid
  home.write("shots/" + dead, "x");
  home.write("shots/2026-03/" + mine, "x");
  home.write("shots/.quarlox-1-2.part", "x");       // its process runs
  home.write("shots/.quarlox-x-2.part", "x");       // no such name
  home.write("shots/2026-03/deeper/" + dead, "x");  // below where saves go
  output::remove_stale_partials(shots);
  EXPECT_TRUE(testing_support::pump_until(
      [&] { return !std::filesystem::exists(shots / dead) && !std::filesystem::exists(shots / "2026-03" / mine); },
      std::chrono::seconds(10)));
  EXPECT_TRUE(std::filesystem::exists(shots / ".quarlox-1-2.part"));
  EXPECT_TRUE(std::filesystem::exists(shots / ".quarlox-x-2.part"));
  EXPECT_TRUE(std::filesystem::exists(shots / "2026-03" / "deeper" / dead));
}

}  // namespace
