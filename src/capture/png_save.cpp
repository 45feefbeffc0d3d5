#include "capture/png_save.h"

#include <atomic>
#include <charconv>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <fmt/format.h>

#include "services/log.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "library/history_note.h"

namespace output {

namespace {

// ---- Files being written ----------------------------------------------------

// A file a delivery is writing. Where the file system allows, it has no name
// at all until it is whole, so nothing of it can be left behind; elsewhere it
// is a hidden ".quarlox-<pid>-<n>.part". Its folder is held open, so that the
// file is named, or removed, in the folder it was made in whatever becomes of
// that folder's path meanwhile.
struct Partial {
  int dir = -1;
  int fd = -1;
  uint64_t key = 0;
  std::string name;  // the hidden name; empty for a file with no name
};

// The files deliveries are writing now, by key: the hidden file's path, or an
// empty one for a file with no name. Made once and never freed: detached
// deliveries may outlive main.
std::mutex partial_mutex;
std::map<uint64_t, std::filesystem::path>& partial_files() {
  static auto* m = new std::map<uint64_t, std::filesystem::path>;
  return *m;
}
uint64_t partial_counter = 0;  // under partial_mutex
bool partials_closed = false;  // set when the app quits: no new file is begun
#ifdef QUARLOX_TEST_BUILD
std::atomic<int> hold_ms{0};  // tests: a pause between writing a file and naming it
#endif

constexpr std::string_view PARTIAL_PREFIX = ".quarlox-";
constexpr std::string_view PARTIAL_SUFFIX = ".part";

// A file with no name can be given one through /proc only.
bool unnamed_files_work() {
  static const bool work = ::access("/proc/self/fd", X_OK) == 0;
  return work;
}

// A new file in `folder`, open for writing. A hidden name holds no part of
// the stem, so that a stem near the file-name limit still fits.
base::Result<Partial> start_partial(const std::filesystem::path& folder) {
  Partial p;
  p.dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (p.dir < 0) return base::os_error(errno, "creating screenshot file");
  std::lock_guard lock(partial_mutex);
  if (partials_closed) {
    ::close(p.dir);
    return base::Error("the app is quitting").context("creating screenshot file");
  }
  p.key = partial_counter++;
  if (unnamed_files_work()) {
    p.fd = ::openat(p.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (p.fd >= 0) {
      partial_files()[p.key] = std::filesystem::path();
      return p;
    }
  }
  for (;;) {
    p.name = fmt::format("{}{}-{}{}", PARTIAL_PREFIX, ::getpid(), p.key, PARTIAL_SUFFIX);
    p.fd = ::openat(p.dir, p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (p.fd >= 0) break;
    if (errno != EEXIST) {
      const int code = errno;
      ::close(p.dir);
      return base::os_error(code, "creating screenshot file");
    }
    p.key = partial_counter++;
  }
  partial_files()[p.key] = folder / p.name;
  return p;
}

// Lets go of a file: a hidden one that got no name of its own is removed.
// Under partial_mutex.
void end_partial_locked(Partial& p) {
  if (p.fd >= 0) ::close(p.fd);
  if (!p.name.empty()) ::unlinkat(p.dir, p.name.c_str(), 0);
  ::close(p.dir);
  partial_files().erase(p.key);
  p = Partial{};
}

void end_partial(Partial& p) {
  std::lock_guard lock(partial_mutex);
  end_partial_locked(p);
}

// The path of the folder held open at `dir` now: `folder` while that still
// leads to it, else the one the kernel knows for it (the folder was moved
// or its path now leads elsewhere); none when it has no path any more.
std::optional<std::filesystem::path> held_folder_path(int dir, const std::filesystem::path& folder) {
  struct stat held, named;
  if (::fstat(dir, &held) != 0) return std::nullopt;
  auto same = [&held, &named] { return named.st_dev == held.st_dev && named.st_ino == held.st_ino; };
  if (::stat(folder.c_str(), &named) == 0 && same()) return folder;
  std::error_code ec;
  const std::filesystem::path now = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", dir), ec);
  // A removed folder reads "<path> (deleted)", which leads nowhere or elsewhere.
  if (ec || !now.is_absolute() || ::stat(now.c_str(), &named) != 0 || !same()) return std::nullopt;
  return now;
}

// Gives the whole file its name: "{stem}.png", else "{stem}-{n}.png" with the
// first n from 2 whose name is free; a name that exists is never replaced.
// The path answered is where the file is, even when its folder was moved
// while it was written.
base::Result<std::filesystem::path> name_partial(Partial& p, const std::filesystem::path& folder,
                                                 std::string_view stem) {
  std::lock_guard lock(partial_mutex);
  if (!partial_files().contains(p.key)) {  // the app quit meanwhile and took it away
    if (p.fd >= 0) ::close(p.fd);
    ::close(p.dir);
    p = Partial{};
    return base::Error("the app quit before the file was whole").context("writing screenshot");
  }
  const std::string self = fmt::format("/proc/self/fd/{}", p.fd);
  for (uint64_t n = 1;; ++n) {
    const std::string name = n == 1 ? fmt::format("{}.png", stem) : fmt::format("{}-{}.png", stem, n);
    const bool named = p.name.empty()
                           ? ::linkat(AT_FDCWD, self.c_str(), p.dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0
                           : ::renameat2(p.dir, p.name.c_str(), p.dir, name.c_str(), RENAME_NOREPLACE) == 0 ||
                                 (errno == EINVAL && ::linkat(p.dir, p.name.c_str(), p.dir, name.c_str(), 0) == 0);
    if (named) {
      const std::optional<std::filesystem::path> where = held_folder_path(p.dir, folder);
      // A file whose path cannot be told (or not recorded) would be neither
      // in the history nor found: it goes, and the save fails.
      const char* lost = nullptr;
      if (!where) lost = "its folder was moved away while it was saved";
      else if (!base::is_utf8(where->native())) lost = "its folder was moved to a path that is not UTF-8 text";
      if (lost) ::unlinkat(p.dir, name.c_str(), 0);
      end_partial_locked(p);  // a hidden name still there after a link goes now
      if (lost) return base::Error(lost).context("writing screenshot");
      return *where / name;
    }
    if (errno == EEXIST) continue;
    const int code = errno;
    end_partial_locked(p);
    return base::os_error(code, "creating screenshot file");
  }
}

// The process that wrote a hidden file, from its name; none for other names.
std::optional<pid_t> partial_writer(std::string_view name) {
  if (!name.starts_with(PARTIAL_PREFIX) || !name.ends_with(PARTIAL_SUFFIX)) return std::nullopt;
  name.remove_prefix(PARTIAL_PREFIX.size());
  name.remove_suffix(PARTIAL_SUFFIX.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  for (char c : name)
    if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// Removes the hidden files in `folder` (and its direct subfolders when
// `enter`) whose writer is gone: another process that no longer runs, or
// this one's pid from an earlier process when no delivery of ours has it.
void remove_stale_in(const std::filesystem::path& folder, bool enter) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (dirent* ent = ::readdir(d)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (enter) remove_stale_in(folder / std::string(name), false);
      continue;
    }
    const std::optional<pid_t> writer = S_ISREG(st.st_mode) ? partial_writer(name) : std::nullopt;
    if (!writer) continue;
    std::lock_guard lock(partial_mutex);
    if (*writer == ::getpid()) {
      const std::filesystem::path full = folder / std::string(name);
      bool ours = false;
      for (const auto& [key, path] : partial_files()) ours = ours || path == full;
      if (ours) continue;
    } else if (::kill(*writer, 0) == 0 || errno != ESRCH) {
      continue;  // still running, or not ours to ask
    }
    if (::unlinkat(dfd, ent->d_name, 0) == 0)
      paths::log(fmt::format("removed {}, left by a save that did not finish",
                             base::outside_path(folder / std::string(name))));
  }
  ::closedir(d);
}

}  // namespace

base::Result<std::filesystem::path> save_png(const std::filesystem::path& folder, std::string_view stem,
                                             std::string_view png, std::filesystem::path* note) {
  // A history line holds its path as UTF-8 text: a file saved where that
  // cannot be would be on disk and never in the history.
  if (!base::is_utf8(folder.native()) || !base::is_utf8(stem))
    return base::Error("its path is not UTF-8 text, which the history cannot record")
        .context("creating screenshot folder");
  if (auto made = base::create_dirs(folder, 0777); !made)
    return std::move(made).error().context("creating screenshot folder");
  // The bytes take their name only when whole, so that no half-written
  // picture is ever seen under a screenshot's name.
  auto partial = start_partial(folder);
  if (!partial) return std::move(partial).error();
  Partial p = *partial;
  base::Status written = base::write_all(p.fd, png);
  if (written && ::fsync(p.fd) != 0) written = base::os_error(errno);
  // Noted before it has its name, so that a run that ends before its line is
  // written leaves the next one a way to tell it from files of other programs.
  if (written && note) {
    if (auto noted = history::note_delivery(p.fd)) *note = std::move(*noted);
    else paths::log(fmt::format("could not note the capture being saved: {:#}", noted.error()));
  }
  if (written && !p.name.empty()) {
    const int fd = std::exchange(p.fd, -1);
    if (::close(fd) != 0) written = base::os_error(errno);
  }
  if (!written) {
    end_partial(p);
    return std::move(written).error().context("writing screenshot");
  }
#ifdef QUARLOX_TEST_BUILD
  if (const int hold = hold_ms.load(); hold > 0) {
    paths::log(fmt::format("delivery held for {} ms", hold));
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  }
#endif
  return name_partial(p, folder, stem);
}

void remove_stale_partials(const std::filesystem::path& screenshots) {
  auto started = base::spawn_detached("partials", [screenshots] { remove_stale_in(screenshots, true); });
  if (!started) paths::log(fmt::format("could not look for unfinished saves: {}", started.error()));
}

void drop_unfinished_saves() {
  std::lock_guard lock(partial_mutex);
  for (const auto& [key, path] : partial_files())
    if (!path.empty()) ::unlink(path.c_str());
  partial_files().clear();
  partials_closed = true;
}

#ifdef QUARLOX_TEST_BUILD
void imp::hold_saves(std::chrono::milliseconds hold) { hold_ms = static_cast<int>(hold.count()); }
#endif

}  // namespace output
