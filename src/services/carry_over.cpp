/*
 * Renames the old data folder to the current name while no current folder exists, and otherwise
 * removes an old folder that holds nothing but known leftovers. A failed rename is tried again
 * after a pause. The removal lists everything first and deletes afterwards, so a single unfamiliar
 * entry leaves the old folder whole.
 */
#include "services/carry_over.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "services/log.h"
#include "services/paths.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"

namespace paths {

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
    // With 200 ms between tries, 75 tries wait up to 14.8 s in all and 5 tries 0.8 s.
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
  // An iterator that fails to advance becomes the end iterator, which ends the loop with ec set; a
  // half-read listing deletes nothing.
  if (ec) return;
  if (carry_over_step()) carry_over_step()();
  // Failures are ignored: rmdir refuses a folder that still has entries, so a late file keeps it.
  for (const auto& p : doomed) (void)unlink(p.c_str());
  (void)rmdir(old.c_str());
}

}  // namespace paths
