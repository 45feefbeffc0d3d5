#include "base/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Status create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return ok();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return os_error(EEXIST);
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = create_dirs(parent, mode); !r) return r;
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return os_error(errno);
  return ok();
}

Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

Status write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                    std::string_view bytes, unsigned mode, std::string_view what) {
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return os_error(errno, fmt::format("writing {}", what));
  // An existing temporary file keeps its old mode: set ours.
  fchmod(fd, mode);
  Status w = write_all(fd, bytes);
  if (w && fsync(fd) != 0) w = os_error(errno);
  close(fd);
  if (!w) return std::move(w).context(fmt::format("writing {}", what));
  if (rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno, fmt::format("replacing {}", what));
  return ok();
}

bool exists_entry(const std::filesystem::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace base
