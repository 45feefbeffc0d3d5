/*
 * Marks deliveries in flight with empty files whose names carry the saved file's inode and size.
 * note_delivery makes such a file and syncs its folder before the caller names the capture,
 * clear_note removes it, and left_notes lists the ones not claimed by this process. The claims are
 * a list that these functions share under one mutex.
 */
#include "library/history_note.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "services/paths.h"
#include "services/log.h"
#include "base/fs.h"
#include "base/text.h"

namespace history {

namespace {

constexpr std::string_view SUFFIX = ".note";

// The notes this process made and has not cleared: a load running beside
// the deliveries leaves them alone. Never destroyed: delivery threads may
// note while the process exits.
std::mutex& own_mutex = *new std::mutex;
// Read and changed only with own_mutex held.
std::vector<std::filesystem::path>& own_notes = *new std::vector<std::filesystem::path>;

// The whole text must be digits that fit 64 bits: "", "2-3" and an overflowing number give
// nothing.
std::optional<uint64_t> number(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::filesystem::path notes_dir() { return paths::data_dir() / "saving"; }

// Inode 12 and size 3456 give "12-3456.note", which note_key splits again at the first dash.
std::string note_name(NoteKey key) { return fmt::format("{}-{}{}", key.inode, key.size, SUFFIX); }

std::optional<NoteKey> note_key(std::string_view name) {
  if (!name.ends_with(SUFFIX)) return std::nullopt;
  name.remove_suffix(SUFFIX.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto inode = number(name.substr(0, dash));
  auto size = number(name.substr(dash + 1));
  if (!inode || !size) return std::nullopt;
  return NoteKey{*inode, *size};
}

// The size is taken from `fd` at this moment, so the file must be completely written; bytes added
// later would leave the note with a key that no longer fits.
base::Result<std::filesystem::path> note_delivery(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::os_error(errno, "noting the capture");
  const std::filesystem::path dir = notes_dir();
  if (auto made = base::create_dirs(dir, 0700); !made) return std::move(made).error().context("noting the capture");
  const std::filesystem::path note =
      dir / note_name({static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size)});
  // An empty file: its name needs no room for data. One there already names
  // this same file (its inode was another's once, that file is gone).
  const int made = ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (made < 0 && errno != EEXIST) return base::os_error(errno, "noting the capture");
  if (made >= 0) ::close(made);
  // Syncing the folder is what makes the new name survive a crash; the note has no content to
  // sync.
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return base::os_error(errno, "noting the capture");
  const bool synced = ::fsync(d) == 0;
  // Saved before close, which may overwrite errno.
  const int code = errno;
  ::close(d);
  if (!synced) return base::os_error(code, "noting the capture");
  std::lock_guard lock(own_mutex);
  own_notes.push_back(note);
  return note;
}

void clear_note(const std::filesystem::path& note) {
  if (note.empty()) return;
  {
    std::lock_guard lock(own_mutex);
    // Removes every equal path, as the list can hold one twice when a note was already there.
    std::erase(own_notes, note);
  }
  if (::unlink(note.c_str()) != 0 && errno != ENOENT)
    paths::log(fmt::format("could not remove the note {}: {}", base::outside_path(note), base::os_error(errno)));
}

// A folder that cannot be opened, such as one not made yet, gives an empty list. The order is that
// of the folder, not sorted.
std::vector<std::pair<NoteKey, std::filesystem::path>> left_notes() {
  std::vector<std::pair<NoteKey, std::filesystem::path>> out;
  const std::filesystem::path dir = notes_dir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::lock_guard lock(own_mutex);
  while (dirent* ent = ::readdir(d)) {
    const auto key = note_key(ent->d_name);
    // Skips "." and ".." along with other names that are not notes.
    if (!key) continue;
    std::filesystem::path note = dir / ent->d_name;
    if (std::find(own_notes.begin(), own_notes.end(), note) != own_notes.end()) continue;
    out.emplace_back(*key, std::move(note));
  }
  ::closedir(d);
  return out;
}

namespace testing {
// The files stay on disk, so left_notes will then list them.
void forget_own_notes() {
  std::lock_guard lock(own_mutex);
  own_notes.clear();
}
}  // namespace testing

}  // namespace history
