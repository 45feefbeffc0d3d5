#include "base/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace base {

namespace {

// Opens `path` with `flags` only when it is a regular file: opened without
// blocking (a FIFO or a device never holds the caller up), then checked.
Result<int> open_only_regular(const std::filesystem::path& path, int flags, unsigned mode = 0) {
  // The system reads a path up to its first NUL: "a.txt\0.png" would open a.txt.
  if (path.native().find('\0') != std::string::npos) return fail("its path holds a NUL character");
  const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return os_error(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return os_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return fail("it is not a regular file");
  }
  // Regular files never block; reads and writes after this are ordinary ones.
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<int> open_regular(const std::filesystem::path& path) { return open_only_regular(path, O_RDONLY); }

namespace {

Error too_large(size_t limit) { return fail(fmt::format("it is larger than {} bytes", limit)); }

// Reads an open regular file: with a `limit`, a file holding more than that
// is an error; without one, reading stops at the size the file had.
Result<std::string> read_open(int fd, std::optional<size_t> limit) {
  struct stat st;
  if (fstat(fd, &st) != 0) return os_error(errno);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (limit && size > *limit) return too_large(*limit);
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (!limit) {
      if (out.size() >= size) break;
      want = std::min<uint64_t>(want, size - out.size());
    }
    const ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (limit && static_cast<size_t>(n) > *limit - out.size()) return too_large(*limit);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_regular_at(const std::filesystem::path& path, std::optional<size_t> limit) {
  auto fd = open_regular(path);
  if (!fd) return std::move(fd).error();
  Result<std::string> out = read_open(*fd, limit);
  close(*fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) { return read_regular_at(path, std::nullopt); }

Result<std::string> read_regular(const std::filesystem::path& path, size_t limit) {
  return read_regular_at(path, limit);
}

Status check_regular(const std::filesystem::path& path, size_t limit) {
  auto fd = open_regular(path);
  if (!fd) return std::move(fd).error();
  struct stat st;
  Status out = ok();
  if (fstat(*fd, &st) != 0) out = os_error(errno);
  else if (static_cast<uint64_t>(st.st_size) > limit) out = too_large(limit);
  close(*fd);
  return out;
}

Status append_regular(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  auto opened = open_only_regular(path, O_RDWR | O_APPEND | O_CREAT, mode);
  if (!opened) return std::move(opened).error();
  const int fd = *opened;
  std::string bytes = ends_torn(fd) ? "\n" : "";
  bytes += text;
  Status written = write_all(fd, bytes);
  if (close(fd) != 0 && written) written = os_error(errno);
  return written;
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

bool ends_torn(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  return pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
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

Status write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp, std::string_view bytes,
                    unsigned mode, std::string_view what) {
  // unlink removes a link itself, never what it points at; O_EXCL with
  // O_NOFOLLOW then refuses anything that appears at the name meanwhile.
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno, fmt::format("writing {}", what));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno, fmt::format("writing {}", what));
  // Made private, then given the caller's mode exactly (past the umask).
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
